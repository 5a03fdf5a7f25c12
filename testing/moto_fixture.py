#!/usr/bin/env python3
"""Starts and stops moto's standalone S3-compatible server for the tests.

    moto_fixture.py start <state-dir> [--auth]
    moto_fixture.py stop  <state-dir>

start picks a free port on 127.0.0.1, starts `moto_server` in its own process
group with a temporary data folder, waits until it answers and writes into the
state folder:
    endpoint   http://127.0.0.1:<port>
    pid        the process id of the server's keeper, which leads its group
    region     us-east-1
    look       http://127.0.0.1:<port> of the bucket look (s3util.py serve):
               the tests read their buckets back through it with boto3
    look-pid   the process id of the look's keeper
With --auth the server checks every header-signed request (moto's
INITIAL_NO_AUTH_ACTION_COUNT mode): an IAM user with an allow-all policy and
an access key are created through boto3 and written as access_key and
secret_key, and a bucket "qb-auth" is created with them.

The server and its look live until stop, or until the program that ran
start (CTest) ends: a run that is killed leaves no server behind.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

from qbprocess import free_port, listens, start_kept


def wait_ready(endpoint, proc, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            return False
        try:
            urllib.request.urlopen(endpoint + "/moto-api/", timeout=2).read()
            # The answer must be this server's: another program may hold the
            # port, and this server then ends.
            if listens(proc.pid, int(endpoint.rsplit(":", 1)[1])):
                return True
        except Exception:
            time.sleep(0.2)
    return False


def start_look(state, endpoint, owner, seconds=120):
    """Starts the bucket look for the server (default mode); False when it
    does not come up. Its start is bounded far beyond what a loaded machine
    needs: it ends as soon as the look has written its address."""
    address = os.path.join(state, "look")
    log = open(os.path.join(state, "look.log"), "w")
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "s3util.py")
    proc = start_kept([sys.executable, script, "serve", endpoint, address], owner,
                      stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                      env=dict(os.environ, AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test"))
    write(state, "look-pid", str(proc.pid))
    deadline = time.time() + seconds
    while time.time() < deadline:
        if os.path.exists(address):
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def write(state, name, text):
    with open(os.path.join(state, name), "w") as f:
        f.write(text)


def start(state, auth):
    exe = shutil.which("moto_server")
    if not exe:
        sys.exit("moto_server not found - run scripts/setup.sh")
    # The program that runs start (CTest) owns the server; when it goes
    # while the server starts, nothing more is started.
    owner = os.getppid()
    stop(state)
    os.makedirs(state, exist_ok=True)
    for attempt in range(5):
        if os.getppid() != owner:
            sys.exit("the program that started the fixture has gone")
        port = free_port()
        endpoint = "http://127.0.0.1:%d" % port
        env = dict(os.environ)
        env.pop("AWS_CA_BUNDLE", None)
        if auth:
            # user, policy and access key are made before checking starts
            env["INITIAL_NO_AUTH_ACTION_COUNT"] = "3"
        log = open(os.path.join(state, "server.log"), "w")
        proc = start_kept([exe, "-H", "127.0.0.1", "-p", str(port)], owner,
                          stdout=log, stderr=subprocess.STDOUT,
                          stdin=subprocess.DEVNULL, env=env, cwd=state)
        if wait_ready(endpoint, proc):
            break
        proc.kill()
    else:
        sys.exit("moto_server did not start; see %s/server.log" % state)
    write(state, "pid", str(proc.pid))
    write(state, "endpoint", endpoint)
    write(state, "region", "us-east-1")
    if not auth and not start_look(state, endpoint, owner):
        stop(state)
        sys.exit("the bucket look did not start; see %s/look.log" % state)
    if auth:
        import boto3
        iam = boto3.client("iam", endpoint_url=endpoint, region_name="us-east-1",
                           aws_access_key_id="bootstrap", aws_secret_access_key="bootstrap")
        iam.create_user(UserName="quillbeck-test")
        iam.put_user_policy(UserName="quillbeck-test", PolicyName="all",
                            PolicyDocument=json.dumps({
                                "Version": "2012-10-17",
                                "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
        key = iam.create_access_key(UserName="quillbeck-test")["AccessKey"]
        write(state, "access_key", key["AccessKeyId"])
        write(state, "secret_key", key["SecretAccessKey"])
        s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                          aws_access_key_id=key["AccessKeyId"],
                          aws_secret_access_key=key["SecretAccessKey"])
        s3.create_bucket(Bucket="qb-auth")
        write(state, "bucket", "qb-auth")
    print("moto_server on", endpoint, "(signature checks)" if auth else "")


def stop(state):
    for name in ("look-pid", "pid"):
        end_kept(os.path.join(state, name))
    try:
        os.remove(os.path.join(state, "look"))
    except FileNotFoundError:
        pass


def end_kept(pidfile):
    """Ends the kept process group whose leader the file names."""
    if not os.path.exists(pidfile):
        return
    try:
        pid = int(open(pidfile).read().strip())
        os.killpg(pid, signal.SIGTERM)
        for _ in range(50):
            os.kill(pid, 0)
            time.sleep(0.1)
        os.killpg(pid, signal.SIGKILL)
    except (ProcessLookupError, ValueError, PermissionError):
        pass
    os.remove(pidfile)


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit(__doc__)
    if sys.argv[1] == "start":
        start(sys.argv[2], "--auth" in sys.argv[3:])
    else:
        stop(sys.argv[2])
