#!/usr/bin/env python3
"""Kills a test program in the middle of its run and checks that nothing it
started is left running.

    orphans_check.py <name>[:<argument>] <program> [arguments...]

Starts the program, waits until a process named <name> (a server, a
display, a client: the program file, or the script its interpreter runs),
with <argument> among its arguments when one is given, runs among its
descendants, kills the
program with SIGKILL and waits until every process it left has ended. This
script makes itself the children's subreaper, so whatever the program
started, in whatever session, comes back to it when the program dies.
Exit code 0 when nothing remains; 1 with the survivors listed otherwise
(they are then ended).
"""
import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
# Bounds for a program that never starts its server, and for survivors: far
# beyond what a loaded machine needs, since both end as soon as the state is
# reached.
START_SECONDS = 240
END_SECONDS = 60


def processes():
    """pid -> (parent pid, state, command line) of every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        table[int(entry)] = (int(fields[1]), fields[0], cmdline)
    return table


def descendants(root, table):
    found, frontier = set(), {root}
    while frontier:
        frontier = {pid for pid, (ppid, _, _) in table.items() if ppid in frontier} - found
        found |= frontier
    return found


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    name, _, argument = sys.argv[1].partition(":")
    argv = sys.argv[2:]
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("cannot become a subreaper")
    program = subprocess.Popen(argv, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + START_SECONDS
    seen = None
    while seen is None:
        if program.poll() is not None:
            print("FAIL: the program ended (%s) before %s ran" % (program.returncode, name))
            return 1
        if time.monotonic() > deadline:
            program.kill()
            print("FAIL: no %s among the program's processes" % name)
            return 1
        table = processes()
        # Below this script: the program's processes, and those whose
        # starter has ended (they come back to this script).
        for pid in descendants(os.getpid(), table) - {program.pid}:
            words = table[pid][2]
            if name in [os.path.basename(word) for word in words[:2]] and \
                    (not argument or argument in words) and table[pid][1] != "Z":
                seen = (pid, " ".join(table[pid][2]))
                break
        else:
            time.sleep(0.05)
    left = descendants(os.getpid(), processes()) - {program.pid}
    program.kill()
    program.wait()
    print("killed the program with %d other processes below this script, %s among them: %s" %
          (len(left), name, seen[1]))

    deadline = time.monotonic() + END_SECONDS
    while True:
        reap()
        me = os.getpid()
        survivors = {pid: info for pid, info in processes().items()
                     if info[0] == me and info[1] != "Z"}
        if not survivors:
            print("nothing is left")
            return 0
        if time.monotonic() > deadline:
            for pid, (_, _, cmdline) in survivors.items():
                print("FAIL: left running: %d %s" % (pid, " ".join(cmdline)))
                try:
                    os.killpg(pid, signal.SIGKILL)
                except OSError:
                    pass
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            reap()
            return 1
        time.sleep(0.05)


sys.exit(main())
