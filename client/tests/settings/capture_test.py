#!/usr/bin/env python3
"""The capture modes of the real quillbeck-client under Xvfb: "--capture-docs"
writes its fourteen pictures at the documentation's window size and quits by
itself without adding a server or a subscription; "--capture-fennick" writes
its one picture; a folder that cannot be made ends the run with a failure
that names the pictures not saved. The
pictures are kept in the output folder for a person to look at.

Usage: capture_test.py <quillbeck-client> <output folder>
"""
import http.server
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from screens_test import start_xvfb  # noqa: E402  (one Xvfb start-up for the desktop scripts)

CLIENT, OUT = sys.argv[1], sys.argv[2]

WINDOW_PICTURES = ["subscriptions-engine-markers", "client-overview", "servers", "admin-overview",
                   "admin-users", "admin-groups", "admin-invites", "admin-sso", "fennick-tab"]
DIALOG_PICTURES = ["create-channel-engine", "invite-create", "add-server", "join-server",
                   "join-sso"]
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, file=sys.stderr)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def environment(display, home):
    env = dict(os.environ)
    env.update({"DISPLAY": display, "QT_QPA_PLATFORM": "xcb",
                "XDG_CONFIG_HOME": os.path.join(home, "config"),
                "XDG_DATA_HOME": os.path.join(home, "data"),
                "XDG_RUNTIME_DIR": os.path.join(home, "run"), "HOME": home})
    env.pop("QUILLBECK_CONFIG_DIR", None)
    env.pop("LOCALAPPDATA", None)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    return env


def run_client(args, env, cwd, seconds):
    started = time.monotonic()
    try:
        done = subprocess.run([CLIENT] + args, env=env, cwd=cwd, capture_output=True, text=True,
                              timeout=seconds)
    except subprocess.TimeoutExpired:
        return None, "", seconds
    return done, done.stderr, time.monotonic() - started


def capture_docs(display, work):
    home = os.path.join(work, "docs-home")
    env = environment(display, home)
    shots = os.path.join(work, "docs")
    cfg = os.path.join(work, "docs-cfg")
    done, err, seconds = run_client(["--capture-docs", shots, "--config-dir", cfg], env, work, 120)
    check(done is not None, "--capture-docs did not end by itself within 120 s")
    if done is None:
        return
    check(done.returncode == 0, "--capture-docs exit code %d: %s" % (done.returncode, err))
    names = sorted(os.listdir(shots)) if os.path.isdir(shots) else []
    check(names == sorted(n + ".png" for n in WINDOW_PICTURES + DIALOG_PICTURES),
          "--capture-docs wrote %s" % names)
    for name in WINDOW_PICTURES:
        path = os.path.join(shots, name + ".png")
        check(png_size(path) == (1180, 760) if os.path.exists(path) else False,
              "%s: %s, not 1180 x 760" % (name, png_size(path) if os.path.exists(path) else "-"))
        check(("captured " + path) in err, "no 'captured' line for " + name)
    for name in DIALOG_PICTURES:
        path = os.path.join(shots, name + ".png")
        size = png_size(path) if os.path.exists(path) else None
        check(size is not None and 0 < size[0] < 1180 and 0 < size[1] < 760,
              "%s: dialog picture %s" % (name, size))
    check_dialogs_are_their_own(shots)
    config_file = os.path.join(cfg, "config.json")
    config = json.load(open(config_file)) if os.path.exists(config_file) else {}
    check(not config.get("servers") and not config.get("subscriptions") and not config.get("server"),
          "the capture changed the configuration: %s" % config)
    # A capture keeps to a settings store of its own.
    settings = os.path.join(home, "config", "Quillbeck")
    check(os.path.exists(os.path.join(settings, "Quillbeck Shots.conf")),
          "no 'Quillbeck Shots' settings store")
    check(not os.path.exists(os.path.join(settings, "Quillbeck.conf")),
          "the capture wrote the client's own settings store")
    os.makedirs(OUT, exist_ok=True)
    for name in names:
        shutil.copy(os.path.join(shots, name), os.path.join(OUT, name))
    print("--capture-docs: %d pictures in %.1f s" % (len(names), seconds))


# The dialogs of the walk without a server, one list per dialog (both Join
# pictures show the empty Join dialog then): each picture shows the dialog it
# is named after, so the pictures of one dialog share a size and those of
# different dialogs do not (a dialog that comes up late must not be saved
# under the next one's name).
DIALOGS = [["create-channel-engine"], ["invite-create"], ["add-server"],
           ["join-server", "join-sso"]]


def check_dialogs_are_their_own(shots):
    sizes = {}
    for names in DIALOGS:
        found = {png_size(os.path.join(shots, n + ".png"))
                 for n in names if os.path.exists(os.path.join(shots, n + ".png"))}
        check(len(found) == 1, "the pictures of %s differ: %s" % (names, found))
        sizes[names[0]] = found
    for i, first in enumerate(DIALOGS):
        for second in DIALOGS[i + 1:]:
            check(not (sizes[first[0]] & sizes[second[0]]),
                  "%s and %s show one dialog: %s" % (first[0], second[0], sizes[first[0]]))


class RecordingServer(http.server.ThreadingHTTPServer):
    """A loopback server that answers every request with an empty JSON object
    and keeps the request lines."""

    def __init__(self):
        self.lines = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                outer.lines.append(self.command + " " + self.path)
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                body = b"{}"
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = answer

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)


def capture_with_a_server(display, work):
    """With a server in the configuration, the dialogs that the walk opens
    and closes send nothing that changes the server or the configuration."""
    server = RecordingServer()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d" % server.server_address[1]
    cfg = os.path.join(work, "server-cfg")
    os.makedirs(cfg)
    config = {"schema_version": 2, "server": url, "token": "t",
              "servers": [{"server": url, "token": "t", "install_root": "", "sso": False}],
              "subscriptions": []}
    with open(os.path.join(cfg, "config.json"), "w") as f:
        json.dump(config, f)
    env = environment(display, os.path.join(work, "server-home"))
    shots = os.path.join(work, "server-shots")
    done, err, _ = run_client(["--capture-docs", shots, "--config-dir", cfg], env, work, 120)
    server.shutdown()
    check(done is not None and done.returncode == 0, "capture with a server: %s" % err)
    check(len(os.listdir(shots)) == 14 if os.path.isdir(shots) else False,
          "capture with a server wrote %s" % (os.listdir(shots) if os.path.isdir(shots) else []))
    check(any(line.startswith("GET ") for line in server.lines),
          "the pages asked the server nothing: %s" % server.lines)
    changes = [line for line in server.lines if not line.startswith("GET ")]
    check(not changes, "the capture sent changes: %s" % changes)
    after = json.load(open(os.path.join(cfg, "config.json")))
    check(after.get("servers") == config["servers"] and not after.get("subscriptions"),
          "the capture changed the configuration: %s" % after)


def capture_fennick(display, work):
    cases = [
        # (arguments, folder where the picture lands, relative to work)
        (["--capture-fennick", "fennick"], "fennick"),
        (["--capture-fennick"], "docs-shots"),  # the default folder
    ]
    for args, folder in cases:
        env = environment(display, os.path.join(work, "home-" + folder))
        done, err, _ = run_client(args + ["--config-dir", os.path.join(work, "cfg-" + folder)]
                                  if len(args) == 2 else args, env, work, 60)
        check(done is not None and done.returncode == 0,
              "%s did not end with 0: %s" % (args, err))
        listing = sorted(os.listdir(os.path.join(work, folder))) \
            if os.path.isdir(os.path.join(work, folder)) else []
        check(listing == ["fennick-tab.png"], "%s wrote %s" % (args, listing))
        if listing:
            path = os.path.join(work, folder, "fennick-tab.png")
            check(png_size(path) == (1180, 760), "%s: %s" % (args, png_size(path)))
            if folder == "fennick":
                shutil.copy(path, os.path.join(OUT, "fennick-only.png"))



def capture_into_a_file(display, work):
    """A file where the folder belongs: each run still ends by itself, but
    with a failure that names every picture it could not save."""
    blocker = os.path.join(work, "not-a-folder")
    with open(blocker, "w") as f:
        f.write("keep")
    cases = [("--capture-fennick", ["fennick-tab"], 60),
             ("--capture-docs", WINDOW_PICTURES + DIALOG_PICTURES, 120)]
    for option, pictures, seconds in cases:
        env = environment(display, os.path.join(work, "home-blocked" + option))
        done, err, _ = run_client([option, blocker, "--config-dir",
                                   os.path.join(work, "cfg-blocked" + option)], env, work, seconds)
        check(done is not None, "%s into a file did not end by itself" % option)
        if done is None:
            continue
        check(done.returncode == 1, "%s into a file: exit code %d: %s"
              % (option, done.returncode, err))
        failed = [line for line in err.splitlines()
                  if line.startswith("quillbeck-client: capture failed: ")]
        check(len(failed) == 1, "%s into a file: no failure line: %s" % (option, err))
        named = failed[0][len("quillbeck-client: capture failed: "):].split(", ") if failed else []
        check(sorted(named) == sorted(os.path.join(blocker, n + ".png") for n in pictures),
              "%s into a file named %s" % (option, named))
        check(open(blocker).read() == "keep", "the file in the folder's place was changed")


def main():
    # Under a short root: the client's channel lives below it, and a socket's
    # name has at most 107 bytes however long TMPDIR is.
    root = tempfile.gettempdir()
    work = tempfile.mkdtemp(prefix="qbcapture", dir=root if len(root) <= 40 else "/tmp")
    xvfb, display = start_xvfb()
    try:
        capture_docs(display, work)
        capture_with_a_server(display, work)
        capture_fennick(display, work)
        capture_into_a_file(display, work)
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
