#!/usr/bin/env python3
"""Starts and stops the tests' OpenID Connect provider (provider.mjs).

    oidc_fixture.py start <state-dir>
    oidc_fixture.py stop  <state-dir>

start picks a free port on 127.0.0.1, writes a fresh client secret, starts the
provider in its own process group (under a keeper that ends it when the
program that ran start ends), waits until its discovery document answers
and writes into the state folder:
    issuer         http://127.0.0.1:<port>
    client_id      quillbeck-test
    client_secret  the client's secret
    pid            the process id of the provider's keeper, which leads its group
The tests write accounts.json there to choose the claims of their accounts.
"""
import os
import secrets
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "testing"))
from moto_fixture import stop, write  # noqa: E402  (shared fixture helpers)
from qbprocess import free_port, listens, start_kept  # noqa: E402


def wait_ready(issuer, proc, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            return False
        try:
            urllib.request.urlopen(issuer + "/.well-known/openid-configuration", timeout=2).read()
            # The answer must be this server's: another program may hold the
            # port, and this server then ends.
            if listens(proc.pid, int(issuer.rsplit(":", 1)[1])):
                return True
        except Exception:
            time.sleep(0.2)
    return False


def start(state):
    if not os.path.isdir(os.path.join(HERE, "node_modules", "oidc-provider")):
        sys.exit("oidc-provider is not installed - run scripts/setup.sh")
    owner = os.getppid()  # CTest: the provider lives no longer than it
    stop(state)
    os.makedirs(state, exist_ok=True)
    write(state, "client_id", "quillbeck-test")
    write(state, "client_secret", secrets.token_urlsafe(24))
    write(state, "accounts.json", "{}")
    for attempt in range(5):
        if os.getppid() != owner:
            sys.exit("the program that started the fixture has gone")
        port = free_port()
        issuer = "http://127.0.0.1:%d" % port
        log = open(os.path.join(state, "provider.log"), "w")
        proc = start_kept(["node", os.path.join(HERE, "provider.mjs"), str(port), state],
                          owner, stdout=log, stderr=subprocess.STDOUT,
                          stdin=subprocess.DEVNULL, cwd=HERE)
        if wait_ready(issuer, proc):
            break
        proc.kill()
    else:
        sys.exit("the OpenID Connect provider did not start; see %s/provider.log" % state)
    write(state, "pid", str(proc.pid))
    write(state, "issuer", issuer)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit(__doc__)
    (start if sys.argv[1] == "start" else stop)(sys.argv[2])
