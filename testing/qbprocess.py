"""Processes and sockets for the tests written in Python.

Every process a test starts dies with it: children started through
`popen` are killed by the kernel when the test ends in any way, and servers
that must outlive the script that starts them (a CTest fixture, the docker
stand-in's containers) run under a keeper that ends them when the program
they serve has gone.

    qbprocess.py keep <owner pid> <program> [arguments...]

runs the keeper itself: it starts the program and waits; when the owner
ends it ends the program, and when the program ends it ends with its exit
code. A SIGTERM to the keeper is passed on to the program.
"""
import ctypes
import os
import select
import signal
import socket
import subprocess
import sys
import time

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    """A preexec_fn for subprocess: the child is killed when this process
    ends (and ends at once when it already has)."""
    parent = os.getpid()

    def setup():
        _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(127)
    return setup


def popen(args, **kwargs):
    """subprocess.Popen for a child that dies with this process."""
    return subprocess.Popen(args, preexec_fn=die_with_parent(), **kwargs)


def stop(process, seconds=5):
    """Ends a child: SIGTERM, then SIGKILL when it is still there after the
    given time; reaps it."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def start_kept(args, owner, **kwargs):
    """Starts a server in a process group of its own (the keeper's pid leads
    it) that lives until it is stopped or the process `owner` ends. Returns
    the keeper's Popen; the keeper ends when the server does."""
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), "keep", str(owner)] +
                            list(args), start_new_session=True, **kwargs)


def free_port():
    """A loopback port nothing listens on (picked by the system, then
    released: a server started on it may still lose it to another)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listens(group, port):
    """Whether a process of the process group (a kept server's keeper leads
    one) holds a socket listening on the TCP port. A server started on a port
    picked beforehand can lose it to another program, and a connection may
    then reach that program instead."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 9 and fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add("socket:[%s]" % fields[9])
    if not inodes:
        return False
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.getpgid(int(name)) != group and int(name) != group:
                continue
            fd_dir = "/proc/%s/fd" % name
            for fd in os.listdir(fd_dir):
                if os.readlink(os.path.join(fd_dir, fd)) in inodes:
                    return True
        except OSError:
            continue
    return False


def start_xvfb(screen="1280x800x24"):
    """Starts Xvfb on a display number of its own choosing. Returns the
    process and the display name (":<n>"), or (None, None) when it did not
    start."""
    read_fd, write_fd = os.pipe()
    xvfb = popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", screen, "-nolisten", "tcp"],
                 pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_fd, 16)
        if not chunk:
            os.close(read_fd)
            stop(xvfb)
            return None, None
        number += chunk
    os.close(read_fd)
    return xvfb, ":" + number.decode().strip()


def _keep(owner, args):
    child = popen(args)
    signal.signal(signal.SIGTERM, lambda *_: child.poll() is None and child.terminate())
    try:
        # An owner of 1 is the init process that adopted the starter's
        # children: the starter had already gone.
        watch = os.pidfd_open(owner) if owner > 1 else None
    except OSError:  # the owner has already gone
        watch = None
    while child.poll() is None:
        if watch is None:
            stop(child)
            break
        try:
            ready, _, _ = select.select([watch], [], [], 0.5)
        except InterruptedError:
            continue
        if ready:
            watch = None
    return child.returncode if child.returncode >= 0 else 128 - child.returncode


if __name__ == "__main__":
    if len(sys.argv) < 4 or sys.argv[1] != "keep":
        sys.exit(__doc__)
    sys.exit(_keep(int(sys.argv[2]), sys.argv[3:]))
