#!/usr/bin/env python3
"""The real quillbeck-client under Xvfb with a system tray (trayer): the tray
icon is docked, a second start raises the window, and screenshots of the
window in the dark and the light theme are saved under the build folder.

Usage: screens_test.py <quillbeck-client> <output folder>
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
import qbprocess  # noqa: E402  (children that die with the test)

CLIENT, OUT = sys.argv[1], sys.argv[2]
# xdotool takes the name as a regular expression.
TITLE = r"^Quillbeck 0\.7\.10\+g3f9c2ad$"


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def wait(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def wait_quietly(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.2)
    return False


def start_xvfb():
    xvfb, display = qbprocess.start_xvfb()
    if xvfb is None:
        fail("Xvfb did not start")
    return xvfb, display


def run(cmd, env, check=True):
    result = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60)
    if check and result.returncode != 0:
        fail("%s: %s" % (" ".join(cmd), result.stderr))
    return result


def pixel(path, x, y, env):
    out = run(["convert", path, "-format", "%%[pixel:p{%d,%d}]" % (x, y), "info:"], env).stdout
    return out.strip()


def start_trayer(env, processes):
    """Starts trayer and waits until its window is there, for as long as it
    runs; a trayer that ends before its window came is started again, and the
    third such end fails the test with what it said."""
    for attempt in range(3):
        log = tempfile.TemporaryFile()
        trayer = qbprocess.popen(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                                  "request", "--height", "28", "--SetDockType", "true"],
                                 env=env, stdout=subprocess.DEVNULL, stderr=log)
        processes.append(trayer)
        while trayer.poll() is None:
            if run(["xdotool", "search", "--class", "trayer"], env, check=False).stdout.strip():
                return trayer
            time.sleep(0.1)
        log.seek(0)
        said = log.read().decode(errors="replace").strip()
    fail("trayer ended with %d before its window came: %s" % (trayer.returncode, said))


def tray_children(env):
    """Windows docked in trayer (the children of its tray area)."""
    tree = run(["xwininfo", "-root", "-tree"], env).stdout
    return [line for line in tree.splitlines() if "quillbeck" in line.lower()]


def stop_all(processes):
    """Ends the processes, the last started first."""
    for p in reversed(processes):
        qbprocess.stop(p)


def main():
    os.makedirs(OUT, exist_ok=True)
    # Under a short root: the client's channel lives below it, and a socket's
    # name has at most 107 bytes however long TMPDIR is.
    root = tempfile.gettempdir()
    home = tempfile.mkdtemp(prefix="qbscreens", dir=root if len(root) <= 40 else "/tmp")
    xvfb, display = start_xvfb()
    processes = [xvfb]
    try:
        env = dict(os.environ)
        for key in ("QUILLBECK_CONFIG_DIR", "LOCALAPPDATA", "QT_QPA_PLATFORM"):
            env.pop(key, None)
        runtime = os.path.join(home, "run")
        os.makedirs(runtime, mode=0o700)
        env.update({"DISPLAY": display, "HOME": home, "XDG_RUNTIME_DIR": runtime,
                    "XDG_CONFIG_HOME": os.path.join(home, "config"),
                    "XDG_DATA_HOME": os.path.join(home, "data"),
                    "QT_QPA_PLATFORM": "xcb"})
        start_trayer(env, processes)
        config_dir = os.path.join(home, "cfg")
        os.makedirs(config_dir)

        for theme in ("dark", "light"):
            # The client of the previous round is gone only once the X server
            # has dropped its windows; until then they would pass for the new
            # client's tray icon, and the second start below could find no
            # client to hand over to and stay as the one that runs.
            wait(lambda: not tray_children(env), 30, "the previous client's windows to go")
            with open(os.path.join(config_dir, "config.json"), "w") as f:
                json.dump({"schema_version": 2, "theme": theme, "subscriptions": []}, f)
            client = qbprocess.popen([CLIENT, "--config-dir", config_dir], env=env)
            processes.append(client)
            # The tray icon docks into trayer; the window stays hidden.
            wait(lambda: tray_children(env), 30, "the tray icon in trayer")
            visible = run(["xdotool", "search", "--onlyvisible", "--name", TITLE], env, check=False)
            if visible.stdout.strip():
                fail("the window is shown at start")
            # A second start raises it and ends with 0.
            second = run([CLIENT, "--config-dir", config_dir], env, check=False)
            if second.returncode != 0:
                fail("second start exited with %d" % second.returncode)
            window = wait(lambda: run(["xdotool", "search", "--onlyvisible", "--name", TITLE], env,
                                      check=False).stdout.split(), 20, "the raised window")[0]
            shot = os.path.join(OUT, "window-%s.png" % theme)
            expected = {"dark": "srgb(10,16,32)", "light": "srgb(238,242,248)"}[theme]

            def captured():
                # A busy machine may take a moment to paint the first frame.
                run(["import", "-window", window, shot], env)
                # A free spot of the page, right of the Welcome page's buttons.
                return pixel(shot, 780, 430, env) == expected
            if not wait_quietly(captured, 30):
                fail("%s page background is %s, expected %s" % (theme, pixel(shot, 780, 430, env),
                                                                 expected))
            size = run(["identify", "-format", "%wx%h", shot], env).stdout.strip()
            if size != "820x480":
                fail("%s window is %s, expected the start size 820x480" % (theme, size))
            if client.poll() is not None:
                fail("the client ended after the raise")
            print("%s: %s (page %s, navigation %s)" % (theme, shot, pixel(shot, 780, 430, env),
                                                       pixel(shot, 75, 300, env)))
            client.terminate()
            client.wait(timeout=10)
        print("screens: ok")
    finally:
        stop_all(processes)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
