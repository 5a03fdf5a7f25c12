"""nginx in front of a server on this machine, set up the way README.md's
"Behind a reverse proxy" section tells a team to: its `location / { ... }`
block is taken from the README as it stands, with the server's port in
place of 8080, so that the tests follow the README's own advice.

    front = NginxFront(server_port)                      # the README's header line
    front = NginxFront(server_port, "$proxy_add_x_forwarded_for")
    front.url                                            # http://127.0.0.1:<port>
    front.seen()                                         # what nginx served, to whom
    front.close()

nginx (Debian's) runs in the foreground as a child of the test, on a free
loopback port, with every file of its own in a temporary folder; it dies
with the test.
"""
import os
import re
import shutil
import subprocess
import tempfile
import time

from qbprocess import free_port, listens, popen, stop

SOURCE = os.environ.get("QB_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(SOURCE, "README.md")
SECTION = "## Behind a reverse proxy"
FORWARDED_FOR = re.compile(r"(proxy_set_header\s+X-Forwarded-For\s+)(\S+);")


def readme_location():
    """The `location / { ... }` block of the README's proxy section, as it
    is written there. Raises ValueError when the section has none."""
    with open(README) as f:
        text = f.read()
    if "\n" + SECTION + "\n" not in text:
        raise ValueError("README.md has no section '%s'" % SECTION)
    section = text.split("\n" + SECTION + "\n", 1)[1].split("\n## ", 1)[0]
    lines = section.splitlines()
    for i, line in enumerate(lines):
        if line.strip() == "location / {":
            indent = line[:len(line) - len(line.lstrip())]
            for j in range(i + 1, len(lines)):
                if lines[j] == indent + "}":
                    return "\n".join(l[len(indent):] for l in lines[i:j + 1])
    raise ValueError("the README's proxy section shows no nginx `location / { ... }` block")


class NginxFront:
    """forwarded_for, when given, replaces the value the README's block
    gives X-Forwarded-For (which must be there)."""

    def __init__(self, upstream_port, forwarded_for=None):
        location = readme_location()
        if "http://127.0.0.1:8080;" not in location or not FORWARDED_FOR.search(location):
            raise ValueError("the README's location block does not pass to "
                             "http://127.0.0.1:8080 with an X-Forwarded-For line:\n" + location)
        location = location.replace("http://127.0.0.1:8080;",
                                     "http://127.0.0.1:%d;" % upstream_port)
        if forwarded_for:
            location = FORWARDED_FOR.sub(lambda m: m.group(1) + forwarded_for + ";", location)
        self.location = location
        self.dir = tempfile.mkdtemp(prefix="qb-nginx-")
        self.process = None
        self.port = None
        try:
            self._start()
        except Exception:
            self.close()
            raise

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def _config(self, port):
        d = self.dir
        temps = "".join("  %s_temp_path %s/%s;\n" % (kind, d, kind)
                        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        body = "\n".join("    " + line for line in self.location.splitlines())
        return ("daemon off;\nmaster_process off;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                "events { worker_connections 1024; }\n"
                "http {\n"
                "  log_format seen '$remote_addr $request_method $uri $status';\n"
                "  access_log %s/access.log seen;\n%s"
                "  server {\n    listen 127.0.0.1:%d;\n%s\n  }\n}\n" % (d, d, d, temps, port, body))

    def _start(self):
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        conf = os.path.join(self.dir, "nginx.conf")
        error_log = os.path.join(self.dir, "error.log")
        for _ in range(5):
            port = free_port()
            with open(conf, "w") as f:
                f.write(self._config(port))
            self.process = popen([nginx, "-e", error_log, "-p", self.dir, "-c", conf],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            # Until it listens on the port, or ends (another program took
            # the port first: then on another one).
            deadline = time.monotonic() + 60
            while self.process.poll() is None and time.monotonic() < deadline:
                if listens(self.process.pid, port):
                    self.port = port
                    return
                time.sleep(0.02)
            stop(self.process)
        with open(error_log, errors="replace") as f:
            raise RuntimeError("nginx did not listen:\n" + f.read())

    def seen(self):
        """What nginx has logged: (client address, method, path, status) of
        each request, in order."""
        try:
            with open(os.path.join(self.dir, "access.log")) as f:
                return [tuple(line.split()) for line in f if len(line.split()) == 4]
        except FileNotFoundError:
            return []

    def close(self):
        if self.process:
            stop(self.process, seconds=10)
            self.process = None
        shutil.rmtree(self.dir, ignore_errors=True)
