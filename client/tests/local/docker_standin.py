#!/usr/bin/env python3
"""A stand-in for the `docker` command-line program, for the tests of the
demo environment on machines without Docker's engine.

It records every argument list (with its working folder and the names of
the variables passed with -e) as one JSON line in $QB_DOCKER_STATE/calls.jsonl
and acts with real processes: `compose ... up -d` starts the host's quillbeckd
(claimable, the compose file's claim PIN on its standard input) on the compose file's server
port and moto on its storage port; the storage node's CLI (`exec garage
/garage ...`) keeps its layout, keys and buckets in a state file and creates
the buckets on that moto; `exec quillbeckd ...` runs the host's programs with
/data and /keys mapped to the stand-in's volume folders; `down -v` stops
everything and wipes the volumes.

Switches (files in the state folder): "engine-stopped" makes `version` print
an empty server version; "hang" holds `version` and "hang-compose" holds
`compose ps` for 30 s (Docker Desktop while it starts); "offline" makes
`pull` fail; "down-gate" holds
`down` until the file is removed (at most 30 s; a `down` that waited that
long writes "down-waited-out").

The client gives its probes (`version`, `compose ps`) seconds, not more, so
they must answer quickly on a loaded machine too: the interpreter runs
without site-packages (python -S) and only the commands that need a package
or a module beyond the basic ones load it. The "containers" live until
`down`, or until the program that ran `up` ends.
"""
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

STATE = os.environ.get("QB_DOCKER_STATE", "")
NODE_ID = "563e1ac825ee3323"


def path(*parts):
    return os.path.join(STATE, *parts)


def load(name, default):
    try:
        with open(path(name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def save(name, value):
    with open(path(name), "w") as f:
        json.dump(value, f)


def record(args, env_names):
    with open(path("calls.jsonl"), "a") as f:
        f.write(json.dumps({"args": args, "cwd": os.getcwd(), "env": env_names}) + "\n")


def alive(pid):
    try:
        os.kill(pid, 0)
    except (ProcessLookupError, PermissionError, TypeError):
        return False
    # a zombie of ours counts as gone
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def running():
    procs = load("procs.json", {})
    return procs if procs and alive(procs.get("server")) and alive(procs.get("moto")) else None


def with_site_packages():
    """Makes the installed packages (yaml, boto3) importable."""
    import site
    site.main()


def answers(url):
    import urllib.request
    try:
        urllib.request.urlopen(url, timeout=2).read()
        return True
    except Exception:
        return False


def fail(text, code=1):
    sys.stdout.write(text + "\n")
    sys.exit(code)


def compose_file(opts):
    return opts.get("-f") or os.path.join(os.getcwd(), "docker-compose.yml")


def compose_up(opts):
    import shutil
    import subprocess
    with_site_packages()
    import yaml
    sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing"))
    from qbprocess import start_kept
    file = compose_file(opts)
    with open(file) as f:
        text = f.read()
    env_file = os.path.join(os.path.dirname(file), ".env")
    env_text = open(env_file).read() if os.path.exists(env_file) else ""
    if "${QUILLBECK_SERVER_TAG:?" in text and not re.search(r"^QUILLBECK_SERVER_TAG=\S+", env_text, re.M):
        fail("error while interpolating services.quillbeckd.image: required variable "
             "QUILLBECK_SERVER_TAG is missing a value")
    doc = yaml.safe_load(text)
    server_port = s3_port = None
    for mapping in doc["services"]["garage"]["ports"]:
        parts = str(mapping).split(":")
        host, container = int(parts[-2]), int(parts[-1])
        if container == 8080:
            server_port = host
        else:
            s3_port = host
    # The server's command reads the claim PIN from its standard input, which
    # the entrypoint fills from the config mounted at that path.
    service = doc["services"]["quillbeckd"]
    command = service["command"]
    if command[command.index("--claimpin") + 1] != "-":
        fail("the claim PIN is not read from standard input")
    mount = service["configs"][0]
    if service["entrypoint"][2].split("< ")[-1] != mount["target"]:
        fail("the entrypoint does not read the claim PIN's config")
    pin = doc["configs"][mount["source"]]["content"]
    if running():
        print("Container fennick-garage-1  Running\nContainer fennick-quillbeckd-1  Running")
        return
    data, keys = path("volumes", "quillbeck-data"), path("volumes", "quillbeck-keys")
    os.makedirs(data, exist_ok=True)
    os.makedirs(keys, exist_ok=True)
    logs = open(path("containers.log"), "a")
    # Each under a keeper that ends it with the program that ran docker (the
    # wrapper on PATH execs this script).
    owner = os.getppid()
    moto = start_kept([shutil.which("moto_server"), "-H", "127.0.0.1", "-p", str(s3_port)], owner,
                      stdout=logs, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=STATE)
    with open(path("claim-pin"), "w") as f:
        f.write(pin)
    with open(path("claim-pin")) as pin_file:
        server = start_kept([os.environ["QB_STANDIN_QUILLBECKD"], "--data-dir", data, "--port",
                             str(server_port), "--bind", "127.0.0.1", "--claimable", "--claimpin",
                             "-"], owner,
                            stdout=logs, stderr=subprocess.STDOUT, stdin=pin_file, cwd=STATE)
    save("procs.json", {"server": server.pid, "moto": moto.pid, "server_port": server_port,
                        "s3_port": s3_port})
    print("Container fennick-garage-1  Started\nContainer fennick-quillbeckd-1  Started\n"
          "Container fennick-garage-webui-1  Started")


def compose_down(volumes):
    import shutil
    import signal
    import time
    if os.path.exists(path("down-gate")):
        for _ in range(600):
            if not os.path.exists(path("down-gate")):
                break
            time.sleep(0.05)
        else:
            save("down-waited-out", True)
    procs = load("procs.json", {})
    for name in ("server", "moto"):
        pid = procs.get(name)
        if not pid or not alive(pid):
            continue
        try:
            os.killpg(pid, signal.SIGTERM)
            for _ in range(50):
                if not alive(pid):
                    break
                time.sleep(0.1)
            else:
                os.killpg(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if os.path.exists(path("procs.json")):
        os.remove(path("procs.json"))
    if volumes:
        shutil.rmtree(path("volumes"), ignore_errors=True)
        if os.path.exists(path("garage.json")):
            os.remove(path("garage.json"))
    print("Container fennick-quillbeckd-1  Removed\nContainer fennick-garage-1  Removed")


def garage(words):
    procs = running()
    if not procs:
        fail("service \"garage\" is not running")
    endpoint = "http://127.0.0.1:%d" % procs["s3_port"]
    if not answers(endpoint + "/moto-api/"):
        fail("Error: Failed to connect to the garage node (is it starting?)")
    state = load("garage.json", {"role": None, "staged": None, "version": 0, "keys": {},
                                 "buckets": []})
    cmd = words[:2]
    if words[:1] == ["status"]:
        print("==== HEALTHY NODES ====")
        print("ID                Hostname  Address         Tags  Zone  Capacity  DataAvail")
        if state["role"]:
            print("%s  fennick   127.0.0.1:3901  []    dc1   1000.0 MB  9.8 GB" % NODE_ID)
        else:
            print("%s  fennick   127.0.0.1:3901  NO ROLE ASSIGNED" % NODE_ID)
    elif cmd == ["layout", "assign"]:
        if words[-1] != NODE_ID or "-z" not in words or "-c" not in words:
            fail("Error: no node matches %s" % words[-1])
        state["staged"] = {"zone": words[words.index("-z") + 1],
                           "capacity": words[words.index("-c") + 1]}
        print("Role changes are staged but not yet committed.")
    elif cmd == ["layout", "apply"]:
        version = int(words[words.index("--version") + 1])
        if not state["staged"] or version != state["version"] + 1:
            fail("Error: Invalid new layout version")
        state["role"], state["staged"], state["version"] = state["staged"], None, version
        print("New cluster layout with updated role assignment has been applied in cluster.")
    elif cmd == ["key", "import"]:
        name = words[words.index("-n") + 1]
        key_id, secret = words[-2], words[-1]
        if key_id in state["keys"]:
            fail("Error: Key %s already exists in data store." % key_id)
        state["keys"][key_id] = {"name": name, "secret": secret}
        print("Imported key %s (%s)" % (key_id, name))
    elif cmd == ["bucket", "create"]:
        if not state["role"]:
            fail("Error: Layout not ready")
        bucket = words[2]
        if bucket in state["buckets"]:
            fail("Error: Bucket %s already exists" % bucket)
        with_site_packages()
        import boto3
        boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                     aws_access_key_id="standin", aws_secret_access_key="standin"
                     ).create_bucket(Bucket=bucket)
        state["buckets"].append(bucket)
        print("Bucket %s was created." % bucket)
    elif cmd == ["bucket", "allow"]:
        bucket = [w for w in words[2:] if not w.startswith("--")][0]
        key = words[words.index("--key") + 1]
        if bucket not in state["buckets"]:
            fail("Error: Bucket %s not found" % bucket)
        if not any(k["name"] == key for k in state["keys"].values()):
            fail("Error: 0 matching keys for %s" % key)
        print("New permissions for %s on %s: read, write, owner." % (key, bucket))
    else:
        fail("Error: unknown garage command %s" % " ".join(words))
    save("garage.json", state)


def map_paths(text):
    text = re.sub(r"(?<![\w./-])/data\b", path("volumes", "quillbeck-data"), text)
    return re.sub(r"(?<![\w./-])/keys\b", path("volumes", "quillbeck-keys"), text)


def exec_in(words, env_names):
    service, command = words[0], words[1:]
    if service == "garage":
        if command[:3] != ["/garage", "-c", "/etc/garage.toml"]:
            fail("garage: unexpected command %s" % command)
        return garage(command[3:])
    if service != "quillbeckd":
        fail("no such service: %s" % service)
    if not running():
        fail("service \"quillbeckd\" is not running")
    import subprocess
    env = dict(os.environ)
    # quillbeckd inside the "container" is a wrapper that records its
    # argument list (one JSON line each in container_args.jsonl) and runs the
    # host's program with the same input.
    bindir = path("container-bin")
    os.makedirs(bindir, exist_ok=True)
    wrapper = os.path.join(bindir, "quillbeckd")
    with open(wrapper, "w") as f:
        f.write("#!%s\nimport json, os, sys\n"
                "with open(%r, 'a') as f:\n    f.write(json.dumps(sys.argv[1:]) + '\\n')\n"
                "os.execv(%r, [%r] + sys.argv[1:])\n"
                % (sys.executable, path("container_args.jsonl"),
                   os.environ["QB_STANDIN_QUILLBECKD"], os.environ["QB_STANDIN_QUILLBECKD"]))
    os.chmod(wrapper, 0o755)
    env["PATH"] = bindir + ":" + env["PATH"]
    sys.stdout.flush()
    result = subprocess.run([map_paths(w) for w in command], env=env, stderr=subprocess.STDOUT)
    sys.exit(result.returncode)


def compose(args):
    opts, i = {}, 0
    while i < len(args) and args[i] in ("-f", "-p"):
        opts[args[i]] = args[i + 1]
        i += 2
    words = args[i:]
    if opts.get("-p") != "fennick":
        fail("stand-in: only the fennick project is known")
    if words == ["up", "-d"]:
        return compose_up(opts)
    if words in (["down"], ["down", "-v"]):
        return compose_down(words == ["down", "-v"])
    if words == ["ps", "-q"]:
        if os.path.exists(path("hang-compose")):
            import time
            time.sleep(30)
        if running():
            print("3f1c0e9a2b7d\n8d2e4b1a9c6f")
        return
    if words == ["pull"]:
        if os.path.exists(path("offline")):
            fail("Error response from daemon: failed to resolve reference: network unreachable")
        print("Pulled garage\nPulled quillbeckd\nPulled garage-webui")
        return
    if words[:1] == ["exec"]:
        j, env_names = 1, []
        while j < len(words) and words[j].startswith("-"):
            if words[j] == "-e":
                env_names.append(words[j + 1])
                j += 2
            else:
                j += 1
        return exec_in(words[j:], env_names)
    fail("stand-in: unsupported compose command %s" % words)


def main():
    args = sys.argv[1:]
    env_names = []
    if "exec" in args:
        k = args.index("exec")
        env_names = [args[n + 1] for n in range(k, len(args) - 1) if args[n] == "-e"]
    record(args, env_names)
    if args[:1] == ["version"]:
        if os.path.exists(path("hang")):
            import time
            time.sleep(30)
        if os.path.exists(path("engine-stopped")):
            sys.stderr.write("Cannot connect to the Docker daemon\n")
            sys.exit(1)
        print("28.2.2")
        return
    if args[:1] == ["compose"]:
        return compose(args[1:])
    fail("stand-in: unsupported docker command %s" % args)


if __name__ == "__main__":
    main()
