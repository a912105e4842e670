"""System-call failures in a download: strace's fault injection fails each
file-system call of `_get_stream` in turn (EIO and ENOSPC, and EDQUOT and
EACCES where a call can give them), for a new target, one in a missing
directory, an existing one, a hard-linked one and a symlinked one.

The download runs in a child (tests/support/syscall_sweep.py) that imports
and prepares everything, then stops itself; strace attaches to it only then,
so the calls it counts and fails are the download's.  A first traced run
counts each call up to the child's marker; each later run fails the Nth call
of one kind (`-e inject=SYSCALL:error=E:when=N`) for every N up to that
count.  After each run the download has either returned its path with the
whole new body in place, or returned None and logged "Cannot write to file
<path>: ...", with the target as it was; it has raised nothing, the target
is still the same file (its hard link, its symlink), and nothing is left
beside it.  Two failures may leave the new body at the target while the
download reports failure, as the README says: a call after the temporary
file was renamed over the target (the flush of the directory: the body is at
the target's name, not known to last), and a call of the copy into a
hard-linked target."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import IN_SUBPROCESS, STANDINS
from leak_hunt import in_a_child

import syscall_sweep

STRACE = shutil.which("strace") or ("/usr/bin/strace" if os.path.exists("/usr/bin/strace")
                                    else None)

pytestmark = [
    IN_SUBPROCESS, in_a_child,
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="strace is Linux's"),
    pytest.mark.skipif(STRACE is None, reason="no strace here (tools/test.sh installs it)"),
]

# The file-system calls of a download, by their x86_64 and generic names;
# a call the download does not make counts 0 and is not failed; unlink is
# the removal of the temporary file after a copy.
SYSCALLS = ("open", "openat", "stat", "lstat", "fstat", "newfstatat", "statx", "read", "write",
            "lseek", "fchmod", "chmod", "fchmodat", "access", "faccessat", "faccessat2",
            "rename", "renameat", "renameat2", "close", "mkdir", "mkdirat", "fsync",
            "fdatasync", "fallocate", "ftruncate", "readlink", "readlinkat", "getcwd", "unlink",
            "unlinkat")
MARKER = "getppid"
# Beyond EIO and ENOSPC, which any of them may give here as a stand-in for
# a failing disk:
EDQUOT_CALLS = {"open", "openat", "write", "close", "mkdir", "mkdirat", "fsync", "fdatasync",
                "fallocate", "ftruncate", "rename", "renameat", "renameat2"}
EACCES_CALLS = {"open", "openat", "stat", "lstat", "newfstatat", "statx", "access",
                "faccessat", "faccessat2", "rename", "renameat", "renameat2", "mkdir",
                "mkdirat", "chmod", "fchmodat", "readlink", "readlinkat", "getcwd"}
# The calls of the copy into a hard-linked target, and its flush: a local
# failure there may leave the target changed, and the download says so
# (README).
COPY_CALLS = {"read", "write", "ftruncate", "close", "fdatasync"}
RENAMES = {"rename", "renameat", "renameat2"}

CALL = re.compile(r"^([a-z0-9_]+)\(")


def errnos(syscall):
    names = ["EIO", "ENOSPC"]
    if syscall in EDQUOT_CALLS:
        names.append("EDQUOT")
    if syscall in EACCES_CALLS:
        names.append("EACCES")
    return names


def _state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


class Child:
    """The download process, run once per kind of target and driven one
    download at a time."""

    def __init__(self, work):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([STANDINS] + [p for p in sys.path if p])
        self.proc = subprocess.Popen([sys.executable, syscall_sweep.__file__, str(work)],
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     universal_newlines=True)

    def download(self, kind, strace_args):
        """One download with strace (given these arguments) attached for
        its length; returns the child's report."""
        self.proc.stdin.write(json.dumps({"kind": kind}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line == "armed\n", "the download process ended: %r" % line
        deadline = time.monotonic() + 30
        while _state(self.proc.pid) != "T":
            assert time.monotonic() < deadline, "the download process did not stop"
            time.sleep(0.0005)
        tracer = subprocess.Popen([STRACE, "-p", str(self.proc.pid)] + strace_args,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  universal_newlines=True)
        try:
            attached = tracer.stderr.readline()
            assert "attached" in attached, "strace did not attach: %r %s" % (
                attached, tracer.stderr.read() if tracer.poll() is not None else "")
            os.kill(self.proc.pid, signal.SIGCONT)
            line = self.proc.stdout.readline()
        finally:
            tracer.terminate()
            tracer.wait(30)
            tracer.stderr.close()
        assert line, "the download process ended (status %r)" % self.proc.wait(30)
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)
        self.proc.stdout.close()


def count_calls(child, kind, trace_file):
    """The calls of each kind that the download makes before the marker,
    and of each kind how many come before its first rename (all of them
    when it renames nothing)."""
    report = child.download(kind, ["-o", str(trace_file),
                                   "-e", "trace=" + ",".join(SYSCALLS + (MARKER,))])
    assert report["result"] == "saved", report
    counts, before_rename = {}, None
    with open(str(trace_file)) as f:
        for line in f:
            m = CALL.match(line)
            if not m:
                continue
            if m.group(1) == MARKER:
                return counts, (counts if before_rename is None else before_rename)
            if m.group(1) in RENAMES and before_rename is None:
                before_rename = dict(counts)
            counts[m.group(1)] = counts.get(m.group(1), 0) + 1
    raise AssertionError("no marker call in the trace")


def judge(report, syscall, after_rename):
    """The problems with what one download gave and left; `after_rename`:
    the failed call came after the temporary file was renamed over the
    target."""
    kind = report["kind"]
    problems = []
    old = "absent" if kind in ("new", "new-directory") else "old"
    if report["result"] == "raised":
        problems.append("raised %s" % report["error"])
        if report["body"] not in (old, "new"):
            problems.append("raised with %s in the target" % report["body"])
    elif report["result"] == "saved":
        if report["value"] != {"saved_to": report["target"]} or report["body"] != "new":
            problems.append("returned %r with %s in the target" % (report["value"],
                                                                   report["body"]))
    else:
        if not (report["logged"] or "").startswith("Cannot write to file %s: "
                                                   % report["target"]):
            problems.append("returned None and logged %r" % report["logged"])
        copied = kind == "hard-linked" and syscall in COPY_CALLS
        # A failure after the rename (the flush of the directory): the new
        # body is at the target's name, but not known to last, and the
        # download says so.
        renamed = after_rename and report["body"] == "new"
        if report["body"] != old and not (copied or renamed):
            problems.append("returned None with %s in the target" % report["body"])
    expected = {"new": [], "new-directory": [], "existing": ["out.bin"],
                "hard-linked": ["link.bin", "out.bin"],
                "symlinked": ["out.bin", "real.bin"]}[kind]
    names = [n for n in report["names"] if not (n == "out.bin" and old == "absent")]
    if names != expected:
        problems.append("left %s in the directory" % report["names"])
    if not report["same_file"]:
        problems.append("the target is no longer the same file")
    for name, size in report["leftovers"]:
        # The copy into a hard-linked target is complete before the
        # temporary file is removed: when the system refuses that removal
        # the download has still succeeded, and nothing else can remove it.
        if not (kind == "hard-linked" and syscall in ("unlink", "unlinkat")
                and report["result"] == "saved" and size == len(syscall_sweep.NEW)):
            problems.append("left beside the target: %s (%d bytes)" % (name, size))
    return problems


def replaces_the_symlink(report, syscall):
    """A symlinked target replaced by a file of its own, the file it
    pointed to left as it was: os.path.realpath takes a symlink whose lstat
    (or, from 3.13, readlink) fails for a file, and the download must not
    rename its temporary file over the link that it gives back."""
    return (report["kind"] == "symlinked" and not report["same_file"]
            and syscall in ("newfstatat", "lstat", "statx", "readlink", "readlinkat"))


_swept = {}


def swept(kind, work):
    """Sweeps one kind of target, once per session: (points, runs, counts,
    problems, problems of a replaced symlink (replaces_the_symlink),
    seconds)."""
    if kind in _swept:
        return _swept[kind]
    start = time.monotonic()
    child = Child(work)
    try:
        counts, before_rename = count_calls(child, kind, work / "trace.txt")
        points = runs = 0
        problems, pending = [], []
        for syscall in SYSCALLS:
            for n in range(1, counts.get(syscall, 0) + 1):
                points += 1
                for errno in errnos(syscall):
                    runs += 1
                    injection = "inject=%s:error=%s:when=%d" % (syscall, errno, n)
                    report = child.download(kind, ["-o", "/dev/null", "-e",
                                                   "trace=" + syscall, "-e", injection])
                    what = "%s call %d of %d failing with %s" % (syscall, n, counts[syscall],
                                                                 errno)
                    late = n > before_rename.get(syscall, 0)
                    found = ["%s: %s" % (what, p) for p in judge(report, syscall, late)]
                    if replaces_the_symlink(report, syscall):
                        pending += found
                    else:
                        problems += found
    finally:
        child.close()
    _swept[kind] = (points, runs, counts, problems, pending, time.monotonic() - start)
    return _swept[kind]


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    """The sweep's directory; skips unless strace may attach to a child
    here (ptrace can be refused: a container without CAP_SYS_PTRACE, Yama)."""
    sleeper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(30)"])
    try:
        probe = subprocess.run(["timeout", "-s", "INT", "1", STRACE, "-p", str(sleeper.pid),
                                "-e", "trace=none", "-o", os.devnull],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               universal_newlines=True, timeout=30)
    finally:
        sleeper.kill()
        sleeper.wait()
    if "attached" not in probe.stderr:
        pytest.skip("strace cannot attach to a process here: %s" % probe.stderr.strip())
    return tmp_path_factory.mktemp("syscall-sweep")


@pytest.mark.parametrize("kind", syscall_sweep.KINDS)
def test_each_failed_file_system_call_is_reported(kind, work):
    points, runs, counts, problems, pending, seconds = swept(kind, work)

    assert problems == []
    assert points > 10, counts


def test_a_failed_lstat_or_readlink_keeps_the_symlink(work):
    assert swept("symlinked", work)[4] == []
