"""Streamed download, the target stays the same file: a hard-linked
target updates every link, another user's file keeps its owner, group and
mode, and a file that the process may write but not replace (another
user's, or one in a directory it may not write) gets the body written into
it; a FIFO, a device, a socket and a target beside which no temporary file
can be made are written in place, where a device or a socket may refuse
the body."""

import os
import shutil
import stat
import tempfile
import threading

import pytest

from conftest import IN_SUBPROCESS, run_isolated
from downloads import BODY, OLD, TEMPORARY_NAME, StreamResponse, cannot_write, listing, rebind_os
from downloads import client, errors, files  # noqa: F401 (fixtures)
from leak_hunt import in_a_child


# ---------------------------------------------------------------------------
# The target stays the same file


NOBODY = 65534
needs_root = pytest.mark.skipif(
    not hasattr(os, "geteuid") or os.geteuid() != 0,
    reason="making files of another user needs root; this environment runs unprivileged")


def test_hard_linked_target_updates_every_link(client, tmp_path):
    target = tmp_path / "out.bin"
    target.write_bytes(OLD)
    other = tmp_path / "other.bin"
    os.link(str(target), str(other))
    inode = target.stat().st_ino

    assert client._get_stream("3/Blob", None, str(target)) == {"saved_to": str(target)}

    assert target.stat().st_ino == inode and target.stat().st_nlink == 2
    assert other.read_bytes() == BODY
    assert listing(tmp_path) == ["other.bin", "out.bin"]


@pytest.mark.parametrize("links", [1, 2], ids=["renamed", "copied"])
@needs_root
def test_file_of_another_user_keeps_owner_group_and_mode(client, tmp_path, links):
    target = tmp_path / "out.bin"
    target.write_bytes(OLD)
    os.chown(str(target), NOBODY, NOBODY)
    target.chmod(0o600)
    if links == 2:
        os.link(str(target), str(tmp_path / "other.bin"))

    assert client._get_stream("3/Blob", None, str(target)) == {"saved_to": str(target)}

    status = target.stat()
    assert (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == (NOBODY, NOBODY, 0o600)
    assert target.read_bytes() == BODY
    assert len(listing(tmp_path)) == links


@pytest.fixture
def shared_dir():
    """A directory that an unprivileged user can reach (pytest's own
    temporary directories are private to root)."""
    path = tempfile.mkdtemp(prefix="vantro-download-")
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


AS_NOBODY = """
    import json, logging, os
    import corvanecore.vantro as vantro
    logging.basicConfig(format="%(levelname)s %(message)s")
    client = vantro.VantroClient(os.environ["ADDRESS"])
    # Everything the download needs is loaded before the rights are dropped:
    # the interpreter's own files may be readable by root alone.
    client._get_stream("3/Blob", None, None)
    os.setgroups([])
    os.setgid(int(os.environ["UID"]))
    os.setuid(int(os.environ["UID"]))
    print(json.dumps(client._get_stream(os.environ["URI"], None, os.environ["TARGET"])))
"""

# directory mode, target owner ("root", "nobody" or None for no target),
# target mode, resource, expected outcome: "new" (the body saved in place),
# "old" (logged, target unchanged), "failed" (logged; the target was written
# directly and so holds part of the body), "refused" (logged, no target)
UNPRIVILEGED_CASES = {
    "writable-file-of-another-user": (0o777, "root", 0o666, "3/Blob", "new"),
    "writable-file-of-another-user-broken-transfer": (0o777, "root", 0o666, "3/Broken", "old"),
    "own-file-in-a-read-only-directory": (0o755, "nobody", 0o644, "3/Blob", "new"),
    "own-file-in-a-read-only-directory-broken-transfer":
        (0o755, "nobody", 0o644, "3/Broken", "failed"),
    "new-file-in-a-read-only-directory": (0o755, None, None, "3/Blob", "refused"),
    "own-read-only-file": (0o777, "nobody", 0o444, "3/Blob", "old"),
}


@in_a_child
@pytest.mark.parametrize("case", sorted(UNPRIVILEGED_CASES))
@needs_root
@IN_SUBPROCESS
def test_unprivileged_download(files, shared_dir, case):
    dir_mode, owner, mode, uri, outcome = UNPRIVILEGED_CASES[case]
    target = os.path.join(shared_dir, "out.bin")
    if owner is not None:
        with open(target, "wb") as f:
            f.write(OLD)
        os.chown(target, NOBODY if owner == "nobody" else 0, NOBODY if owner == "nobody" else 0)
        os.chmod(target, mode)
        before = os.stat(target)
    os.chmod(shared_dir, dir_mode)

    proc = run_isolated(AS_NOBODY, env={"ADDRESS": files.address, "URI": uri,
                                        "TARGET": target, "UID": str(NOBODY)})

    assert proc.returncode == 0, proc.stderr
    if outcome == "new":
        assert (proc.stdout, proc.stderr) == ('{"saved_to": "%s"}\n' % target, "")
    else:
        assert proc.stdout == "null\n"
        assert proc.stderr.startswith("ERROR " + cannot_write(target)), proc.stderr
    if outcome == "refused":
        assert "[Errno 13] Permission denied" in proc.stderr
        assert listing(shared_dir) == []
        return
    assert listing(shared_dir) == ["out.bin"]
    after = os.stat(target)
    assert (after.st_ino, after.st_uid, after.st_gid, after.st_mode) == \
        (before.st_ino, before.st_uid, before.st_gid, before.st_mode)
    with open(target, "rb") as f:
        content = f.read()
    if outcome == "new":
        assert content == BODY
    elif outcome == "old":
        assert content == OLD


# ---------------------------------------------------------------------------
# Writing in place: FIFOs, devices, sockets, targets beside which no file can be made


class GuardedOs:
    """The module's `os`, refusing to move or remove anything outside
    `root`: a mistaken rename could otherwise replace a device file."""

    def __init__(self, root):
        self._root = os.path.realpath(root) + os.sep

    def __getattr__(self, name):
        return getattr(os, name)

    def _guard(self, fn, *paths):
        for p in paths:
            if not os.path.realpath(p).startswith(self._root):
                raise AssertionError(f"{fn} outside the test directory: {p}")
        return getattr(os, fn)(*paths)

    def replace(self, src, dst):
        return self._guard("replace", src, dst)

    def rename(self, src, dst):
        return self._guard("rename", src, dst)

    def remove(self, path):
        return self._guard("remove", path)

    def unlink(self, path):
        return self._guard("unlink", path)


@pytest.fixture
def guarded_os(vantro, monkeypatch, tmp_path):
    monkeypatch.setattr(vantro, "os", GuardedOs(tmp_path))


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full here")
def test_writing_to_dev_full(client, guarded_os, errors):
    assert stat.S_ISCHR(os.stat("/dev/full").st_mode)

    assert client._get_stream("3/Blob", None, "/dev/full") is None

    assert errors() == [("root", "ERROR",
                         "Cannot write to file /dev/full: [Errno 28] No space left on device")]
    assert stat.S_ISCHR(os.stat("/dev/full").st_mode)
    assert os.major(os.stat("/dev/full").st_rdev) == 1


def test_fifo_target_is_written_in_place(client, guarded_os, tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()), daemon=True)
    reader.start()
    try:
        assert client._get_stream("3/Blob", None, str(fifo)) == {"saved_to": str(fifo)}
    finally:
        reader.join(10)
        if reader.is_alive():  # the download never opened the pipe: release the reader
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))

    assert received == [BODY]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert listing(tmp_path) == ["pipe"]


def socket_at(path):
    import socket

    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    return s


@pytest.mark.parametrize("case, logged", [
    ("missing", "[Errno 2] No such file or directory"),
    ("directory", "[Errno 21] Is a directory"),
    ("socket", "[Errno 6] No such device or address"),
])
def test_target_that_is_no_regular_file_by_its_own_stat(vantro, client, tmp_path, monkeypatch,
                                                        errors, case, logged):
    """os.path.isfile says no and os.path.exists says yes: the target's own
    stat decides.  A stat that fails is a failed write, with nothing made; a
    directory is refused as open() refuses it; a socket is written in place
    (where open() refuses it)."""
    target = tmp_path / "target"
    keep = None
    if case == "directory":
        target.mkdir()
    elif case == "socket":
        keep = socket_at(target)
    own = str(target)
    rebind_os(vantro, monkeypatch, path={
        "isfile": lambda p: False if p == own else os.path.isfile(p),
        "exists": lambda p: True if p == own else os.path.exists(p),
        "isdir": lambda p: False if p == own else os.path.isdir(p)})
    try:
        assert client._get_stream("3/Blob", None, own) is None
    finally:
        if keep is not None:
            keep.close()

    ((_, level, message),) = errors()
    assert level == "ERROR" and message.startswith(cannot_write(target) + logged), message
    assert listing(tmp_path) == ([] if case == "missing" else ["target"])
    if case == "directory":
        assert listing(target) == []


def no_temporary_files_here(directory, name):
    """os.path.join sending the temporary files where none can be created
    (EACCES even for root)."""
    if TEMPORARY_NAME.match(name):
        return os.path.join("/sys", name)
    return os.path.join(directory, name)


DEV_FULL = pytest.mark.skipif(not os.path.exists("/dev/full") or not os.path.isdir("/sys"),
                              reason="no /dev/full or /sys here")


@DEV_FULL
@pytest.mark.parametrize("taken_for_a_file", [False, True], ids=["device", "taken-for-a-file"])
def test_bytes_a_device_refuses_when_they_leave_the_buffer(vantro, recorder, monkeypatch, errors,
                                                          taken_for_a_file):
    """A body small enough to stay in the file's buffer reaches /dev/full
    only when the file is closed, or (when the target passes for a regular
    file, flushed before it is closed) flushed: that refusal is the failed
    write."""
    overrides = {"join": no_temporary_files_here}
    if taken_for_a_file:
        overrides["isfile"] = lambda p: p == "/dev/full" or os.path.isfile(p)
    rebind_os(vantro, monkeypatch, path=overrides)
    recorder.response = StreamResponse(200, [b"small"])

    assert vantro.VantroClient("http://s")._get_stream("u", None, "/dev/full") is None

    assert errors() == [("root", "ERROR",
                         "Cannot write to file /dev/full: [Errno 28] No space left on device")]
    assert stat.S_ISCHR(os.stat("/dev/full").st_mode)


@DEV_FULL
@pytest.mark.parametrize("existing", [True, False], ids=["existing", "new"])
def test_target_beside_which_no_temporary_file_can_be_made_is_written_in_place(
        vantro, recorder, tmp_path, monkeypatch, errors, existing):
    target = tmp_path / "out.bin"
    if existing:
        target.write_bytes(OLD)
    rebind_os(vantro, monkeypatch, path={"join": no_temporary_files_here})
    recorder.response = StreamResponse(200, [b"new ", b"body"])

    assert vantro.VantroClient("http://s")._get_stream("u", None, str(target)) == \
        {"saved_to": str(target)}

    assert target.read_bytes() == b"new body" and listing(tmp_path) == ["out.bin"]
    assert errors() == []
