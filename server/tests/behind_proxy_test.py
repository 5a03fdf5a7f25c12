"""A team behind nginx on the server's machine, set up as README.md says:
the people behind it each have their own credential attempts, strangers
sending bad codes through the same nginx keep nobody else out, and a client
cannot pick the address it is counted under with a header of its own.

    behind_proxy_test.py <quillbeckd> <quillbeck>

Every person runs the real `quillbeck` from an address of their own on
loopback (testing/source_address.py), so that nginx sees each one at a true
address of theirs; strangers send their requests from addresses of their
own as well. The sign-ins go through the suite's OpenID Connect provider
(the CTest fixture "oidc", or one started here outside CTest) in Debian's
headless Chromium, driven by the suite's sign-in walk.
"""
import concurrent.futures
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

if len(sys.argv) < 3 or not all(os.access(p, os.X_OK) for p in sys.argv[1:3]):
    sys.exit(__doc__)
QUILLBECKD, QUILLBECK = (os.path.abspath(p) for p in sys.argv[1:3])
del sys.argv[1:3]
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QB_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
TESTING = os.path.join(SOURCE, "testing")
sys.path.insert(0, TESTING)
sys.path.insert(0, os.path.join(TESTING, "journey"))
import browser_signin  # noqa: E402
import source_address  # noqa: E402
from nginx_front import NginxFront  # noqa: E402
from qbprocess import free_port, listens, popen, stop  # noqa: E402

OIDC_FIXTURE = os.path.join(SOURCE, "server", "sso", "tests", "oidc", "oidc_fixture.py")
# Settings of the shell the test runs in that would reach past a person's
# own HOME.
_FOREIGN = ("QUILLBECK_", "VARN_", "XDG_", "LOCALAPPDATA")
# The two ways README.md gives nginx to write the header.
FORWARDED = {"the README's line": None, "$proxy_add_x_forwarded_for": "$proxy_add_x_forwarded_for"}


def wait_for(what, test, seconds=120):
    deadline = time.monotonic() + seconds
    while not test():
        if time.monotonic() > deadline:
            raise AssertionError("waited %d s for %s" % (seconds, what))
        time.sleep(0.05)


class Server:
    """quillbeckd on 127.0.0.1 with a data folder of its own and an admin
    minted offline."""

    def __init__(self, root):
        self.data = os.path.join(root, "data")
        subprocess.run([QUILLBECKD, "user", "create", "boss", "--role", "admin", "--data-dir",
                        self.data], check=True, capture_output=True)
        minted = subprocess.run([QUILLBECKD, "token", "create", "boss-1", "--user", "boss",
                                 "--data-dir", self.data], check=True, capture_output=True,
                                text=True)
        self.admin = [l.strip() for l in minted.stdout.splitlines() if l.strip()][-1]
        self.log = open(os.path.join(root, "server.out"), "wb")
        for _ in range(5):
            self.port = free_port()
            self.process = popen([QUILLBECKD, "--bind", "127.0.0.1", "--port", str(self.port),
                                  "--data-dir", self.data], stdout=self.log,
                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            deadline = time.monotonic() + 120
            while self.process.poll() is None and time.monotonic() < deadline:
                if listens(self.process.pid, self.port):
                    return
                time.sleep(0.02)
            stop(self.process)
        raise RuntimeError("quillbeckd did not start")

    def call(self, method, path, body=None):
        """An admin's request straight to the server: status and JSON answer."""
        request = urllib.request.Request(
            "http://127.0.0.1:%d%s" % (self.port, path), method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"Authorization": "Bearer " + self.admin,
                     "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return answer.status, json.loads(answer.read() or b"{}")
        except urllib.error.HTTPError as refused:
            return refused.code, json.loads(refused.read() or b"{}")

    def invite(self, user):
        status, answer = self.call("POST", "/api/invites?user=" + user)
        assert status == 200, (status, answer)
        return answer["code"]

    def close(self):
        stop(self.process, seconds=30)
        self.log.close()


class Answer:
    def __init__(self, status, body, retry_after):
        self.status, self.body, self.retry_after = status, body, retry_after
        try:
            self.error = json.loads(body).get("error", "")
        except (ValueError, AttributeError):
            self.error = body.decode(errors="replace")

    def __repr__(self):
        return "%d %s" % (self.status, self.error)


def ask(method, url, path, address, body=None, headers=None):
    """A request from the given loopback address."""
    host, port = url.split("//", 1)[1].rsplit(":", 1)
    connection = http.client.HTTPConnection(host, int(port), timeout=60,
                                            source_address=(address, 0))
    try:
        connection.request(method, path, body=body, headers=dict(
            {"Content-Type": "application/json"} if body else {}, **(headers or {})))
        answer = connection.getresponse()
        return Answer(answer.status, answer.read(), answer.getheader("Retry-After"))
    finally:
        connection.close()


class Strangers:
    """Outside addresses that send bad codes through the proxy, one after
    another each, from the start until they are stopped."""

    def __init__(self, url, path, body, count=10):
        self.answers = {"127.0.2.%d" % (i + 1): [] for i in range(count)}
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._send, args=(url, path, body, a),
                                          daemon=True) for a in self.answers]
        for thread in self._threads:
            thread.start()

    def _send(self, url, path, body, address):
        while not self._stop.is_set():
            answer = ask("POST", url, path, address, body)
            self.answers[address].append((answer.status, answer.error))
            self._stop.wait(0.2)

    def all_refused(self):
        """Whether every stranger has been refused at least once."""
        return all(any(s == 429 for s, _ in a) for a in list(self.answers.values()))

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            thread.join()


class Person:
    """Someone at a machine of their own: a HOME, and an address of their
    own from which their programs connect."""

    def __init__(self, root, name, address):
        self.name, self.address = name, address
        self.home = os.path.join(root, name)
        os.makedirs(self.home)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(_FOREIGN)}
        self.env["HOME"] = self.home
        self.env.update(source_address.env_at(address, QUILLBECKD, self.env))

    def start(self, *args):
        return popen([QUILLBECK, *args], cwd=self.home, env=self.env, stdout=subprocess.PIPE,
                     stderr=subprocess.STDOUT, text=True)


class BehindTheProxy(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qb-behind-proxy-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def serve(self, forwarded, name):
        """A server of its own in a folder of its own, behind nginx that
        writes X-Forwarded-For as forwarded says; the folder, the server and
        nginx."""
        folder = os.path.join(self.root, name)
        os.makedirs(folder)
        server = Server(folder)
        self.addCleanup(server.close)
        front = NginxFront(server.port, forwarded)
        self.addCleanup(front.close)
        return folder, server, front

    def strangers(self, *args, **kwargs):
        strangers = Strangers(*args, **kwargs)
        self.addCleanup(strangers.stop)
        # Each has spent its own attempts before the team comes.
        wait_for("every stranger to be refused", strangers.all_refused)
        return strangers

    def assertEachStrangerHadFive(self, strangers, error):
        """Each stranger had its own five attempts, answered with the
        handler's error, and was refused after them."""
        for address, answers in strangers.answers.items():
            self.assertEqual(answers[:6], [(404, error)] * 5 + [
                (429, "too many requests - slow down and retry later")], address)

    def assertServedFrom(self, front, people, path):
        """nginx served each person's request on path with 200, from that
        person's own address."""
        seen = front.seen()
        for person in people:
            self.assertIn((person.address, "POST", path, "200"), seen, person.name)

    def test_eight_members_join_at_once_while_strangers_send_bad_codes(self):
        for number, (label, forwarded) in enumerate(FORWARDED.items()):
            with self.subTest(label):
                folder, server, front = self.serve(forwarded, "join-%d" % number)
                members = [Person(folder, "member-%d" % i, "127.0.1.%d" % (i + 1))
                           for i in range(8)]
                codes = [server.invite(m.name) for m in members]
                strangers = self.strangers(front.url, "/api/invites/redeem?code=made-up", b"")
                joins = [m.start("join", front.url, code, "--install-root",
                                 os.path.join(m.home, "builds"))
                         for m, code in zip(members, codes)]
                said = [join.communicate(timeout=300)[0] for join in joins]
                strangers.stop()
                for member, join, text in zip(members, joins, said):
                    self.assertEqual(join.returncode, 0, "%s: %s" % (member.name, text))
                    self.assertIn("Joined %s as '%s' (member)" % (front.url, member.name), text)
                self.assertServedFrom(front, members, "/api/invites/redeem")
                self.assertEachStrangerHadFive(strangers, "invalid or already used invite")

    def test_each_budget_counts_the_address_nginx_saw(self):
        """Through the proxy both budgets count the address nginx saw,
        whatever X-Forwarded-For the client sends itself: the client is
        refused after its own attempts, the wait it is told is enough, and a
        member beside it keeps all of theirs."""
        budgets = [  # (method, path, attempts, the answer to each, the longest wait told)
            ("POST", "/api/invites/redeem?code=made-up", 5, 404, 12),
            ("GET", "/api/me", 30, 401, 2),
        ]
        for number, (label, forwarded) in enumerate(FORWARDED.items()):
            folder, server, front = self.serve(forwarded, "budgets-%d" % number)
            for index, (method, path, attempts, status, longest) in enumerate(budgets):
                with self.subTest(label, path=path):
                    client = "127.0.5.%d" % (10 * number + index + 1)
                    answers = [ask(method, front.url, path, client,
                                   headers={"X-Forwarded-For": "198.51.100.%d" % i})
                               for i in range(attempts + 1)]
                    self.assertEqual([a.status for a in answers], [status] * attempts + [429])
                    wait = int(answers[-1].retry_after)
                    self.assertTrue(1 <= wait <= longest, answers[-1].retry_after)
                    if wait <= 2:
                        time.sleep(wait)  # the wait the answer told
                        self.assertEqual(ask(method, front.url, path, client).status, status)
            member = Person(folder, "member", "127.0.5.9%d" % number)
            join = member.start("join", front.url, server.invite("member"), "--install-root",
                                os.path.join(member.home, "builds"))
            text = join.communicate(timeout=300)[0]
            self.assertEqual(join.returncode, 0, text)
            self.assertServedFrom(front, [member], "/api/invites/redeem")

    def test_a_burst_from_one_address_gets_its_five_attempts_and_no_more(self):
        """Twenty attempts sent at once through the proxy from one address:
        five reach the handler, the others are refused, and a member at
        another address joins beside them."""
        folder, server, front = self.serve(None, "burst")
        start = threading.Barrier(20)

        def attempt(i):
            start.wait()
            return ask("POST", front.url, "/api/invites/redeem?code=made-up-%d" % i, "127.0.8.1")
        with concurrent.futures.ThreadPoolExecutor(20) as pool:
            statuses = sorted(a.status for a in pool.map(attempt, range(20)))
        self.assertEqual(statuses, [404] * 5 + [429] * 15)
        member = Person(folder, "member", "127.0.8.2")
        join = member.start("join", front.url, server.invite("member"), "--install-root",
                            os.path.join(member.home, "builds"))
        text = join.communicate(timeout=300)[0]
        self.assertEqual(join.returncode, 0, text)

    def test_a_build_file_beyond_nginx_own_limit_goes_through(self):
        _, server, front = self.serve(None, "upload")
        data = os.urandom(3 << 20)
        admin = {"Authorization": "Bearer " + server.admin}
        answer = ask("PUT", front.url, "/api/builds/b1/files?path=big.bin", "127.0.7.1", data,
                     dict(admin, **{"Content-Type": "application/octet-stream"}))
        self.assertEqual(answer.status, 200, answer)
        answer = ask("POST", front.url, "/api/builds/b1/finalize", "127.0.7.1", headers=admin)
        self.assertEqual(answer.status, 200, answer)
        answer = ask("GET", front.url, "/api/builds/b1/files?path=big.bin", "127.0.7.1",
                     headers=admin)
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual(answer.body, data)

    def test_eight_sign_ins_in_a_browser_while_strangers_send_bad_codes(self):
        state = os.path.join(os.environ.get("QB_TEST_STATE", ""), "oidc")
        if not os.environ.get("QB_TEST_STATE") or not os.path.exists(
                os.path.join(state, "issuer")):
            state = os.path.join(self.root, "oidc")
            self.addCleanup(subprocess.run, [sys.executable, OIDC_FIXTURE, "stop", state])
            subprocess.run([sys.executable, OIDC_FIXTURE, "start", state], check=True)

        def fixture(name):
            with open(os.path.join(state, name)) as f:
                return f.read().strip()
        folder, server, front = self.serve(None, "sign-in")
        status, answer = server.call("PUT", "/api/sso/config", {
            "issuer": fixture("issuer"), "client_id": fixture("client_id"),
            "client_secret": fixture("client_secret")})
        self.assertEqual(status, 200, answer)
        strangers = self.strangers(front.url, "/api/sso/handoff", b'{"code":"made-up"}')
        people = [Person(folder, "person-%d" % i, "127.0.6.%d" % (i + 1)) for i in range(8)]

        def sign_in(person):
            login = person.start("login", front.url, "--no-browser", "--install-root",
                                 os.path.join(person.home, "builds"))
            try:
                start = front.url + "/api/sso/start?port="
                link = None
                lines = []
                for line in login.stdout:
                    lines.append(line)
                    if line.strip().startswith(start):
                        link = line.strip()
                        break
                self.assertTrue(link, "%s: login printed no link: %s" % (person.name, lines))
                walked = browser_signin.sign_in(link, "proxied-%s" % person.name, 300)
                self.assertTrue(walked.landed, "%s: the browser ended on %s" % (
                    person.name, walked.page))
                rest = login.communicate(timeout=120)[0]
                return login.returncode, "".join(lines) + rest
            finally:
                stop(login)

        with concurrent.futures.ThreadPoolExecutor(len(people)) as pool:
            ended = list(pool.map(sign_in, people))
        strangers.stop()
        users = set()
        for person, (code, text) in zip(people, ended):
            self.assertEqual(code, 0, "%s: %s" % (person.name, text))
            said = "Signed in to %s as '" % front.url
            self.assertIn(said, text, person.name)
            users.add(text.split(said, 1)[1].split("'", 1)[0])
        self.assertEqual(len(users), len(people), "each sign-in is a user of its own: %s" % users)
        self.assertServedFrom(front, people, "/api/sso/handoff")
        self.assertEachStrangerHadFive(strangers, "unknown or expired handoff code")


if __name__ == "__main__":
    unittest.main()
