#!/usr/bin/env python3
"""Runs a program on a fresh Xvfb display (the real X11 platform of Qt) and
passes on its exit code.

Usage: under_xvfb.py <program> [arguments...]
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testing"))
import qbprocess  # noqa: E402  (children that die with the test)


def main():
    xvfb, display = qbprocess.start_xvfb()
    if xvfb is None:
        print("FAIL: Xvfb did not start", file=sys.stderr)
        return 1
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
    program = None
    try:
        program = qbprocess.popen(sys.argv[1:], env=env)
        return program.wait(timeout=240)
    except subprocess.TimeoutExpired:
        print("FAIL: %s did not end within 240 s" % sys.argv[1], file=sys.stderr)
        return 1
    finally:
        if program is not None:
            qbprocess.stop(program)
        qbprocess.stop(xvfb)


sys.exit(main())
