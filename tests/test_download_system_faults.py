"""System calls of a download that fail in ways other than a broken disk:
interrupted (EINTR), refusing a flush that this file cannot have, refusing
to reserve room, or claiming a change of owner or mode that did not happen.
strace injects each fault into every call of one kind in turn, in the
download process of tests/support/syscall_sweep.py (see
tests/test_faults_syscalls.py for how it is driven).  An interrupted call
is made again and a refused flush counts as done, so the download still
saves the whole body; a call that says the room is not there fails the
download with the target as it was; a target whose owner or mode the
temporary file did not get keeps them, the body being copied into it."""

import os
import sys

import pytest

import syscall_sweep
from test_faults_syscalls import CALL, MARKER, STRACE, Child, work  # noqa: F401 (work: fixture)

from conftest import IN_SUBPROCESS
from leak_hunt import in_a_child

pytestmark = [
    IN_SUBPROCESS, in_a_child,
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="strace is Linux's"),
    pytest.mark.skipif(STRACE is None, reason="no strace here (tools/test.sh installs it)"),
]

RETRIED = ("open", "openat", "read", "write", "fsync", "fdatasync", "fallocate", "ftruncate")
FLUSHES = ("fsync", "fdatasync")

# kind of target, system calls, the fault strace injects, the outcome each
# run must have: "saved" (the whole body in place), "logged" (None returned,
# the failure logged, the target as it was), "either" (one of the two)
CASES = {
    "interrupted-new-directory": ("new-directory", RETRIED, "error=EINTR", "saved"),
    "interrupted-hard-linked": ("hard-linked", RETRIED, "error=EINTR", "saved"),
    "interrupted-another-owner": ("another-owner", RETRIED, "error=EINTR", "saved"),
    # Linux releases the descriptor of an interrupted close; whether its
    # data was written is then unknown, and the download may say so.
    "interrupted-close": ("hard-linked", ("close",), "error=EINTR", "either"),
    "flush-refused-EINVAL": ("new-directory", FLUSHES, "error=EINVAL", "saved"),
    "flush-refused-EROFS": ("hard-linked", FLUSHES, "error=EROFS", "saved"),
    "flush-refused-EOPNOTSUPP": ("hard-linked", FLUSHES, "error=EOPNOTSUPP", "saved"),
    # the directory's entries cannot be flushed from here (as for mode 0300)
    "directory-not-opened-EPERM": ("new-directory", ("open", "openat"), "error=EPERM", "either"),
    "no-room-EFBIG": ("hard-linked", ("fallocate",), "error=EFBIG", "logged"),
    "no-room-reserving-EOPNOTSUPP": ("hard-linked", ("fallocate",), "error=EOPNOTSUPP", "saved"),
    # a file system that ignores a change of owner or mode (and says it
    # made it): the target keeps its own
    "owner-not-given": ("another-owner", ("chown", "fchownat"), "retval=0", "saved"),
    "mode-not-given": ("another-owner", ("chmod", "fchmodat"), "retval=0", "saved"),
}


def count_calls(child, kind, syscalls, trace_file):
    """The calls of each of `syscalls` that the download makes."""
    report = child.download(kind, ["-o", str(trace_file),
                                   "-e", "trace=" + ",".join(syscalls + (MARKER,))])
    assert report["result"] == "saved", report
    counts = {}
    with open(str(trace_file)) as f:
        for line in f:
            m = CALL.match(line)
            if m and m.group(1) == MARKER:
                return counts
            if m:
                counts[m.group(1)] = counts.get(m.group(1), 0) + 1
    raise AssertionError("no marker call in the trace")


def problems(report, outcome):
    old = "absent" if report["kind"] == "new-directory" else "old"
    saved = (report["result"] == "saved" and report["value"] == {"saved_to": report["target"]}
             and report["body"] == "new")
    logged = (report["result"] == "none" and report["body"] == old
              and (report["logged"] or "").startswith("Cannot write to file %s: "
                                                      % report["target"]))
    found = []
    if not {"saved": saved, "logged": logged, "either": saved or logged}[outcome]:
        found.append("%s: result %s, body %s, logged %r" % (
            report["error"] or "", report["result"], report["body"], report["logged"]))
    if report["leftovers"]:
        found.append("left beside the target: %s" % report["leftovers"])
    if not report["same_file"]:
        found.append("the target is no longer the same file (its links, owner or mode)")
    return found


@pytest.fixture(scope="module")
def child(work):
    if os.geteuid() != 0:
        pytest.skip("the target of another owner needs root")
    made = Child(work)
    yield made
    made.close()


@pytest.mark.parametrize("case", sorted(CASES))
def test_each_call_with_the_fault(child, work, case):
    kind, syscalls, fault, outcome = CASES[case]
    counts = count_calls(child, kind, syscalls, work / ("trace-%s.txt" % case))
    assert sum(counts.values()) > 0, "the download makes none of %s" % (syscalls,)

    found = []
    for syscall in syscalls:
        for n in range(1, counts.get(syscall, 0) + 1):
            report = child.download(kind, ["-o", "/dev/null", "-e", "trace=" + syscall,
                                           "-e", "inject=%s:%s:when=%d" % (syscall, fault, n)])
            found += ["%s call %d of %d: %s" % (syscall, n, counts[syscall], p)
                      for p in problems(report, outcome)]

    assert found == [], "\n".join(found)
