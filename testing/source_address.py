"""A machine of their own for the people of a test written in Python: the
programs a person runs connect to loopback from an address of that person's
(127.0.0.x and the rest of 127/8 are all loopback on Linux), so that a
server, or nginx in front of one, sees each person at an address of their
own, as it sees people at their own machines.

    env.update(source_address.env_at("127.0.1.7"))

The programs get the suite's small preloaded library
(testing/src/source_address.c), found through QB_SOURCE_ADDRESS_LIB (set for
every test by CTest), else in the build folder next to the given program's.
"""
import os


def library(program=None):
    """The preloaded library's file; program, a program of the build, finds
    it when the test runs outside CTest. Raises FileNotFoundError when it
    is not built."""
    candidates = [os.environ.get("QB_SOURCE_ADDRESS_LIB")]
    binary = os.environ.get("QB_BINARY_DIR")
    if binary:
        candidates.append(os.path.join(binary, "testing", "qbtest-source-address.so"))
    if program:
        # <build>/<module>/<program>
        build = os.path.dirname(os.path.dirname(os.path.abspath(program)))
        candidates.append(os.path.join(build, "testing", "qbtest-source-address.so"))
    for path in candidates:
        if path and os.path.isfile(path):
            return path
    raise FileNotFoundError("the source-address library is not built (looked at %s)"
                            % ", ".join(p for p in candidates if p))


def env_at(address, program=None, base=None):
    """The environment variables that make a program connect from address;
    base is the environment they go into (os.environ unless given), whose
    own preloads and sanitizer options are kept."""
    base = os.environ if base is None else base
    preload = " ".join(p for p in (library(program), base.get("LD_PRELOAD", "")) if p)
    # A sanitizer build wants its runtime first among the preloads.
    asan = ":".join(o for o in (base.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0") if o)
    return {"LD_PRELOAD": preload, "QB_SOURCE_ADDRESS": address, "ASAN_OPTIONS": asan}
