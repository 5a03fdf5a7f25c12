#!/usr/bin/env python3
"""The capture modes of the real quillbeck-client under Xvfb: "--capture-docs"
writes its fourteen pictures at the documentation's window size and quits by
itself without adding a server or a subscription; "--capture-fennick" writes
its one picture; a folder that cannot be made does not stop the run. The
pictures are kept in the output folder for a person to look at.

Usage: capture_test.py <quillbeck-client> <output folder>
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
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

    # A file where the folder belongs: the run still ends by itself.
    blocker = os.path.join(work, "not-a-folder")
    with open(blocker, "w") as f:
        f.write("keep")
    env = environment(display, os.path.join(work, "home-blocked"))
    done, err, _ = run_client(["--capture-fennick", blocker], env, work, 60)
    check(done is not None and done.returncode == 0,
          "a file for the capture folder: %s" % (err if done else "no end"))
    check(open(blocker).read() == "keep", "the file in the folder's place was changed")


def main():
    work = tempfile.mkdtemp(prefix="qbcapture")
    xvfb, display = start_xvfb()
    try:
        capture_docs(display, work)
        capture_fennick(display, work)
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
