"""Starts quillbeckd on a free loopback port with a temporary data directory
and stops it again; for the tests written in Python."""
import contextlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def running_server(program, *args):
    """Yields the base address of a running quillbeckd."""
    temp = tempfile.mkdtemp(prefix="qbserver-py")
    try:
        for _ in range(8):
            port = _free_port()
            out = open(os.path.join(temp, "server.out"), "wb")
            proc = subprocess.Popen(
                [program, "--bind", "127.0.0.1", "--port", str(port), "--data-dir",
                 os.path.join(temp, "data"), *args],
                stdout=out, stderr=subprocess.STDOUT)
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline and proc.poll() is None:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                        break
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
