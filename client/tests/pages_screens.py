#!/usr/bin/env python3
"""The real quillbeck-client under Xvfb on a prepared home: waits for its first
real sync to land in the download history, then saves screenshots of the
Subscriptions page (with the first subscription selected) and of the History
page.

Usage: pages_screens.py <quillbeck-client> <output folder> <home> <config folder>
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screens_test as s  # noqa: E402
from qbprocess import popen  # noqa: E402  (on the path screens_test set)

CLIENT, OUT, HOME, CONFIG = sys.argv[1:5]
HISTORY = os.path.join(HOME, "data", "Quillbeck", "Quillbeck", "download-history.json")
SETTINGS = os.path.join(HOME, "config", "Quillbeck", "Quillbeck.conf")


def history_entries():
    try:
        with open(HISTORY) as f:
            return json.load(f)
    except (OSError, ValueError):
        return []


def shoot(env, section, name, ready):
    with open(SETTINGS, "w") as f:
        f.write("[ui]\nsection=%d\n" % section)
    client = popen([CLIENT, "--config-dir", CONFIG], env=env)
    try:
        s.wait(lambda: s.tray_children(env), 30, "the tray icon in trayer")
        ready()
        second = s.run([CLIENT, "--config-dir", CONFIG], env, check=False)
        if second.returncode != 0:
            s.fail("second start exited with %d" % second.returncode)
        window = s.wait(lambda: s.run(["xdotool", "search", "--onlyvisible", "--name", s.TITLE],
                                      env, check=False).stdout.split(), 20, "the raised window")[0]
        shot = os.path.join(OUT, name)
        previous = []

        def settled():
            # Two equal captures in a row: the page has painted.
            s.run(["import", "-window", window, shot], env)
            with open(shot, "rb") as f:
                data = f.read()
            same = previous and previous[-1] == data
            previous.append(data)
            return same
        if not s.wait_quietly(settled, 30):
            s.fail("the %s page did not settle" % name)
        print("%s: %s" % (name, shot))
    finally:
        client.terminate()
        client.wait(timeout=10)


def main():
    os.makedirs(OUT, exist_ok=True)
    xvfb, display = s.start_xvfb()
    processes = [xvfb]
    try:
        env = dict(os.environ)
        for key in ("QUILLBECK_CONFIG_DIR", "LOCALAPPDATA", "QT_QPA_PLATFORM"):
            env.pop(key, None)
        env.update({"DISPLAY": display, "HOME": HOME, "XDG_RUNTIME_DIR": os.path.join(HOME, "run"),
                    "XDG_CONFIG_HOME": os.path.join(HOME, "config"),
                    "XDG_DATA_HOME": os.path.join(HOME, "data"), "QT_QPA_PLATFORM": "xcb"})
        s.start_trayer(env, processes)
        os.makedirs(os.path.dirname(SETTINGS), exist_ok=True)
        # The client's own start-up sync fills the history.
        def first_syncs():
            if not s.wait_quietly(lambda: len(history_entries()) >= 2, 90):
                found = subprocess.run(["find", HOME, "-name", "*.json"], capture_output=True,
                                       text=True).stdout
                s.fail("the first syncs left no history; files: " + found)
        shoot(env, 2, "subscriptions.png", first_syncs)
        shoot(env, 5, "history.png", lambda: None)
        print("pages screens: ok")
    finally:
        s.stop_all(processes)


main()
