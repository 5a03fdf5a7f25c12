"""Starts quillbeckd on a free loopback port with a temporary data directory
and stops it again; for the tests written in Python."""
import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
from qbprocess import free_port, listens, popen  # noqa: E402  (a server that dies with the test)


@contextlib.contextmanager
def running_server(program, *args):
    """Yields the base address of a running quillbeckd."""
    temp = tempfile.mkdtemp(prefix="qbserver-py")
    try:
        for _ in range(8):
            port = free_port()
            out = open(os.path.join(temp, "server.out"), "wb")
            proc = popen(
                [program, "--bind", "127.0.0.1", "--port", str(port), "--data-dir",
                 os.path.join(temp, "data"), *args],
                stdout=out, stderr=subprocess.STDOUT)
            # Until it listens or ends; the bound is for a server that hangs.
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and proc.poll() is None:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                        # Another program may hold the port; this server then ends.
                        if listens(proc.pid, port):
                            break
                    time.sleep(0.01)
                except OSError:
                    time.sleep(0.01)
            if proc.poll() is None:
                try:
                    yield f"http://127.0.0.1:{port}"
                finally:
                    proc.send_signal(signal.SIGTERM)
                    proc.wait(timeout=10)
                    out.close()
                return
            out.close()
        raise RuntimeError("quillbeckd did not start listening")
    finally:
        shutil.rmtree(temp, ignore_errors=True)


def fetch(url):
    """Returns status, headers and body bytes of a GET."""
    with urllib.request.urlopen(url, timeout=30) as answer:
        return answer.status, dict(answer.headers), answer.read()
