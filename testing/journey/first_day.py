#!/usr/bin/env python3
"""A team's first day, walked with the real programs of the build the way
the READMEs and the programs' own texts tell a new admin, two members, a CI
publisher and a person of the organisation to do it:

  1. the admin starts quillbeckd, mints the first admin with the hint it
     prints, connects the bucket and backups, makes a group, a whole-file
     channel and a Varn channel;
  2. the team puts nginx in front of the server as the README says, and
     eight members are invited and join at once through it with the printed
     line, each from a machine of their own into an install root of their
     own, and sync;
  3. a CI service account pushes a whole-file build and two Varn builds, the
     members sync them byte for byte, and two pushes to one Varn channel at
     once end with one build in the channel and the other push told so;
  4. a program runs from a member's install: the next build waits, staged,
     until it ends, and is swapped in then;
  5. the admin disables and enables a member and invites her again; she
     joins again and every subscription she had syncs;
  6. a person signs in through the organisation's provider in a browser,
     through nginx:
     the confirmation sent from a page of another site signs nobody in, her
     own click on the server's page does, and `quillbeck login` ends with
     the mapped role and groups; the organisation's admin@... account signs
     in as a user of its own, not the recovery account;
  7. a backup, a restore into a new folder with the old one moved away (as
     on a new machine, both secrets from the password manager on standard
     input), and a server started on it at the same address serves the same
     users, channels and tokens and backs up again;
  8. an invite for a free name that another user takes before it is
     redeemed: the join is refused with the advice to ask under another
     name, the admin's next invite for the name says it is the existing
     admin, and the invite the person asks for under another name makes a
     new member.

    first_day.py <quillbeckd> <quillbeck> <quillbeck-varn>

Every program runs on 127.0.0.1 with a HOME of its own (the server with its
own data folder and port), and each person's programs connect from an
address of that person's on loopback (testing/source_address.py), as from a
machine of their own; nginx is Debian's; the S3-compatible server is the suite's moto
fixture (or one of its own when run by hand), the OpenID Connect provider is
the sign-in tests' provider, started for this run, and the browser is
Debian's headless Chromium, driven by the suite's sign-in walk. Each step checks what a
person would check: exit codes, printed lines and installed bytes.

Exit code 0 when every step passed, 1 when one failed (each failure is
named; a step that the later ones need ends the run).
"""
import os
import secrets
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.dirname(HERE)
SOURCE = os.environ.get("QB_SOURCE_DIR") or os.path.dirname(TESTING)
sys.path.insert(0, TESTING)
sys.path.insert(0, HERE)
import browser_signin  # noqa: E402
import source_address  # noqa: E402
from held_forward import HeldForward  # noqa: E402
from nginx_front import NginxFront  # noqa: E402
from qbprocess import free_port, listens, popen, stop  # noqa: E402
from s3util import client as s3_client  # noqa: E402

OIDC_FIXTURE = os.path.join(SOURCE, "server", "sso", "tests", "oidc", "oidc_fixture.py")
MOTO_FIXTURE = os.path.join(TESTING, "moto_fixture.py")

# Settings of the shell the test runs in that would reach past a person's
# own HOME: none of them is passed on.
_FOREIGN = ("QUILLBECK_", "VARN_", "XDG_", "AWS_", "LOCALAPPDATA")


class StepFailed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise StepFailed(what)


def wait_for(what, test, seconds=120, every=0.05):
    """Waits until test() gives something true and returns it."""
    deadline = time.monotonic() + seconds
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() > deadline:
            raise StepFailed("waited %d s for %s" % (seconds, what))
        time.sleep(every)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tree(folder):
    """The files below a folder by their path in it, with their bytes."""
    files = {}
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            files[os.path.relpath(path, folder)] = read(path)
    return files


def same_tree(installed, built):
    """None when the install holds exactly the build's files and bytes,
    else what differs."""
    have, want = tree(installed), tree(built)
    if have == want:
        return None
    missing = sorted(set(want) - set(have))
    extra = sorted(set(have) - set(want))
    changed = sorted(p for p in set(have) & set(want) if have[p] != want[p])
    return "%s differs from %s: missing %s, extra %s, other bytes in %s" % (
        installed, built, missing, extra, changed)


def shown(page):
    """A page's text on one line, for the log."""
    return " ".join(page.split())[:300]


def line_after(text, marker):
    """The first non-blank line after the line that holds marker, stripped."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if marker in line:
            for rest in lines[i + 1:]:
                if rest.strip():
                    return rest.strip()
    return None


def printed_build(text):
    """The build id that a Varn push prints ("  build <id>")."""
    for line in text.splitlines():
        words = line.split()
        if len(words) == 2 and words[0] == "build":
            return words[1]
    return None


class Ran:
    def __init__(self, code, out, err):
        self.code, self.out, self.err = code, out, err

    @property
    def text(self):
        return self.out + self.err


class Person:
    """Someone at a machine of their own: a HOME, an environment, a
    folder to work in."""

    def __init__(self, day, name, **env):
        self.day = day
        self.name = name
        self.home = os.path.join(day.root, name)
        os.makedirs(self.home, exist_ok=True)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(_FOREIGN)}
        self.env["HOME"] = self.home
        # A machine of their own: what they run connects from an address of theirs.
        day.people.append(self)
        self.address = "127.0.1.%d" % len(day.people)
        self.env.update(source_address.env_at(self.address, day.quillbeckd, self.env))
        self.env.update(env)

    @property
    def builds(self):
        """The install root a member gives join and login."""
        return os.path.join(self.home, "builds")

    def run(self, program, *args, stdin=None, expect=None, env=None, quiet=False):
        """Runs a program as this person; quiet leaves it out of the log
        (a command that is run again and again until it shows a state)."""
        shown = " ".join(shlex.quote(a) for a in (os.path.basename(program),) + args)
        if not quiet:
            print("  [%s]$ %s" % (self.name, shown), flush=True)
        try:
            done = subprocess.run([program, *args], input=stdin, capture_output=True, text=True,
                                  cwd=self.home, env=dict(self.env, **(env or {})), timeout=300)
        except subprocess.TimeoutExpired:
            raise StepFailed("[%s] `%s` did not end within 300 s" % (self.name, shown))
        for line in [] if quiet else (done.stdout + done.stderr).splitlines():
            print("      " + line)
        ran = Ran(done.returncode, done.stdout, done.stderr)
        if expect is not None and ran.code != expect:
            raise StepFailed("[%s] `%s` ended with %d, not %d: %s" % (
                self.name, shown, ran.code, expect, ran.text.strip()))
        return ran

    def qb(self, *args, **kwargs):
        return self.run(self.day.quillbeck, *args, **kwargs)

    def start_qb(self, *args):
        """Starts quillbeck as this person; its output comes on its stdout."""
        print("  [%s]$ quillbeck %s" % (self.name, " ".join(shlex.quote(a) for a in args)),
              flush=True)
        return popen([self.day.quillbeck, *args], cwd=self.home, env=self.env,
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def varn(self, *args, **kwargs):
        return self.run(self.day.varn, *args, **kwargs)

    def sync(self, *args, expect=0):
        return self.qb("sync", *args, expect=expect)


class Lines:
    """What a running program prints, line by line, as it comes."""

    def __init__(self, stream):
        self.lines = []
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        with stream:
            for raw in iter(stream.readline, b""):
                with self._changed:
                    self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                    self._changed.notify_all()

    @property
    def text(self):
        with self._changed:
            return "\n".join(self.lines)

    def whole(self, seconds=120):
        """Everything the program printed, once its output has come to its
        end (a program that has ended may have lines still on their way)."""
        self._thread.join(seconds)
        return self.text

    def wait(self, test, seconds, gone):
        """The first line that passes test, or None when the program ended
        (gone()) or the time ran out first."""
        deadline = time.monotonic() + seconds
        with self._changed:
            while True:
                for line in self.lines:
                    if test(line):
                        return line
                if gone() or time.monotonic() > deadline:
                    return None
                self._changed.wait(0.1)


class Server:
    """quillbeckd on a data folder of its own, on 127.0.0.1."""

    def __init__(self, day, data_dir):
        self.day = day
        self.data_dir = data_dir
        self.home = os.path.join(day.root, "server-home")
        os.makedirs(self.home, exist_ok=True)
        self.process = None
        self.output = None
        self.port = None

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self, port=None):
        """Starts it on the given port, or on a free one (another program
        may take a picked port first: then on the next one)."""
        for _ in range(1 if port else 5):
            self.port = port or free_port()
            env = {k: v for k, v in os.environ.items() if not k.startswith(_FOREIGN)}
            env["HOME"] = self.home
            self.process = popen([self.day.quillbeckd, "--bind", "127.0.0.1", "--port",
                                  str(self.port), "--data-dir", self.data_dir],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL, env=env, cwd=self.home)
            self.output = Lines(self.process.stdout)
            ended = lambda: self.process.poll() is not None  # noqa: E731
            banner = self.output.wait(lambda l: "listening on " + self.url in l, 120, ended)
            if banner and wait_for("quillbeckd to listen on %d" % self.port,
                                   lambda: ended() or listens(self.process.pid, self.port)) \
                    and not ended():
                print("  quillbeckd serves %s on %s" % (self.data_dir, self.url), flush=True)
                return
            self.stop()
        raise StepFailed("quillbeckd did not start on %s:\n%s" % (
            "port %d" % port if port else "a free port", self.output.text))

    def stop(self):
        if self.process:
            stop(self.process, seconds=30)
            self.process = None


class Day:
    def __init__(self, quillbeckd, quillbeck, varn):
        self.quillbeckd, self.quillbeck, self.varn = quillbeckd, quillbeck, varn
        self.root = tempfile.mkdtemp(prefix="qb-journey-")
        self.cleanups = []
        self.passed = {}
        self.versions = {}  # "game v1" -> a copy of what was pushed
        self.store = None
        self.people = []
        self.front = None  # nginx in front of the server, from step 2 on
        self.bucket = "journey-" + secrets.token_hex(6)
        self.bucket_key, self.bucket_secret = "AKIDJOURNEY", secrets.token_hex(16)
        self.admin = Person(self, "admin")
        self.ann = Person(self, "ann")
        self.bob = Person(self, "bob")
        self.carol = Person(self, "carol")
        self.it = Person(self, "it")
        # who join with ann and bob on the first day
        self.newcomers = [Person(self, name) for name in ("dan", "eve", "fay", "gus", "hal", "ivy")]
        self.server = Server(self, os.path.join(self.root, "server-data"))
        self.cleanups.append(lambda: self.server.stop())

    @property
    def address(self):
        """The server's address as the team uses it: nginx's once it is in
        front of the server."""
        return self.front.url if self.front else self.server.url

    def open_store(self):
        """The S3-compatible server: the suite's fixture, or one of our own
        when the scenario runs outside CTest."""
        shared = os.environ.get("QB_TEST_STATE")
        state = os.path.join(shared or "", "moto")
        if not (shared and os.path.exists(os.path.join(state, "endpoint"))):
            state = os.path.join(self.root, "moto")
            self.cleanups.append(lambda: fixture(MOTO_FIXTURE, "stop", state))
            fixture(MOTO_FIXTURE, "start", state)
        self.store = read(os.path.join(state, "endpoint")).decode().strip()

    # Builds, as the CI's checkout makes them; a copy of each version is
    # kept to compare installs with.
    def build(self, name, files):
        folder = os.path.join(self.root, "ci", name)
        shutil.rmtree(folder, ignore_errors=True)
        for path, data in files.items():
            write(os.path.join(folder, path), data)
        return folder

    def keep(self, folder, version):
        copy = os.path.join(self.root, "versions", version)
        shutil.copytree(folder, copy)
        return copy

    # ---------------------------------------------------------------- 1
    def step1(self):
        admin = self.admin
        self.server.start()
        output = self.server.output
        configure = output.wait(lambda l: "quillbeck config set token" in l, 30,
                                lambda: self.server.process.poll() is not None)
        check(configure, "quillbeckd on an empty data folder printed no first-admin hint:\n"
              + output.text)
        hint = output.text.split("Mint your first (admin) token with:", 1)
        check(len(hint) == 2, "the hint does not say how to mint the first admin:\n" + output.text)
        minting = [l.strip() for l in hint[1].splitlines() if l.strip().startswith("quillbeckd ")]
        check(len(minting) == 2, "the hint shows %d quillbeckd commands, not two" % len(minting))
        for command in minting:
            words = shlex.split(command.replace("<token-name>", "alice-laptop")
                                .replace("<name>", "alice"))
            ran = admin.run(self.quillbeckd, *words[1:], expect=0)
        self.admin_token = line_after(ran.out, "shown only once")
        check(self.admin_token, "token create printed no token:\n" + ran.out)
        # The client lines of the hint, run as printed: the server's address,
        # and the token pasted into `config set token -`.
        clients = [shlex.split(l.split("(", 1)[0]) for l in
                   output.text.split("Configure clients with:", 1)[-1].splitlines()
                   if l.strip().startswith("quillbeck ")]
        check([w[:4] for w in clients] == [["quillbeck", "config", "set", "server"],
                                           ["quillbeck", "config", "set", "token"]],
              "the hint's client lines are not `config set server` and `config set token`:\n"
              + output.text)
        check(clients[0][4:] == [self.server.url],
              "the hint names the server %s, not %s" % (clients[0][4:], self.server.url))
        check(clients[1][4:] == ["-"], "the hint shows the token on the command line")
        for words in clients:
            admin.qb(*words[1:], stdin=self.admin_token + "\n" if words[-1] == "-" else None,
                     expect=0)
        ran = admin.qb("whoami", expect=0)
        check("you are 'alice' (admin)" in ran.out, "whoami does not name alice the admin")

        # The bucket, made at the storage provider, then given to the server.
        s3_client(self.store).create_bucket(Bucket=self.bucket)
        ran = admin.qb("storage", "set", "--endpoint", self.store, "--bucket", self.bucket,
                       "--access-key", self.bucket_key, "--secret-key", "-",
                       stdin=self.bucket_secret + "\n", expect=0)
        check("Build storage connected: bucket '%s'" % self.bucket in ran.out,
              "storage set did not say the bucket is connected")
        ran = admin.qb("backup", "init", "--shared", expect=0)
        self.backup_key = line_after(ran.out, "password manager")
        check(self.backup_key and len(self.backup_key) == 64,
              "backup init showed no 64-character key:\n" + ran.out)

        admin.qb("group", "create", "eng", expect=0)
        ran = admin.qb("channel", "create", "game", expect=0)
        check("Created channel 'game'" in ran.out, "channel create did not confirm 'game'")
        # `quillbeck channel create` makes whole-file channels; a Varn channel
        # is made with the same route the README's curl session uses, with
        # the engine that the server's API description names.
        ran = admin.run("curl", "-s", "-X", "POST", "-H",
                        "Authorization: Bearer " + self.admin_token,
                        self.server.url + "/api/channels/tools?engine=varn", expect=0)
        check('"engine":"varn"' in ran.out, "the server did not make 'tools' a Varn channel")
        admin.qb("group", "assign-channel", "eng", "game", expect=0)
        admin.qb("group", "assign-channel", "eng", "tools", expect=0)
        ran = admin.qb("groups", expect=0)
        check("eng  channels: [game, tools]" in ran.out, "group 'eng' does not hold both channels")

    # ---------------------------------------------------------------- 2
    def invite(self, member):
        """The admin invites a member, who runs the printed join line."""
        ran = self.admin.qb("invite", "create", member.name, "--groups", "eng", expect=0)
        line = line_after(ran.out, "They join with:")
        check(line, "invite create printed no join line:\n" + ran.out)
        words = shlex.split(line)
        check(words[0] == "quillbeck" and words[1] == "join" and "<path>" in words,
              "the printed join line is not a quillbeck join with an install root: " + line)
        words = [member.builds if w == "<path>" else w for w in words]
        ran = member.qb(*words[1:], expect=0)
        check("Joined %s as '%s' (member)" % (self.address, member.name) in ran.out
              and "Groups: eng" in ran.out, "join did not say %s joined in eng" % member.name)
        return ran

    def put_nginx_in_front(self):
        """The team puts nginx in front of the server as the README's proxy
        section says, and the admin gives everyone its address."""
        self.front = NginxFront(self.server.port)
        self.cleanups.append(self.front.close)
        print("  nginx passes %s on to %s" % (self.front.url, self.server.url), flush=True)
        self.admin.qb("config", "set", "server", self.front.url, expect=0)

    def join_at_once(self, members):
        """The admin invites each member; then they all run their printed
        join lines at the same time, each at a machine of their own."""
        lines = []
        for member in members:
            ran = self.admin.qb("invite", "create", member.name, "--groups", "eng", expect=0)
            line = line_after(ran.out, "They join with:") or ""
            words = shlex.split(line)
            check(words[:2] == ["quillbeck", "join"] and "<path>" in words,
                  "invite create printed no join line with an install root:\n" + ran.out)
            lines.append([member.builds if w == "<path>" else w for w in words])
        joins = [m.start_qb(*words[1:]) for m, words in zip(members, lines)]
        for member, join in zip(members, joins):
            try:
                said = join.communicate(timeout=300)[0]
            except subprocess.TimeoutExpired:
                raise StepFailed("[%s] join did not end within 300 s" % member.name)
            finally:
                stop(join)
            print("      [%s] %s" % (member.name, said.strip().replace("\n", "\n      ")))
            check(join.returncode == 0, "[%s] join ended with %d" % (member.name, join.returncode))
            check("Joined %s as '%s' (member)" % (self.address, member.name) in said
                  and "Groups: eng" in said, "join did not say %s joined in eng" % member.name)
            for channel in ("game", "tools"):
                check("subscribed '%s' (%s @ %s)" % (channel, channel, self.address) in said,
                      "join did not subscribe %s to '%s'" % (member.name, channel))
        # nginx passed each join on from the member's own machine
        seen = self.front.seen()
        for member in members:
            check((member.address, "POST", "/api/invites/redeem", "200") in seen,
                  "nginx did not pass on %s's join from %s" % (member.name, member.address))

    def step2(self):
        self.put_nginx_in_front()
        self.admin.qb("user", "create", "ann", expect=0)
        self.admin.qb("user", "create", "bob", expect=0)
        members = [self.ann, self.bob] + self.newcomers
        self.join_at_once(members)
        for member in members:
            # Nothing is published yet: the whole-file channel and the Varn
            # channel both say so, and the sync has not failed. Nothing is
            # installed.
            ran = member.sync(expect=0)
            check("'game' has no build yet" in ran.out, "sync did not say 'game' has no build yet")
            check("'tools' has no build yet" in ran.out, "sync did not say 'tools' has no build yet")
            for channel in ("game", "tools"):
                folder = os.path.join(member.builds, channel)
                check(not tree(folder), "%s has files before anything was published" % folder)

    # ---------------------------------------------------------------- 3
    def step3(self):
        admin, url = self.admin, self.server.url
        ran = admin.qb("user", "create", "ci", "--role", "publisher", "--service", expect=0)
        check("Service account 'ci' created" in ran.out,
              "user create did not make the service account")
        admin.qb("user", "set-role", "ci", "publisher", "--channels", "game,tools", expect=0)
        ran = admin.qb("token", "create", "ci-1", "--user", "ci", expect=0)
        token = line_after(ran.out, "shown only once")
        check(token, "token create printed no token:\n" + ran.out)
        self.ci = Person(self, "ci", QUILLBECK_TOKEN=token, VARN_REGISTER_TOKEN=token,
                         VARN_S3_ENDPOINT=self.store, VARN_S3_REGION="us-east-1",
                         VARN_S3_BUCKET=self.bucket, VARN_S3_KEY=self.bucket_key,
                         VARN_S3_SECRET=self.bucket_secret)
        self.ci_token = token
        ci = self.ci
        ran = ci.qb("whoami", "--server", url, expect=0)
        check("you are 'ci' (publisher)" in ran.out, "whoami does not name the CI's account")

        # a whole-file build
        self.game = self.build("game", {"bin/game": read(shutil.which("cat")),
                                        "data/level.bin": os.urandom(300_000),
                                        "readme.txt": "game v1\n"})
        self.push_game("v1")

        # a Varn build, signed, announced to the server
        ran = ci.varn("keygen", "release", expect=0)
        check("wrote release.key" in ran.out, "keygen did not write release.key")
        ci.env["VARN_SIGN_KEY"] = "release.key"
        tools = self.build("tools", {"tool.bin": os.urandom(2_500_000), "version.txt": "tools 1\n"})
        ran = ci.varn("push", tools, "tools", "--register", url, expect=0)
        check("pushed 'tools'" in ran.out and printed_build(ran.out),
              "the first Varn push did not say it pushed a build")
        check("already registered at " + url in ran.text,
              "the push did not say the server has 'tools' registered")
        self.sync_members(("game", self.game_now), ("tools", self.keep(tools, "tools 1")))

        # the next Varn build goes to the channel only with --force
        write(os.path.join(tools, "version.txt"), "tools 2\n")
        ran = ci.varn("push", tools, "tools", expect=None)
        check(ran.code != 0 and "--force" in ran.text,
              "a second build without --force was not refused with a word on --force")
        ran = ci.varn("push", tools, "tools", "--force", expect=0)
        check("pushed 'tools'" in ran.out, "the second Varn push did not say it pushed")
        self.sync_members(("tools", self.keep(tools, "tools 2")))

        self.pushes_at_once(tools)

        # A Varn push to a channel that the server has as a whole-file one is
        # in the bucket, but the CI job fails: members will not get it.
        ran = ci.varn("push", tools, "game", "--register", url, expect=None)
        check(ran.code == 1 and "whole-file" in ran.err,
              "a Varn push registered onto the whole-file channel 'game' did not fail the job")

    def push_game(self, build):
        """The CI pushes the game folder as a whole-file build."""
        write(os.path.join(self.game, "readme.txt"), "game %s\n" % build)
        ran = self.ci.qb("push", self.game, "--channel", "game", "--build", build,
                         "--server", self.server.url, expect=0)
        check("Channel 'game' now at build %s" % build in ran.out,
              "push did not say 'game' now holds %s" % build)
        self.versions["game " + build] = self.game_now = self.keep(self.game, "game-" + build)

    def sync_members(self, *installs, members=None):
        """Each member syncs, with no token of theirs refused on the way;
        each install then holds the build's bytes."""
        for member in members or (self.ann, self.bob):
            ran = member.sync(expect=0)
            refused = [l.strip() for l in ran.text.splitlines() if "refused" in l]
            check(not refused, "%s's sync met a refused token: %s" % (member.name, refused))
            for channel, built in installs:
                differs = same_tree(os.path.join(member.builds, channel), built)
                check(not differs, "%s's install: %s" % (member.name, differs))

    def pushes_at_once(self, tools):
        """Two pushes of other builds to 'tools' meet: the first stands at
        its manifest write while the second runs to its end. One build is
        then in the channel, and the push that lost says so."""
        first = self.build("tools-a", {"tool.bin": os.urandom(1_500_000), "version.txt": "a\n"})
        second = self.build("tools-b", {"tool.bin": os.urandom(1_500_000), "version.txt": "b\n"})
        held = HeldForward(self.store, lambda method, path: method == "PUT" and
                           path.endswith("/channels/tools/manifest.json"))
        pushing = None
        try:
            print("  [ci]$ quillbeck-varn push %s tools --force   (through a store that holds "
                  "its manifest write)" % first, flush=True)
            pushing = popen([self.varn, "push", first, "tools", "--force"], cwd=self.ci.home,
                            env=dict(self.ci.env, VARN_S3_ENDPOINT=held.base),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if not held.wait_until_holding(300, gone=lambda: pushing.poll() is not None):
                stop(pushing)
                raise StepFailed("the first push did not come to its manifest write: %s"
                                 % (pushing.communicate(),))
            ran = self.ci.varn("push", second, "tools", "--force", expect=0)
            winner = printed_build(ran.out)
            check("pushed 'tools'" in ran.out and winner, "the second push did not say it pushed")
            held.release()
            out, err = pushing.communicate(timeout=300)
            for line in (out + err).splitlines():
                print("      " + line)
            told = "another push to 'tools' ran at the same time - the channel now holds build "
            check(pushing.returncode != 0,
                  "both pushes to 'tools' said they pushed; the first one ended with 0:\n" + out)
            check(told + winner in err, "the push that lost was not told that the channel "
                  "holds the other's build %s:\n%s" % (winner, err))
        finally:
            if pushing:
                stop(pushing)
            held.close()
        self.tools_now = self.keep(second, "tools b")
        self.sync_members(("tools", self.tools_now))

    # ---------------------------------------------------------------- 4
    def step4(self):
        ann = self.ann
        ran = self.admin.qb("channel", "launch", "add", "game", "--label", "Game", "--exe",
                            "bin/game", "--primary", expect=0)
        check("Added launch target 'Game' on 'game'" in ran.out, "the launch target was not added")
        self.push_game("v2")
        ann.sync("--name", "game", expect=0)
        check(not same_tree(os.path.join(ann.builds, "game"), self.versions["game v2"]),
              "ann's install is not build v2")

        # The game (a copy of cat) runs as `run --wait`, so that its exit
        # code and output are ours, and repeats what comes through a pipe.
        # The test holds the pipe's write end from before the game opens it
        # until the game is to end: a test that dies closes it, and the game
        # ends with it.
        pipe = os.path.join(self.root, "game-input")
        os.mkfifo(pipe)
        feed = os.open(pipe, os.O_RDWR)
        print("  [ann]$ quillbeck run game --wait -- %s" % pipe, flush=True)
        game = popen([self.quillbeck, "run", "game", "--wait", "--", pipe], cwd=ann.home,
                     env=ann.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            said = Lines(game.stdout)
            os.write(feed, b"the game starts\n")
            running = said.wait(lambda l: l == "the game starts", 120,
                                lambda: game.poll() is not None)
            if not running:
                raise StepFailed("the game did not start:\n" + said.text)
            self.push_game("v3")
            ran = ann.sync("--name", "game", expect=3)
            check("in use" in ran.text, "the blocked sync did not say the files are in use")
            differs = same_tree(os.path.join(ann.builds, "game"), self.versions["game v2"])
            check(not differs, "the install changed while the game ran: " + str(differs))
            os.write(feed, b"the game ends\n")
            os.close(feed)
            feed = None
            game.wait(timeout=120)
            print("      " + said.whole().replace("\n", "\n      "))
            check(game.returncode == 0 and "the game ends" in said.lines,
                  "the game did not run from the install to its end (exit %s, it printed: %s)"
                  % (game.returncode, said.lines))
        finally:
            if feed is not None:
                os.close(feed)
            stop(game)
        ran = ann.sync("--name", "game", expect=0)
        differs = same_tree(os.path.join(ann.builds, "game"), self.versions["game v3"])
        check(not differs, "after the game ended the sync did not swap v3 in: " + str(differs))

    # ---------------------------------------------------------------- 5
    def step5(self):
        admin, ann = self.admin, self.ann
        ran = admin.qb("user", "disable", "ann", expect=0)
        check("User 'ann' disabled" in ran.out, "user disable did not confirm")
        ran = ann.sync(expect=2)
        check("HTTP 401" in ran.err, "a disabled member's sync was not refused with 401")
        self.bob.sync(expect=0)
        ran = admin.qb("user", "enable", "ann", expect=0)
        check("User 'ann' enabled" in ran.out, "user enable did not confirm")
        self.push_game("v4")
        self.invite(ann)
        # Every subscription she had syncs with the token her new join gave
        # her, none with the one the disable ended.
        self.sync_members(("game", self.versions["game v4"]), ("tools", self.tools_now),
                          members=(ann,))

    # ---------------------------------------------------------------- 6
    def step6(self):
        admin, carol = self.admin, self.carol
        state = os.path.join(self.root, "oidc")
        self.cleanups.append(lambda: fixture(OIDC_FIXTURE, "stop", state))
        fixture(OIDC_FIXTURE, "start", state)
        issuer = read(os.path.join(state, "issuer")).decode().strip()
        # the organisation's directory: carol is in release and engineering; its IT
        # account signs in as admin@example.com
        write(os.path.join(state, "accounts.json"),
              '{"carol": {"sub": "carol-7f3", "preferred_username": "carol", "name": "Carol",'
              ' "email": "carol@example.com", "roles": ["release"], "groups": ["engineering"]},'
              ' "it": {"sub": "it-01", "preferred_username": "admin@example.com",'
              ' "roles": ["release"]}}')
        ran = admin.qb("sso", "set", "--issuer", issuer, "--client-id",
                       read(os.path.join(state, "client_id")).decode().strip(),
                       "--client-secret", "-",
                       stdin=read(os.path.join(state, "client_secret")).decode(), expect=0)
        check("SSO configured: " + issuer in ran.out, "sso set did not confirm the issuer")
        ran = admin.qb("sso", "test", expect=0)
        check("Provider reachable" in ran.out, "sso test did not reach the provider")
        admin.qb("sso", "map", "role", "release", "publisher", expect=0)
        admin.qb("sso", "map", "group", "engineering", "eng", expect=0)

        def from_another_site(link, login):
            # A page of another site that sends the confirmation gets no
            # sign-in: the client keeps waiting.
            walked = browser_signin.confirm_from_another_site(link, "carol", 300)
            print("      the browser passed %s and ends on: %s" % (
                ", ".join(walked.pages), shown(walked.page)), flush=True)
            check(not walked.landed and "Sign-in not confirmed" in walked.page,
                  "a confirmation sent from another site was not refused: the browser ended "
                  "on %s" % (walked.landed or shown(walked.page)))
            check(login.poll() is None, "login ended after a confirmation from another site")

        # The person's own click on the server's page signs her in.
        said = self.browser_login(carol, "carol", before=from_another_site)
        check("Signed in to %s as 'carol' (publisher)" % self.address in said
              and "Groups: eng" in said,
              "login did not end with the mapped role and group:\n" + said)
        ran = carol.qb("whoami", expect=0)
        check("you are 'carol' (publisher)" in ran.out, "whoami does not name carol a publisher")
        self.sync_members(("game", self.game_now), ("tools", self.tools_now), members=(carol,))

        # The organisation's IT account is admin@...: its first sign-in makes
        # a user of its own, never the recovery account.
        said = self.browser_login(self.it, "it")
        check("as 'admin-2' (publisher)" in said,
              "the first sign-in of admin@... did not make the user admin-2:\n" + said)
        users = admin.qb("users", expect=0).out
        check(not any(l.split()[:1] == ["admin"] for l in users.splitlines()),
              "a sign-in made the recovery account 'admin':\n" + users)

    def browser_login(self, person, account, before=None):
        """`quillbeck login` of person, signed in as the provider's account
        by a click on the server's page in the browser; what login printed.
        before(link, login), when given, runs between the printed link and
        the click."""
        print("  [%s]$ quillbeck login %s --no-browser --install-root %s"
              % (person.name, self.address, person.builds), flush=True)
        login = popen([self.quillbeck, "login", self.address, "--no-browser",
                       "--install-root", person.builds], cwd=person.home, env=person.env,
                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            printed = Lines(login.stdout)
            start = self.address + "/api/sso/start?port="
            link = printed.wait(lambda l: l.strip().startswith(start), 60,
                                lambda: login.poll() is not None)
            check(link, "login printed no sign-in link:\n" + printed.text)
            print("      " + link.strip(), flush=True)
            if before:
                before(link.strip(), login)
            walked = browser_signin.sign_in(link.strip(), account, 300)
            print("      the browser passed %s and ends on: %s" % (
                ", ".join(walked.pages), shown(walked.page)), flush=True)
            check(walked.landed, "the person's click on the confirmation page did not take "
                  "the browser to the client; it ended on: " + shown(walked.page))
            try:
                login.wait(timeout=60)
            except subprocess.TimeoutExpired:
                raise StepFailed("login still waits after the browser brought it the sign-in "
                                 "(%s)" % walked.landed)
            said = printed.whole()
            print("      " + said.replace("\n", "\n      "))
            check(login.returncode == 0, "login ended with %d" % login.returncode)
            return said
        finally:
            stop(login)

    # ---------------------------------------------------------------- 7
    def step7(self):
        admin = self.admin
        before = {what: admin.qb(what, expect=0).out for what in ("users", "channels", "groups")}
        ran = admin.qb("backup", expect=0)
        words = ran.out.split()
        check(words[:2] == ["Backup", "started:"], "backup did not say it started")
        snapshot = words[2]
        # It runs on the server; `quillbeck backups` tells when it is done.
        done = wait_for("the backup %s to end" % snapshot, lambda: next(
            (l for l in admin.qb("backups", expect=0, quiet=True).out.splitlines()
             if l.startswith("Last: " + snapshot)), None), every=0.5)
        admin.qb("backups", expect=0)
        check(done.split()[2] == "ok", "the backup did not end well: " + done)

        # The old machine goes, and its backup.json with it: the new machine
        # has the bucket's address and access key, and the password manager
        # holds the backup key and the bucket's secret, given on standard
        # input one line each, in the order of their options. The backups
        # share the build bucket under "backups/", as the README says.
        port = self.server.port
        self.server.stop()
        old_machine = os.path.join(self.root, "old-machine")
        os.rename(self.server.data_dir, old_machine)
        restored = os.path.join(self.root, "restored-data")
        ran = admin.run(self.quillbeckd, "restore", snapshot, "--data-dir", restored, "--key", "-",
                        "--endpoint", self.store, "--bucket", self.bucket, "--access-key",
                        self.bucket_key, "--secret-key", "-", "--prefix", "backups/",
                        stdin=self.backup_key + "\n" + self.bucket_secret + "\n", expect=0)
        check(("restored %s -> %s" % (snapshot, restored)) in ran.out and "(verified)" in ran.out,
              "restore did not say it restored the snapshot, verified")
        check(self.backup_key not in ran.text and self.bucket_secret not in ran.text,
              "restore printed a secret it read from standard input")

        # The restored folder is served at the old address.
        self.server = Server(self, restored)
        self.server.start(port)
        # and it backs up again: `quillbeck backups` shows the new snapshot
        # made well, beside the one it was restored from.
        ran = admin.qb("backup", expect=0)
        again = ran.out.split()[2]
        done = wait_for("the restored server's backup %s to end" % again, lambda: next(
            (l for l in admin.qb("backups", expect=0, quiet=True).out.splitlines()
             if l.startswith("Last: " + again)), None), every=0.5)
        listed = admin.qb("backups", expect=0).out
        check(done.split()[2] == "ok", "the restored server's backup did not end well: " + done)
        check(("  " + again) in listed.splitlines() or any(
            l.startswith("  " + again + " ") for l in listed.splitlines()),
            "quillbeck backups does not list the restored server's snapshot " + again)
        for what, text in before.items():
            check(admin.qb(what, expect=0).out == text,
                  "the restored server lists other %s than before" % what)
        ran = self.ci.qb("whoami", "--server", self.server.url, expect=0)
        check("you are 'ci' (publisher)" in ran.out, "the CI's token is not served")
        members = [self.bob]
        if self.passed.get(5):
            members.append(self.ann)
        if self.passed.get(6):
            members.append(self.carol)
        self.sync_members(("game", self.game_now), ("tools", self.tools_now), members=members)
        self.push_game("v5")
        self.sync_members(("game", self.game_now), members=members)

    # ---------------------------------------------------------------- 8
    def step8(self):
        admin, url = self.admin, self.address
        dana = Person(self, "dana")
        # The admin invites the free name dana for a new person; before she
        # joins, another dana is made, an admin of the IT team.
        ran = admin.qb("invite", "create", "dana", "--new-user", "--groups", "eng", expect=0)
        check("Invite for a new user 'dana'" in ran.out,
              "invite create did not say it is for a new user:\n" + ran.out)
        code = line_after(ran.out, "shown only once")
        admin.qb("user", "create", "dana", "--role", "admin", expect=0)
        ran = dana.qb("join", url, code, "--install-root", dana.builds, expect=2)
        check("ask for an invite under another name" in ran.err,
              "the refused join does not say to ask under another name:\n" + ran.err)
        listed = admin.qb("invites", expect=0).out
        check(any(" dana  new user " in l and "NAME TAKEN" in l for l in listed.splitlines()),
              "invites does not show the invite's name as taken:\n" + listed)
        # Asked again for dana, the admin is told the name is the admin's
        # account, and a new-user invite for it is refused.
        ran = admin.qb("invite", "create", "dana", expect=0)
        check("Invite for the existing user 'dana' (admin)" in ran.out,
              "invite create did not say the name is an existing admin:\n" + ran.out)
        for line in admin.qb("invites", expect=0).out.splitlines():
            if " dana  existing user (admin)" in line:
                admin.qb("invite", "revoke", line.split()[0], expect=0)
        ran = admin.qb("invite", "create", "dana", "--new-user", expect=2)
        check("'dana' is the name of an existing user (admin)" in ran.err,
              "a new-user invite for a taken name was not refused naming the admin:\n" + ran.err)
        # She follows the advice: an invite under another name, asked for
        # without an account, approved by the admin; its join line makes her
        # a member, and the admin dana stays as she was.
        dana.qb("request-access", url, "--name", "dana.k", "--email", "dana@example.com",
                expect=0)
        request = next((l.split()[0] for l in admin.qb("requests", expect=0).out.splitlines()
                        if " dana.k " in l), None)
        check(request, "requests does not list dana.k's request")
        ran = admin.qb("request", "approve", request, "--groups", "eng", expect=0)
        line = next((l.split("or in a terminal:", 1)[1].strip() for l in ran.out.splitlines()
                     if "or in a terminal:" in l), None)
        check(line, "request approve printed no join line:\n" + ran.out)
        words = [dana.builds if w == "<path>" else w for w in shlex.split(line)]
        ran = dana.qb(*words[1:], expect=0)
        # The join line names the server as the admin reaches it: through
        # nginx.
        joined = "Joined %s as 'dana.k' (member)" % words[2]
        check(joined in ran.out and "Groups: eng" in ran.out,
              "the approved invite did not make dana.k a member in eng:\n" + ran.out)
        check("you are 'dana.k' (member)" in dana.qb("whoami", expect=0).out,
              "whoami does not name dana.k a member")
        users = admin.qb("users", expect=0).out
        check(any(l.startswith("dana (admin)") for l in users.splitlines()),
              "the admin dana is not an admin any more:\n" + users)

    STEPS = [
        (1, "the admin starts the server and sets it up", "step1", True),
        (2, "eight members join at once through nginx and sync", "step2", True),
        (3, "the CI publishes whole-file and Varn builds; two pushes meet", "step3", True),
        (4, "a running program holds the next build until it ends", "step4", False),
        (5, "a member disabled, enabled and invited again syncs all she had", "step5", False),
        (6, "a person signs in through the organisation's provider in a browser", "step6", False),
        (7, "backup, restore, and a server on the restored folder", "step7", False),
        (8, "an invite whose name was taken, and the one asked for under another name", "step8",
         False),
    ]

    def walk(self):
        results = []
        for number, title, method, needed in self.STEPS:
            print("\n=== step %d: %s" % (number, title), flush=True)
            try:
                getattr(self, method)()
                self.passed[number] = True
                results.append((number, "passed"))
            except (StepFailed, browser_signin.DriverFailed) as why:
                results.append((number, "FAILED: %s" % why))
            except Exception:  # a fault of the scenario itself, named as such
                results.append((number, "FAILED (the scenario broke):\n" + traceback.format_exc()))
            print("=== step %d %s" % (number, results[-1][1].split(":")[0].split(" ")[0].lower()),
                  flush=True)
            if needed and not self.passed.get(number):
                print("the later steps need step %d: stopping here" % number)
                break
        print("\nThe day:")
        for number, result in results:
            print("  step %d: %s" % (number, result))
        if any(r.startswith("FAILED") for _, r in results) or len(results) < len(self.STEPS):
            return 1
        return 0

    def close(self):
        for cleanup in reversed(self.cleanups):
            try:
                cleanup()
            except Exception:
                traceback.print_exc()
        shutil.rmtree(self.root, ignore_errors=True)


def fixture(script, verb, state):
    """Starts or stops a server of the suite's fixtures; one started here
    lives no longer than this scenario."""
    subprocess.run([sys.executable, script, verb, state], check=verb == "start")


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    for program in argv[1:]:
        if not os.path.isfile(program) or not os.access(program, os.X_OK):
            sys.exit("first_day.py: %s is not a program that can be run" % program)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # CTest's timeout: clean up
    day = Day(*(os.path.abspath(a) for a in argv[1:]))
    try:
        day.open_store()
        return day.walk()
    finally:
        day.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
