"""The browser of the day's organisation sign-in: Debian's headless Chromium,
driven over its DevTools protocol by the suite's sign-in walk
(testing/browser/signin.mjs).

Both functions open the link that `quillbeck login --no-browser` printed,
sign in at the provider's pages as the given account and give consent, as
a person does, and return how the walk ended (a Walked):

sign_in(start_url, login, seconds) then clicks the button of the server's
confirmation page with the pointer.

confirm_from_another_site(start_url, login, seconds) instead takes the
confirmation page's confirmation to a page of another site (served here, at
http://localhost:<port>, while the server is at 127.0.0.1), whose own
button the person clicks: that page's form sends the confirmation to the
server, as a site that got hold of one would.

A walk that could not be made at all (no node, no browser engine, a walk
that does not end) raises DriverFailed.
"""
import html
import http.server
import json
import os
import shutil
import subprocess
import threading
import urllib.parse

from qbprocess import popen, stop

DRIVER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "browser", "signin.mjs")


class DriverFailed(Exception):
    pass


class Walked:
    """Where the browser ended: landed is the client's loopback address it
    landed on (None when it stopped before), page the text of the page it
    ended on (or why the walk stopped), pages the kinds of page it passed."""

    def __init__(self, result):
        self.landed = result.get("landed") if result.get("ok") else None
        self.page = result.get("text") or result.get("title") or result.get("error", "")
        self.pages = result.get("pages", [])


def _walk(start_url, login, seconds, *flags):
    node = shutil.which("node")
    if not node:
        raise DriverFailed("no node on PATH to drive the browser with")
    port = urllib.parse.parse_qs(urllib.parse.urlsplit(start_url).query).get("port", [""])[0]
    if not port.isdigit():
        raise DriverFailed("the sign-in link names no client port: " + start_url)
    land = "http://127.0.0.1:%s/" % port
    walk = popen([node, "--experimental-websocket", DRIVER, start_url, login, land, *flags],
                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = walk.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        raise DriverFailed("the browser's walk did not end within %d s" % seconds)
    finally:
        # Told to stop, the walk ends its browser engine before it goes.
        stop(walk, seconds=30)
    lines = out.strip().splitlines()
    try:
        result = json.loads(lines[-1]) if lines else None
    except ValueError:
        result = None
    if walk.returncode not in (0, 1) or not isinstance(result, dict):
        raise DriverFailed("the browser's walk ended with %d: %s" % (
            walk.returncode, (out + err).strip()))
    return Walked(result)


def sign_in(start_url, login, seconds):
    return _walk(start_url, login, seconds)


class _AnotherSite(http.server.ThreadingHTTPServer):
    """A site at another address that shows a button; its form sends the
    confirmation in its address to the server's confirmation route."""

    def __init__(self, confirm_url):
        self.confirm_url = confirm_url
        super().__init__(("127.0.0.1", 0), _AnotherSitePage)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "http://localhost:%d/prize" % self.server_address[1]

    def close(self):
        self.shutdown()
        self.server_close()
        self.thread.join()


class _AnotherSitePage(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        confirmation = query.get("confirmation", [""])[0]
        body = ('<!doctype html><title>You have won</title><form method="post" action="%s">'
                '<input type="hidden" name="confirmation" value="%s">'
                '<button type="submit">Claim your prize</button></form>' % (
                    html.escape(self.server.confirm_url), html.escape(confirmation))).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


def confirm_from_another_site(start_url, login, seconds):
    parts = urllib.parse.urlsplit(start_url)
    site = _AnotherSite("%s://%s/api/sso/confirm" % (parts.scheme, parts.netloc))
    try:
        return _walk(start_url, login, seconds, "--confirm-from=" + site.url)
    finally:
        site.close()
