"""The download end of the system-call sweep (tests/test_faults_syscalls.py),
in a process of its own that strace attaches to:

    python tests/support/syscall_sweep.py WORKDIR

For each line {"kind": ...} on its input it puts the files of that kind of
target in place under WORKDIR/<kind>, prints "armed", stops itself
(SIGSTOP) so that strace can attach while nothing runs, and once continued
downloads with `_get_stream` from an in-process `requests` (no sockets),
makes the marker call getppid(), and prints one line of JSON saying what
the download gave and left.  Everything is imported and made before the
first stop, so the system calls after it are the download's own.
"""

import json
import logging
import os
import shutil
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
for extra in (HERE, os.path.join(ROOT, "standins")):
    if extra not in sys.path:
        sys.path.insert(0, extra)

import corvanecore.vantro as vantro  # noqa: E402

from fault_standins import (OLD, TEMPORARY_NAME, Answer, LastRecord, StandInRequests,  # noqa: E402
                            content)

# Chunks larger than the file buffer: each is its own write.
CHUNKS = [b"a" * 70000, b"b" * 70000, b"c" * 1234]
NEW = b"".join(CHUNKS)
KINDS = ("new", "new-directory", "existing", "hard-linked", "symlinked")
# Made on request only (tests/test_download_system_faults.py): a target of
# another owner and group, with a mode of its own.
OTHER_OWNER = (65534, 65534, 0o640)


def put_in_place(kind, directory):
    """The files of a `kind` of target; returns (target, file written)."""
    shutil.rmtree(directory, ignore_errors=True)
    target = os.path.join(directory, "out.bin")
    if kind == "new-directory":
        return target, target
    os.mkdir(directory)
    if kind in ("existing", "hard-linked", "another-owner"):
        with open(target, "wb") as f:
            f.write(OLD)
    if kind == "another-owner":
        os.chown(target, OTHER_OWNER[0], OTHER_OWNER[1])
        os.chmod(target, OTHER_OWNER[2])
    if kind == "hard-linked":
        os.link(target, os.path.join(directory, "link.bin"))
    if kind == "symlinked":
        real = os.path.join(directory, "real.bin")
        with open(real, "wb") as f:
            f.write(OLD)
        os.symlink("real.bin", target)
        return target, real
    return target, target


def report(kind, directory, target, written, before, value, error, logged):
    names = sorted(os.listdir(directory)) if os.path.isdir(directory) else []
    leftovers = [(n, os.path.getsize(os.path.join(directory, n))) for n in names
                 if TEMPORARY_NAME.match(n)]
    body = content(written)
    state = {"kind": kind, "target": target,
             "result": ("raised" if error is not None else
                        "none" if value is None else "saved"),
             "value": value, "error": None if error is None else repr(error),
             "logged": None if logged.last is None else logged.last.getMessage(),
             "body": ("absent" if body is None else "old" if body == OLD else
                      "new" if body == NEW else "other (%d bytes)" % len(body)),
             "names": [n for n in names if not TEMPORARY_NAME.match(n)],
             "leftovers": leftovers, "same_file": True}
    if kind == "hard-linked":
        link = os.path.join(directory, "link.bin")
        state["same_file"] = (os.path.exists(target) and os.stat(target).st_ino == before
                              and content(link) == body)
    if kind == "another-owner":
        status = os.stat(target)
        state["same_file"] = (status.st_uid, status.st_gid,
                              status.st_mode & 0o7777) == OTHER_OWNER
    if kind == "symlinked":
        state["same_file"] = os.path.islink(target) and os.readlink(target) == "real.bin"
    return state


def main():
    work = sys.argv[1]
    logged = LastRecord()
    logging.getLogger().addHandler(logged)
    fake = StandInRequests()
    vantro.requests = fake
    client = vantro.VantroClient("http://model-server:54321")
    for line in sys.stdin:
        kind = json.loads(line)["kind"]
        directory = os.path.join(work, kind)
        target, written = put_in_place(kind, directory)
        before = os.stat(written).st_ino if os.path.exists(written) else None
        fake.next = iter([Answer(200, chunks=CHUNKS,
                                 headers={"Content-Length": str(len(NEW))})]).__next__
        logged.last = None
        value = error = None
        sys.stdout.write("armed\n")
        sys.stdout.flush()
        os.kill(os.getpid(), signal.SIGSTOP)
        try:
            value = client._get_stream("3/Frames/iris/export", None, target)
        except BaseException as e:
            error = e
        os.getppid()  # the marker: the download is over
        state = report(kind, directory, target, written, before, value, error, logged)
        sys.stdout.write(json.dumps(state) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
