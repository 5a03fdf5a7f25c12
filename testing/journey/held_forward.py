"""A forwarder between a program and an S3-compatible server that passes
every request on and its answer back, but holds the first request a test
picks until the test lets it go: a push then stands still at exactly that
request (its manifest write) while another push runs from start to end.

Everything else goes through unchanged, headers (the conditions of a write
among them) and bodies alike; the store decides as it would without it.
"""
import http.client
import http.server
import threading
import time
import urllib.parse

# Headers of one connection, not of the request: never passed on.
_HOP = {"connection", "keep-alive", "transfer-encoding", "expect", "proxy-connection", "te",
        "upgrade"}


class HeldForward:
    def __init__(self, upstream, pick):
        """upstream: "http://host:port" of the store; pick(method, path) says
        whether a request (path without its query) is the one to hold."""
        target = urllib.parse.urlsplit(upstream)
        self._upstream = (target.hostname, target.port or 80)
        self._pick = pick
        self._changed = threading.Condition()
        self._picked = self._holding = self._released = False
        forward = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"  # answers "Expect: 100-continue" itself

            def log_message(self, *args):
                pass

            def _body(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    parts = []
                    while True:
                        size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                        if size == 0:
                            while self.rfile.readline().strip():
                                pass
                            return b"".join(parts)
                        parts.append(self.rfile.read(size))
                        self.rfile.readline()
                return self.rfile.read(int(self.headers.get("Content-Length") or 0))

            def _forward(self):
                body = self._body()
                forward._hold_if_picked(self.command, self.path.split("?", 1)[0])
                upstream = http.client.HTTPConnection(*forward._upstream, timeout=120)
                try:
                    headers = {k: v for k, v in self.headers.items() if k.lower() not in _HOP}
                    headers["Content-Length"] = str(len(body))
                    upstream.request(self.command, self.path, body=body, headers=headers)
                    answer = upstream.getresponse()
                    data = answer.read()
                    self.send_response(answer.status, answer.reason)
                    for name, value in answer.getheaders():
                        if name.lower() not in _HOP and name.lower() != "content-length":
                            self.send_header(name, value)
                    # A HEAD answer tells the length of what a GET would send.
                    length = answer.getheader("Content-Length") if self.command == "HEAD" else None
                    self.send_header("Content-Length", length or str(len(data)))
                    self.end_headers()
                    if self.command != "HEAD":
                        self.wfile.write(data)
                finally:
                    upstream.close()

            do_GET = do_PUT = do_POST = do_HEAD = do_DELETE = _forward

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def base(self):
        return "http://127.0.0.1:%d" % self._server.server_address[1]

    def _hold_if_picked(self, method, path):
        with self._changed:
            if self._picked or not self._pick(method, path):
                return
            self._picked = self._holding = True
            self._changed.notify_all()
            self._changed.wait_for(lambda: self._released)

    def wait_until_holding(self, seconds, gone=lambda: False):
        """Whether the picked request came in within the time; stops early
        when gone() says the program that would send it has ended."""
        deadline = time.monotonic() + seconds
        with self._changed:
            while not self._holding and not gone() and time.monotonic() < deadline:
                self._changed.wait(0.1)
            return self._holding

    def release(self):
        with self._changed:
            self._released = True
            self._changed.notify_all()

    def close(self):
        self.release()
        self._server.shutdown()
        self._server.server_close()
