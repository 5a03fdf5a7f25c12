"""scripts/run.sh builds the server alone, not the ~700 targets of the tree,
and then runs it with the arguments it was given.

The build tool is a stand-in on PATH that records how it is called: a real
build of the server from nothing takes many minutes. For a build it puts
the real quillbeckd of this build tree where run.sh expects the program, so
that run.sh goes on to run it."""
import os
import stat
import subprocess
import sys
import tempfile
import unittest

PROGRAM = sys.argv.pop(1)
SOURCE = os.environ.get("QB_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))

STAND_IN = """#!/bin/sh
printf '%s\\n' "$*" >> "{log}"
if [ "$1" = "--build" ]; then
  mkdir -p "$2/server" && ln -sf "{program}" "$2/server/quillbeckd"
fi
"""


class RunScript(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory(prefix="qb-run-script")
        self.addCleanup(self.temp.cleanup)
        tools = os.path.join(self.temp.name, "tools")
        os.mkdir(tools)
        self.log = os.path.join(self.temp.name, "cmake.log")
        cmake = os.path.join(tools, "cmake")
        with open(cmake, "w") as f:
            f.write(STAND_IN.format(log=self.log, program=PROGRAM))
        os.chmod(cmake, stat.S_IRWXU)
        self.build = os.path.join(self.temp.name, "build")
        self.env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"],
                        QB_BUILD_DIR=self.build)

    def run_script(self, *args):
        return subprocess.run([os.path.join(SOURCE, "scripts", "run.sh"), *args],
                              env=self.env, capture_output=True, text=True, timeout=600)

    def calls(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def test_builds_the_server_alone_then_runs_it(self):
        r = self.run_script("--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        builds = [line for line in self.calls() if line.startswith("--build")]
        self.assertEqual(builds, [f"--build {self.build} --target quillbeckd"])
        configures = [line for line in self.calls() if not line.startswith("--build")]
        self.assertEqual(len(configures), 1)
        self.assertIn(f"-S . -B {self.build} -G Ninja", configures[0])
        self.assertIn(f"quillbeckd binary: {self.build}/server/quillbeckd (use it", r.stdout)
        self.assertIn("Usage: quillbeckd [--port <port>]", r.stdout)

    def test_the_servers_own_refusal_of_a_bad_argument(self):
        r = self.run_script("--port", "eighty")
        self.assertEqual(r.returncode, 1)
        self.assertIn("--port must be a whole number from 0 to 65535 (got 'eighty')", r.stderr)
        self.assertNotIn("Traceback", r.stderr)


if __name__ == "__main__":
    unittest.main()
