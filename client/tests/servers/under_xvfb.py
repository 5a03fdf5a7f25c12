#!/usr/bin/env python3
"""Runs a program on a fresh Xvfb display (the real X11 platform of Qt) and
passes on its exit code.

Usage: under_xvfb.py <program> [arguments...]
"""
import os
import subprocess
import sys


def main():
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_fd, 16)
        if not chunk:
            print("FAIL: Xvfb did not start", file=sys.stderr)
            return 1
        number += chunk
    os.close(read_fd)
    env = dict(os.environ, DISPLAY=":" + number.decode().strip(), QT_QPA_PLATFORM="xcb")
    try:
        return subprocess.run(sys.argv[1:], env=env, timeout=240).returncode
    finally:
        xvfb.terminate()
        try:
            xvfb.wait(timeout=5)
        except subprocess.TimeoutExpired:
            xvfb.kill()


sys.exit(main())
