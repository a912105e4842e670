"""Streamed download: VantroClient._get_stream against the stand-in model
server.  A download either puts the whole body in place and returns
{"saved_to": path}, or logs why it could not and leaves the target as it
was."""

import hashlib
import logging
import os
import stat
import threading

import pytest

from conftest import run_isolated
from model_server import (Answer, broken_body, bytes_answer, generated_blocks, generated_body)

BODY = b"".join(generated_blocks(200_003))  # three chunks and a bit
LARGE = 8 * 1024 * 1024 + 123
OLD = b"the old content, which is longer than nothing"



@pytest.fixture
def files(server):
    server.on("GET", "/3/Blob", bytes_answer(BODY))
    server.on("GET", "/3/Empty", bytes_answer(b""))
    server.on("GET", "/3/Generated", generated_body(LARGE))
    server.on("GET", "/3/Broken", broken_body(1_000_000, 300_000))
    server.on("GET", "/3/BrokenChunked", broken_body(1_000_000, 300_000, chunked=True))
    for status in (201, 204, 404, 500):
        server.on("GET", f"/3/Status/{status}", Answer(status, b"not for saving"))
    return server


@pytest.fixture
def client(vantro, files):
    return vantro.VantroClient(files.address)


@pytest.fixture
def errors(caplog):
    caplog.set_level(logging.INFO)

    def logged():
        return [(r.name, r.levelname, r.getMessage()) for r in caplog.records]

    return logged


def listing(path):
    return sorted(os.listdir(path))


def cannot_write(full):
    return f"Cannot write to file {full}: "


# ---------------------------------------------------------------------------
# Successful downloads


def test_download_writes_the_body(client, files, tmp_path, errors):
    target = tmp_path / "out.bin"

    result = client._get_stream("3/Blob", {"row": 3, "cols": "a"}, str(target))

    assert result == {"saved_to": str(target)}
    assert target.read_bytes() == BODY
    assert listing(tmp_path) == ["out.bin"]
    assert errors() == []
    (request,) = files.requests
    assert (request.method, request.path, request.query) == \
        ("GET", "/3/Blob", {"row": ["3"], "cols": ["a"]})


def test_large_body_arrives_whole_and_in_order(client, tmp_path):
    target = tmp_path / "large.bin"

    client._get_stream("3/Generated", None, str(target))

    expected = hashlib.sha256()
    for block in generated_blocks(LARGE):
        expected.update(block)
    assert target.stat().st_size == LARGE
    assert hashlib.sha256(target.read_bytes()).hexdigest() == expected.hexdigest()


def test_empty_body_leaves_an_empty_file(client, tmp_path):
    target = tmp_path / "empty.bin"

    assert client._get_stream("3/Empty", None, str(target)) == {"saved_to": str(target)}
    assert target.read_bytes() == b""


@pytest.mark.parametrize("save_to, expected", [
    ("out.bin", "work/out.bin"),
    ("a/b/c/out.bin", "work/a/b/c/out.bin"),
    ("a/../b/./out.bin", "work/b/out.bin"),
    ("./a//out.bin", "work/a/out.bin"),
    ("a~b/out.bin", "work/a~b/out.bin"),
    ("~/out.bin", "home/out.bin"),
    ("~/dl/new/out.bin", "home/dl/new/out.bin"),
    ("{tmp}/abs/x/out.bin", "abs/x/out.bin"),
])
def test_target_paths(client, tmp_path, monkeypatch, save_to, expected):
    """Relative and "~" paths are made absolute and normalised; missing
    parent directories are created."""
    (tmp_path / "work").mkdir()
    (tmp_path / "home").mkdir()
    monkeypatch.chdir(tmp_path / "work")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))

    result = client._get_stream("3/Blob", None, save_to.format(tmp=tmp_path))

    assert result == {"saved_to": str(tmp_path / expected)}
    assert (tmp_path / expected).read_bytes() == BODY


def test_overwrite_replaces_the_whole_file_and_keeps_its_permissions(client, tmp_path):
    target = tmp_path / "out.bin"
    target.write_bytes(OLD * 10000)
    target.chmod(0o640)

    client._get_stream("3/Empty", None, str(target))
    assert target.read_bytes() == b""
    client._get_stream("3/Blob", None, str(target))

    assert target.read_bytes() == BODY
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert listing(tmp_path) == ["out.bin"]


def test_new_file_gets_the_permissions_of_a_plain_open(client, tmp_path):
    with open(tmp_path / "plain", "wb"):
        pass

    client._get_stream("3/Blob", None, str(tmp_path / "out.bin"))

    assert stat.S_IMODE((tmp_path / "out.bin").stat().st_mode) == \
        stat.S_IMODE((tmp_path / "plain").stat().st_mode)


def test_symlinked_target_updates_the_file_it_points_to(client, tmp_path):
    (tmp_path / "real").mkdir()
    real = tmp_path / "real" / "data.bin"
    real.write_bytes(OLD)
    link = tmp_path / "link.bin"
    link.symlink_to(real)

    assert client._get_stream("3/Blob", None, str(link)) == {"saved_to": str(link)}

    assert link.is_symlink() and os.readlink(link) == str(real)
    assert real.read_bytes() == BODY
    assert listing(tmp_path / "real") == ["data.bin"]


# ---------------------------------------------------------------------------
# Nothing to save


@pytest.mark.parametrize("status", [201, 204, 404, 500])
def test_status_other_than_ok_saves_nothing(client, files, tmp_path, errors, status):
    target = tmp_path / "out.bin"

    assert client._get_stream(f"3/Status/{status}", None, str(target)) is None

    assert listing(tmp_path) == []
    assert errors() == []
    assert len(files.requests) == 1


@pytest.mark.parametrize("save_to", [None, ""])
def test_no_target_saves_nothing_after_the_request(client, files, tmp_path, errors, save_to):
    assert client._get_stream("3/Blob", {"q": "1"}, save_to) is None
    assert [r.path for r in files.requests] == ["/3/Blob"]
    assert errors() == []


@pytest.mark.parametrize("save_to", ["{tmp}", "{tmp}/", "{tmp}/new/", "{tmp}/new/deeper/", "~",
                                     "~/", "."])
def test_directory_target_is_refused(client, tmp_path, monkeypatch, errors, save_to):
    (tmp_path / "home").mkdir()
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.chdir(tmp_path)

    assert client._get_stream("3/Blob", None, save_to.format(tmp=tmp_path)) is None

    assert errors() == [("root", "ERROR", "Must have full path to save to")]
    assert listing(tmp_path) == ["home"] and listing(tmp_path / "home") == []


# ---------------------------------------------------------------------------
# Failures: logged, None returned, target as it was


@pytest.mark.parametrize("below", ["file.txt/out.bin", "file.txt/sub/out.bin"])
def test_target_below_a_regular_file(client, tmp_path, errors, below):
    (tmp_path / "file.txt").write_bytes(OLD)
    full = str(tmp_path / below)

    assert client._get_stream("3/Blob", None, full) is None

    ((name, level, message),) = errors()
    assert (name, level) == ("root", "ERROR")
    assert message.startswith(cannot_write(full) + "[Errno 20] Not a directory")
    assert listing(tmp_path) == ["file.txt"]
    assert (tmp_path / "file.txt").read_bytes() == OLD


@pytest.mark.parametrize("uri", ["3/Broken", "3/BrokenChunked"])
@pytest.mark.parametrize("existing", [True, False], ids=["existing", "new"])
def test_transfer_breaking_off(client, tmp_path, errors, uri, existing):
    target = tmp_path / "out.bin"
    if existing:
        target.write_bytes(OLD)

    assert client._get_stream(uri, None, str(target)) is None

    ((_, level, message),) = errors()
    assert level == "ERROR" and message.startswith(cannot_write(target))
    assert listing(tmp_path) == (["out.bin"] if existing else [])
    if existing:
        assert target.read_bytes() == OLD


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


def test_write_failure_keeps_the_old_file(files, tmp_path):
    """A write that fails part-way (here the file-size limit stands in for a
    full disk) leaves the old file and no temporary file behind."""
    target = tmp_path / "out.bin"
    target.write_bytes(OLD)

    proc = run_isolated("""
        import json, logging, os, resource
        import corvanecore.vantro as vantro
        logging.basicConfig(format="%(levelname)s %(message)s")
        resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, resource.RLIM_INFINITY))
        client = vantro.VantroClient(os.environ["ADDRESS"])
        print(json.dumps(client._get_stream("3/Generated", None, os.environ["TARGET"])))
    """, env={"ADDRESS": files.address, "TARGET": str(target)})

    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "null\n"
    assert proc.stderr.startswith("ERROR " + cannot_write(target) + "[Errno 27] File too large")
    assert target.read_bytes() == OLD
    assert listing(tmp_path) == ["out.bin"]


# ---------------------------------------------------------------------------
# The request and the response, through a recording `requests`


class StreamResponse:
    def __init__(self, status_code, chunks):
        self.status_code = status_code
        self.chunks = chunks
        self.iter_calls = []

    def iter_content(self, *args, **kwargs):
        self.iter_calls.append((args, kwargs))
        return iter(self.chunks() if callable(self.chunks) else self.chunks)


def test_request_and_chunk_reading(vantro, recorder, tmp_path):
    recorder.response = StreamResponse(200, [b"ab", b"", b"c", bytearray(b"d"), b""])
    client = vantro.VantroClient("http://server:1")
    data = {"a": [1, 2]}

    client._get_stream("3/Thing", data, str(tmp_path / "out.bin"))

    (call,) = recorder.calls
    assert (call.verb, call.args, call.kwargs) == \
        ("get", ("http://server:1/3/Thing",), {"params": data, "stream": True})
    assert call.kwargs["params"] is data
    assert recorder.response.iter_calls == [((), {"chunk_size": 65536})]
    assert (tmp_path / "out.bin").read_bytes() == b"abcd"


@pytest.mark.parametrize("status, saved", [(200, True), (200.0, True), ("200", False),
                                           (None, False), (201, False)])
def test_status_is_compared_with_200(vantro, recorder, tmp_path, status, saved):
    recorder.response = StreamResponse(status, [b"x"])

    result = vantro.VantroClient("http://s")._get_stream("u", None, str(tmp_path / "f"))

    assert (result is not None) == saved
    assert listing(tmp_path) == (["f"] if saved else [])


def broken_stream(error):
    def chunks():
        yield b"first part"
        raise error

    return chunks


@pytest.mark.parametrize("chunks, error", [
    (broken_stream(ValueError("decoder gave up")), ValueError),
    (["text, not bytes"], TypeError),
    (broken_stream(KeyboardInterrupt()), KeyboardInterrupt),
])
def test_other_errors_propagate_and_leave_the_target(vantro, recorder, tmp_path, errors, chunks,
                                                     error):
    target = tmp_path / "out.bin"
    target.write_bytes(OLD)
    recorder.response = StreamResponse(200, chunks)

    with pytest.raises(error):
        vantro.VantroClient("http://s")._get_stream("u", None, str(target))

    assert target.read_bytes() == OLD
    assert listing(tmp_path) == ["out.bin"]
    assert errors() == []


def test_oserror_while_reading_is_logged(vantro, recorder, tmp_path, errors):
    target = tmp_path / "out.bin"
    recorder.response = StreamResponse(200, broken_stream(ConnectionResetError(104, "reset")))

    assert vantro.VantroClient("http://s")._get_stream("u", None, str(target)) is None

    assert errors() == [("root", "ERROR", cannot_write(target) + "[Errno 104] reset")]
    assert listing(tmp_path) == []


def test_wrong_argument_type_sends_nothing(vantro, recorder, tmp_path):
    with pytest.raises(TypeError) as info:
        vantro.VantroClient("http://s")._get_stream("u", None, tmp_path / "out.bin")

    assert str(info.value) == \
        "Argument 'save_to' has incorrect type (expected str, got PosixPath)"
    assert recorder.calls == []


def test_refused_connection_propagates(vantro, tmp_path):
    import requests
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(requests.exceptions.ConnectionError):
        vantro.VantroClient(f"http://127.0.0.1:{port}")._get_stream("u", None,
                                                                  str(tmp_path / "out.bin"))
    assert listing(tmp_path) == []


def test_references_stay_balanced(vantro, recorder, tmp_path, caplog):
    """Repeated downloads, saved, refused and failed, leave every count as
    it was."""
    import sys

    caplog.set_level(logging.CRITICAL)
    client = vantro.VantroClient("http://s")
    data = {"q": "1"}
    targets = [str(tmp_path / "out.bin"), str(tmp_path) + "/", str(tmp_path / "out.bin/x")]
    response = StreamResponse(200, [b"abc", b"def"])
    recorder.response = response

    def run():
        for target in targets:
            client._get_stream("u", data, target)
        response.iter_calls.clear()
        recorder.calls.clear()

    run()
    watched = [data, response, *targets]
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(100):
        run()
    assert [sys.getrefcount(o) for o in watched] == before
