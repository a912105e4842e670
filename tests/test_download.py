"""Streamed download: VantroClient._get_stream against the stand-in model
server.  A download either puts the whole body in place and returns
{"saved_to": path}, or logs why it could not and leaves the target as it
was; either way the target stays the same file (owner, group, mode, other
hard links)."""

import copy
import hashlib
import json
import logging
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading

import pytest

from conftest import IN_SUBPROCESS, STANDINS, PerThread, run_isolated
from leak_hunt import in_a_child
from model_server import (Answer, ModelServer, broken_body, bytes_answer, generated_blocks,
                          generated_body)

BODY = b"".join(generated_blocks(200_003))  # three chunks and a bit
LARGE = 8 * 1024 * 1024 + 123
OLD = b"the old content, which is longer than nothing"
TEMPORARY_NAME = re.compile(r"^\.vantro-[0-9a-f]{16}\.part$")


def numbered_body(n):
    """The body that GET /3/Numbered?n=<n> answers: distinct for each n."""
    return (b"%06d:" % int(n)) * (20000 + int(n))


def serve_files(server):
    """Scripts the downloads' routes on `server`; returns it."""
    server.on("GET", "/3/Blob", bytes_answer(BODY))
    server.on("GET", "/3/Lying", broken_body(100_000, 150_000))
    server.on("GET", "/3/Garbled", broken_body(100_000, 150_000, chunked=True))
    server.on("GET", "/3/Empty", bytes_answer(b""))
    server.on("GET", "/3/Generated", generated_body(LARGE))
    server.on("GET", "/3/Sized", generated_body(600_000))
    server.on("GET", "/3/Broken", broken_body(1_000_000, 300_000))
    server.on("GET", "/3/BrokenChunked", broken_body(1_000_000, 300_000, chunked=True))
    for status in (201, 204, 404, 500):
        server.on("GET", f"/3/Status/{status}", Answer(status, b"not for saving"))
    return server


@pytest.fixture
def files():
    # A server for each thread of the test, as the tests count its requests.
    servers = PerThread(lambda: serve_files(ModelServer().start()), ModelServer.stop)
    yield servers
    servers.close()


@pytest.fixture
def client(vantro, files):
    return PerThread(lambda: vantro.VantroClient(files.address))


@pytest.fixture
def errors(caplog):
    """What was logged: by the calling thread (a download logs on the thread
    that runs it), or with every_thread by any."""
    caplog.set_level(logging.INFO)

    def logged(every_thread=False):
        me = threading.get_ident()
        return [(r.name, r.levelname, r.getMessage()) for r in caplog.records
                if every_thread or r.thread == me]

    return logged


@pytest.fixture
def descriptors():
    """The descriptors that this process opened since the test began and
    still holds."""
    if not os.path.isdir("/proc/self/fd"):
        pytest.skip("no /proc/self/fd on this system")
    before = set(os.listdir("/proc/self/fd"))
    return lambda: sorted(set(os.listdir("/proc/self/fd")) - before)


def listing(path):
    return sorted(os.listdir(str(path)))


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


@pytest.mark.parametrize("existing", [True, False], ids=["to-a-file", "dangling"])
def test_symlinked_target_writes_the_file_it_points_to(client, tmp_path, existing):
    """The file the link points to gets the body, created if missing, as a
    plain open would; the link stays a link."""
    (tmp_path / "real").mkdir()
    real = tmp_path / "real" / "data.bin"
    if existing:
        real.write_bytes(OLD)
    link = tmp_path / "link.bin"
    link.symlink_to(real)

    assert client._get_stream("3/Blob", None, str(link)) == {"saved_to": str(link)}

    assert link.is_symlink() and os.readlink(str(link)) == str(real)
    assert real.read_bytes() == BODY
    assert listing(tmp_path / "real") == ["data.bin"]


@pytest.mark.parametrize("existing", [True, False], ids=["to-a-file", "dangling"])
def test_symlink_that_realpath_gives_back_is_never_replaced(vantro, client, tmp_path,
                                                            monkeypatch, errors, existing):
    """os.path.realpath gives back a symlink whose lstat or readlink failed
    as if it were a file of its own (here: as the link itself).  The file it
    points to gets the body, or, when the system cannot resolve the link
    either, the download fails; the link stays a link."""
    real = tmp_path / "real.bin"
    if existing:
        real.write_bytes(OLD)
    link = tmp_path / "link.bin"
    link.symlink_to(real)
    rebind_os(vantro, monkeypatch, path={"realpath": lambda p: p})

    saved = client._get_stream("3/Blob", None, str(link))

    assert link.is_symlink() and os.readlink(str(link)) == str(real)
    if existing:
        assert saved == {"saved_to": str(link)} and errors() == []
        assert real.read_bytes() == BODY
        assert listing(tmp_path) == ["link.bin", "real.bin"]
    else:
        assert saved is None
        assert errors() == [("root", "ERROR", cannot_write(link) +
                             "[Errno 2] No such file or directory: '%s'" % link)]
        assert listing(tmp_path) == ["link.bin"]


def test_realpath_that_answers_a_relative_path(vantro, client, tmp_path, monkeypatch, errors):
    """A relative answer names the file from the working directory, where
    the temporary file goes too."""
    (tmp_path / "work").mkdir()
    monkeypatch.chdir(tmp_path / "work")
    rebind_os(vantro, monkeypatch, path={"realpath": lambda p: os.path.basename(p)})

    assert client._get_stream("3/Blob", None, str(tmp_path / "out.bin")) == \
        {"saved_to": str(tmp_path / "out.bin")}

    assert (tmp_path / "work" / "out.bin").read_bytes() == BODY
    assert listing(tmp_path / "work") == ["out.bin"] and errors() == []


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


@pytest.mark.parametrize("pointing_to, logged", [
    ("nowhere/data.bin", "[Errno 2] "),  # a dangling link into a missing directory
    ("link.bin", "[Errno 40] "),  # a link to itself
])
def test_symlink_that_resolves_to_no_file(client, tmp_path, errors, pointing_to, logged):
    link = tmp_path / "link.bin"
    link.symlink_to(tmp_path / pointing_to)

    assert client._get_stream("3/Blob", None, str(link)) is None

    ((_, level, message),) = errors()
    assert level == "ERROR" and message.startswith(cannot_write(link) + logged)
    assert listing(tmp_path) == ["link.bin"] and link.is_symlink()


def test_symlink_to_a_directory_is_refused(client, tmp_path, errors):
    (tmp_path / "dir").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "dir")

    assert client._get_stream("3/Blob", None, str(tmp_path / "link")) is None

    assert errors() == [("root", "ERROR", "Must have full path to save to")]
    assert listing(tmp_path / "dir") == []


@pytest.mark.parametrize("uri", ["3/Broken", "3/BrokenChunked", "3/Garbled"])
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


def test_bytes_past_the_declared_length_are_not_part_of_the_body(client, tmp_path):
    target = tmp_path / "out.bin"

    assert client._get_stream("3/Lying", None, str(target)) == {"saved_to": str(target)}

    assert target.read_bytes() == b"".join(generated_blocks(100_000))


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


@IN_SUBPROCESS
@in_a_child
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
    """A response with a scripted status, body chunks and (when given)
    headers."""

    def __init__(self, status_code, chunks, headers=None):
        self.status_code = status_code
        self.chunks = chunks
        self.iter_calls = []
        if headers is not None:
            self.headers = headers

    def iter_content(self, *args, **kwargs):
        self.iter_calls.append((args, kwargs))
        return iter(self.chunks() if callable(self.chunks) else self.chunks)


class Chunk(bytes):
    pass


def test_request_and_chunk_reading(vantro, recorder, tmp_path):
    recorder.response = StreamResponse(200, [b"ab", b"", b"c", bytearray(b"d"), b"",
                                             memoryview(b"ef"), Chunk(b"g"), Chunk()])
    client = vantro.VantroClient("http://server:1")
    data = {"a": [1, 2]}

    client._get_stream("3/Thing", data, str(tmp_path / "out.bin"))

    (call,) = recorder.calls
    assert (call.verb, call.args, call.kwargs) == \
        ("get", ("http://server:1/3/Thing",), {"params": data, "stream": True})
    assert call.kwargs["params"] is data
    assert recorder.response.iter_calls == [((), {"chunk_size": 65536})]
    assert (tmp_path / "out.bin").read_bytes() == b"abcdefg"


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
        # A copy for each raise: an instance raised again carries the frames
        # of all its earlier raises in its traceback.
        raise copy.copy(error)

    return chunks


class UntestableChunk(bytes):
    """A chunk whose truth cannot be told."""

    def __bool__(self):
        raise ValueError("no truth here")


@pytest.mark.parametrize("chunks, error", [
    (broken_stream(ValueError("decoder gave up")), ValueError),
    (["text, not bytes"], TypeError),
    ([b"first", object()], TypeError),
    ([UntestableChunk(b"abc")], ValueError),
    (broken_stream(KeyboardInterrupt()), KeyboardInterrupt),
    (broken_stream(MemoryError()), MemoryError),
])
@pytest.mark.parametrize("links", [1, 2], ids=["renamed", "copied"])
@pytest.mark.thread_unsafe(reason="counts the descriptors the whole process holds open")
def test_other_errors_propagate_and_leave_the_target(vantro, recorder, tmp_path, errors,
                                                     descriptors, chunks, error, links):
    target = tmp_path / "out.bin"
    target.write_bytes(OLD)
    if links == 2:
        os.link(str(target), str(tmp_path / "other-link"))
    recorder.response = StreamResponse(200, chunks)

    with pytest.raises(error):
        vantro.VantroClient("http://s")._get_stream("u", None, str(target))

    assert target.read_bytes() == OLD
    assert listing(tmp_path) == (["other-link", "out.bin"] if links == 2 else ["out.bin"])
    assert errors() == []
    assert descriptors() == []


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


# ---------------------------------------------------------------------------
# The declared length, through a recording `requests`

class NoHeaders:
    def __repr__(self):
        return "no-headers"


NO_HEADERS = NoHeaders()


class RaisingHeaders:
    def get(self, name):
        raise LookupError(name)


@pytest.mark.parametrize("headers, logged", [
    (NO_HEADERS, None),
    (None, None),
    ("Content-Length: 10", None),
    (5, None),
    ({}, None),
    ({"Content-Length": "7"}, None),
    ({"Content-Length": " 7 ", "Content-Encoding": "identity"}, None),
    ({"Content-Length": "10"}, "Incomplete body: 7 of 10 bytes received"),
    ({"Content-Length": "5"}, "Body longer than declared: 7 bytes received, 5 declared"),
    ({"Content-Length": "10", "Content-Encoding": "Identity"},
     "Incomplete body: 7 of 10 bytes received"),
    ({"Content-Length": "10", "Content-Encoding": ""}, "Incomplete body: 7 of 10 bytes received"),
    # a coded body is decoded on the way, so its size cannot be compared
    ({"Content-Length": "10", "Content-Encoding": "gzip"}, None),
    ({"Content-Length": "ten"}, None),
    ({"Content-Length": "-7"}, None),
    ({"Content-Length": "7, 7"}, None),
    ({"Content-Length": 10}, None),
    ({"Content-Length": "\t10\t"}, "Incomplete body: 7 of 10 bytes received"),
    ({"Content-Length": " \t "}, None),
    ({"Content-Length": "1" * 19}, None),
    # a lone surrogate has no UTF-8 text: not a number
    ({"Content-Length": "1\udc800"}, None),
    ({"Content-Length": "10", "Content-Encoding": "IDENTITY"},
     "Incomplete body: 7 of 10 bytes received"),
    ({"Content-Length": "10", "Content-Encoding": "compress"}, None),
    ({"Content-Length": "10", "Content-Encoding": "-dentity"}, None),
    ({"Content-Length": "10", "Content-Encoding": b"identity"}, None),
    ({"Content-Length": "10", "Content-Encoding": "identity\udc80"}, None),
], ids=repr)
def test_body_is_compared_with_the_declared_length(vantro, recorder, tmp_path, errors, headers,
                                                   logged):
    target = tmp_path / "out.bin"
    target.write_bytes(OLD)
    recorder.response = StreamResponse(200, [b"abc", b"defg"],
                                       None if headers is NO_HEADERS else headers)
    if headers is None:
        recorder.response.headers = None

    result = vantro.VantroClient("http://s")._get_stream("u", None, str(target))

    if logged is None:
        assert result == {"saved_to": str(target)}
        assert target.read_bytes() == b"abcdefg" and errors() == []
    else:
        assert result is None
        assert target.read_bytes() == OLD
        assert errors() == [("root", "ERROR", cannot_write(target) + logged)]
    assert listing(tmp_path) == ["out.bin"]


def test_header_names_are_matched_as_the_response_matches_them(vantro, recorder, tmp_path):
    from requests.structures import CaseInsensitiveDict

    recorder.response = StreamResponse(200, [b"abc"], CaseInsensitiveDict({"content-length": "4"}))

    assert vantro.VantroClient("http://s")._get_stream("u", None, str(tmp_path / "f")) is None
    assert listing(tmp_path) == []


def test_headers_that_raise_propagate(vantro, recorder, tmp_path):
    recorder.response = StreamResponse(200, [b"abc"], RaisingHeaders())

    with pytest.raises(LookupError):
        vantro.VantroClient("http://s")._get_stream("u", None, str(tmp_path / "f"))
    assert listing(tmp_path) == []


# ---------------------------------------------------------------------------
# Temporary files and downloads at the same time


def test_temporary_files_get_distinct_random_names(vantro, recorder, tmp_path):
    seen = []

    def chunks():
        seen.extend(n for n in listing(tmp_path) if n != "out.bin")
        yield b"x"

    recorder.response = StreamResponse(200, chunks)
    client = vantro.VantroClient("http://s")
    for _ in range(3):
        assert client._get_stream("u", None, str(tmp_path / "out.bin")) is not None

    assert len(seen) == 3 and len(set(seen)) == 3
    assert all(TEMPORARY_NAME.match(n) for n in seen), seen
    assert listing(tmp_path) == ["out.bin"]


def test_body_of_a_private_file_is_private_while_it_arrives(vantro, recorder, tmp_path):
    target = tmp_path / "out.bin"
    target.write_bytes(OLD)
    target.chmod(0o600)
    modes = []

    def chunks():
        (temporary,) = [n for n in listing(tmp_path) if n != "out.bin"]
        modes.append(stat.S_IMODE((tmp_path / temporary).stat().st_mode))
        yield b"x"

    recorder.response = StreamResponse(200, chunks)
    old_umask = os.umask(0o022)
    try:
        vantro.VantroClient("http://s")._get_stream("u", None, str(target))
    finally:
        os.umask(old_umask)

    assert modes == [0o600]
    assert stat.S_IMODE(target.stat().st_mode) == 0o600 and target.read_bytes() == b"x"


def test_leftover_temporary_files_do_not_block_a_download(client, tmp_path):
    """What a killed download leaves behind stays, and is no obstacle."""
    leftovers = [".vantro-%016llx.part", ".vantro-0000000000000000.part"]
    for name in leftovers:
        (tmp_path / name).write_bytes(b"left by a killed download")

    assert client._get_stream("3/Blob", None, str(tmp_path / "out.bin")) is not None

    assert (tmp_path / "out.bin").read_bytes() == BODY
    assert listing(tmp_path) == sorted(leftovers + ["out.bin"])


def overlapping_numbered_bodies(parties):
    """A handler that answers GET /3/Numbered?n=<n> with numbered_body(n):
    it sends the headers and half the body, then waits until `parties`
    requests have got that far before it sends the rest, so that the
    downloads overlap."""
    barrier = threading.Barrier(parties, timeout=10)

    def handler(rec, h):
        body = numbered_body(rec.query["n"][0])
        h.send_response(200)
        h.send_header("Content-Type", "application/octet-stream")
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body[:len(body) // 2])
        h.wfile.flush()
        try:
            barrier.wait()
        except threading.BrokenBarrierError:
            pass
        h.wfile.write(body[len(body) // 2:])

    return handler


def download_in_threads(client, server, targets):
    """Downloads GET /3/Numbered?n=<i> to targets[i], all at once, with the
    calling thread's own client and server."""
    client, server = client.own(), server.own()
    server.on("GET", "/3/Numbered", overlapping_numbered_bodies(len(targets)))
    results = [None] * len(targets)
    start = threading.Barrier(len(targets))

    def run(i):
        start.wait()
        results[i] = client._get_stream("3/Numbered", {"n": str(i)}, targets[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(targets))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    return results


def test_downloads_of_different_files_into_one_directory(client, files, tmp_path, errors):
    targets = [str(tmp_path / ("out-%d.bin" % i)) for i in range(8)]

    results = download_in_threads(client, files, targets)

    assert results == [{"saved_to": t} for t in targets]
    for i, target in enumerate(targets):
        with open(target, "rb") as f:
            assert f.read() == numbered_body(i)
    assert listing(tmp_path) == sorted(os.path.basename(t) for t in targets)
    assert errors(every_thread=True) == []


def test_downloads_onto_one_target_leave_one_complete_body(client, files, tmp_path, errors):
    target = tmp_path / "out.bin"
    target.write_bytes(OLD)

    results = download_in_threads(client, files, [str(target)] * 8)

    assert results == [{"saved_to": str(target)}] * 8
    assert target.read_bytes() in [numbered_body(i) for i in range(8)]
    assert listing(tmp_path) == ["out.bin"]
    assert errors(every_thread=True) == []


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
# The target or the temporary file changing while the body arrives


def remove_temporary(directory, target):
    for name in os.listdir(str(directory)):
        if TEMPORARY_NAME.match(name):
            os.remove(os.path.join(str(directory), name))


def replace_with_directory(directory, target):
    os.remove(target)
    os.mkdir(target)


def replace_with_fifo(directory, target):
    os.remove(target)
    os.mkfifo(target)


def replace_with_link_to_dev_null(directory, target):
    os.remove(target)
    os.symlink(os.devnull, target)


# what happens to the target between the body's chunks, the outcome (the
# body saved, or the errno logged), what is left in the directory
CHANGED_CASES = {
    "target-removed": (lambda directory, target: os.remove(target), "saved", ["out.bin"]),
    "temporary-removed": (remove_temporary, "[Errno 2] No such file or directory: ", ["out.bin"]),
    "replaced-by-a-directory": (replace_with_directory, "[Errno 21] Is a directory: ",
                                ["out.bin"]),
    # nobody reads the pipe: the copy into it must fail, not wait for ever
    "replaced-by-a-fifo": (replace_with_fifo, "[Errno 6] No such device or address: ",
                           ["out.bin"]),
    "replaced-by-a-link-to-a-device": (replace_with_link_to_dev_null, "[Errno 22] Invalid argument",
                                       ["out.bin"]),
}


@pytest.mark.thread_unsafe(reason="changes one target on disk between the chunks of its "
                                   "download: the threads of a run share its tmp_path")
@pytest.mark.parametrize("case", sorted(CHANGED_CASES))
def test_target_that_changes_while_the_body_arrives(vantro, recorder, tmp_path, errors, case):
    change, outcome, names = CHANGED_CASES[case]
    target = str(tmp_path / "out.bin")
    with open(target, "wb") as f:
        f.write(OLD)

    def chunks():
        yield b"new "
        change(tmp_path, target)
        yield b"body"

    recorder.response = StreamResponse(200, chunks)
    client = vantro.VantroClient("http://server:1")
    done = []
    worker = threading.Thread(target=lambda: done.append(
        client._get_stream("3/Thing", None, target)), daemon=True)
    worker.start()
    worker.join(30)
    if worker.is_alive():  # blocked opening the pipe: a reader lets it go
        os.close(os.open(target, os.O_RDONLY | os.O_NONBLOCK))
        worker.join(30)
        pytest.fail("the download waited for a reader of the pipe")

    assert listing(tmp_path) == names
    if outcome == "saved":
        assert done == [{"saved_to": target}]
        assert (tmp_path / "out.bin").read_bytes() == b"new body"
        assert errors(every_thread=True) == []
    else:
        assert done == [None]
        ((_, level, message),) = errors(every_thread=True)
        assert level == "ERROR" and message.startswith(cannot_write(target) + outcome), message


# ---------------------------------------------------------------------------
# A full disk and a read-only file system, in a private mount namespace

IN_MOUNT = """
    import json, logging, os
    import corvanecore.vantro as vantro
    logging.basicConfig(format="%(levelname)s %(message)s")
    target = os.path.join(os.environ["DIR"], "out.bin")
    with open(target, "rb") as f:
        before = f.read()
    fds = sorted(os.listdir("/proc/self/fd"))
    client = vantro.VantroClient(os.environ["ADDRESS"])
    result = client._get_stream(os.environ["URI"], None, target)
    with open(target, "rb") as f:
        unchanged = f.read() == before
    print(json.dumps({"result": result, "unchanged": unchanged,
                      "listing": sorted(os.listdir(os.environ["DIR"])),
                      "descriptors": sorted(os.listdir("/proc/self/fd")) == fds}))
"""


@pytest.fixture(scope="module")
def private_mounts():
    """Skips unless this process may mount a tmpfs in a new mount namespace."""
    try:
        probe = subprocess.run(["unshare", "-m", "sh", "-c",
                                "mount -t tmpfs -o size=1m tmpfs /mnt"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    except OSError as e:
        pytest.skip("no unshare here: %s" % e)
    if probe.returncode != 0:
        pytest.skip("mounting in a private namespace is not permitted here: %s"
                    % probe.stderr.decode(errors="replace").strip())


def run_in_private_mount(mountpoint, setup, code, env):
    """Mounts a 1 MiB tmpfs on `mountpoint` in a new mount namespace, runs
    the shell commands `setup` there ($DIR names the mount point), then
    `code` in a fresh interpreter."""
    script = 'mount -t tmpfs -o size=1m tmpfs "$DIR" && %s && exec "$PYTHON" -c "$CODE"' % setup
    full_env = dict(os.environ)
    full_env.update(env, DIR=str(mountpoint), PYTHON=sys.executable, CODE=textwrap.dedent(code),
                    PYTHONPATH=os.pathsep.join([STANDINS] + [p for p in sys.path if p]))
    return subprocess.run(["unshare", "-m", "sh", "-c", script], env=full_env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=120)


OLD_TARGET = 'printf "old" > "$DIR/out.bin"'
FAULT_CASES = {
    "disk-full": (OLD_TARGET, "3/Generated", "[Errno 28] No space left on device", ["out.bin"]),
    "disk-full-hard-linked": (OLD_TARGET + ' && ln "$DIR/out.bin" "$DIR/link"', "3/Generated",
                              "[Errno 28] No space left on device", ["link", "out.bin"]),
    # the body fits beside the target but not twice: its copy into the
    # hard-linked target must fail before the target changes
    "disk-full-copying-into-the-target": (
        'head -c 300000 /dev/zero > "$DIR/out.bin" && ln "$DIR/out.bin" "$DIR/link"',
        "3/Sized", "[Errno 28] No space left on device", ["link", "out.bin"]),
    "read-only-file-system": (OLD_TARGET + ' && mount -o remount,ro "$DIR"', "3/Blob",
                              "[Errno 30] Read-only file system", ["out.bin"]),
    "body-that-fits": (OLD_TARGET, "3/Blob", None, ["out.bin"]),
}


@in_a_child
@pytest.mark.parametrize("case", sorted(FAULT_CASES))
@IN_SUBPROCESS
def test_file_system_faults(files, tmp_path, private_mounts, case):
    setup, uri, logged, names = FAULT_CASES[case]
    mountpoint = tmp_path / "disk"
    mountpoint.mkdir()
    target = str(mountpoint / "out.bin")

    proc = run_in_private_mount(mountpoint, setup, IN_MOUNT, {"ADDRESS": files.address, "URI": uri})

    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    assert report["listing"] == names and report["descriptors"]
    if logged is None:
        assert report["result"] == {"saved_to": target} and not report["unchanged"]
        assert proc.stderr == ""
    else:
        assert report["result"] is None and report["unchanged"]
        assert proc.stderr.startswith("ERROR " + cannot_write(target) + logged), proc.stderr


# ---------------------------------------------------------------------------
# Target names the file system refuses


@pytest.mark.parametrize("name, refusal", [
    ("bad\0name", ValueError),
    ("bad\ud800name", UnicodeEncodeError),
    ("x" * 300, "[Errno 36] File name too long"),
    ("x" * 300 + "/out.bin", "[Errno 36] File name too long"),
], ids=["nul", "unencodable", "long-name", "long-directory"])
def test_target_names_the_file_system_refuses(client, tmp_path, errors, name, refusal):
    full = str(tmp_path / name)

    if isinstance(refusal, str):
        assert client._get_stream("3/Blob", None, full) is None
        ((_, level, message),) = errors()
        assert level == "ERROR" and message.startswith(cannot_write(full) + refusal)
    else:
        with pytest.raises(refusal):
            client._get_stream("3/Blob", None, full)
    assert listing(tmp_path) == []


# ---------------------------------------------------------------------------
# The module's `os`, `os.path`, `logging` and `requests` failing or lying


class Overlay:
    """`real` with some attributes replaced (`overrides`) and some taken
    away (`missing`), as the module's `os` or `os.path`."""

    def __init__(self, real, missing=(), **overrides):
        self._real = real
        self._missing = set(missing)
        self.__dict__.update(overrides)

    def __getattr__(self, name):
        if name in self._missing:
            raise AttributeError(name)
        return getattr(self._real, name)


def rebind_os(vantro, monkeypatch, os_missing=(), path_missing=(), path=None, **os_overrides):
    if "path" not in os_missing:
        os_overrides["path"] = Overlay(os.path, path_missing, **(path or {}))
    monkeypatch.setattr(vantro, "os", Overlay(os, os_missing, **os_overrides))


def python_unpack(value):
    """What `a, b = value` raises in Python."""
    try:
        a, b = value
    except Exception as e:  # noqa: BLE001 - whatever the statement raises
        return e
    raise AssertionError("the reference unpacking did not raise")


def failing_pairs():
    yield "a"
    raise LookupError("split gave up")


def failing_after_a_pair():
    yield "a"
    yield "b"
    raise LookupError("split gave up after two")


class IterationRefused:
    """Iterable by its type, refusing at its __iter__."""

    def __iter__(self):
        raise TypeError("not iterable today")


# 3.6 words `a, b = 5` as "'int' object is not iterable"; the module words
# it as 3.7 and later do on every interpreter.
OWN_WORDING_ON_36 = pytest.mark.xfail(
    sys.version_info < (3, 7), strict=True,
    reason="the module's unpacking error of a non-iterable uses 3.7's wording on 3.6 too")


@pytest.mark.parametrize("answer", [
    pytest.param(5, marks=OWN_WORDING_ON_36), ("only one",), ("a", "b", "c"), [],
    pytest.param(None, marks=OWN_WORDING_ON_36), failing_pairs, failing_after_a_pair,
    IterationRefused(),
], ids=["int", "one", "three", "empty", "none", "raising", "raising-after-two", "refusing"])
def test_split_that_does_not_give_a_pair_fails_as_unpacking(vantro, client, tmp_path, monkeypatch,
                                                              answer):
    rebind_os(vantro, monkeypatch,
              path={"split": lambda p: answer() if callable(answer) else answer})
    expected = python_unpack(answer() if callable(answer) else answer)

    with pytest.raises(type(expected)) as info:
        client._get_stream("3/Blob", None, str(tmp_path / "out.bin"))

    assert str(info.value) == str(expected)
    assert listing(tmp_path) == []


# (where, attribute taken away): each lookup the download makes, in turn.
MISSING_STEPS = [
    ("path", "abspath"), ("path", "split"), ("path", "join"), ("path", "isdir"),
    ("path", "sep"), ("path", "exists"), ("path", "realpath"), ("path", "isfile"),
    ("path", "islink"), ("path", "dirname"), ("os", "path"), ("os", "replace"),
]


@pytest.mark.parametrize("where, name", MISSING_STEPS, ids=["%s.%s" % s for s in MISSING_STEPS])
@pytest.mark.parametrize("existing", [False, True], ids=["new", "existing"])
def test_missing_os_function_propagates_and_leaves_no_temporary_file(
        vantro, client, tmp_path, monkeypatch, errors, where, name, existing):
    target = tmp_path / ("out.bin" if name != "islink" else "dangling")
    if name == "islink":
        os.symlink(str(tmp_path / "nowhere" / "x"), str(target))
    elif existing:
        target.write_bytes(OLD)
    before = listing(tmp_path)
    rebind_os(vantro, monkeypatch, os_missing=[name] if where == "os" else [],
              path_missing=[name] if where == "path" else [])

    with pytest.raises(AttributeError):
        client._get_stream("3/Blob", None, str(target))

    assert listing(tmp_path) == before
    if existing and name != "islink":
        assert target.read_bytes() == OLD
    assert errors() == []


def test_os_taken_away_while_the_body_arrives_propagates_and_keeps_the_target(
        vantro, recorder, tmp_path, monkeypatch, errors):
    """The module's `os` deleted once the body is under way: the commit
    cannot look it up, and the NameError propagates; the old target stays
    (the temporary file too, which only `os` could remove)."""
    target = tmp_path / "out.bin"
    target.write_bytes(OLD)

    def chunks():
        yield b"new"
        monkeypatch.delattr(vantro, "os")

    recorder.response = StreamResponse(200, chunks)

    with pytest.raises(NameError):
        vantro.VantroClient("http://s")._get_stream("u", None, str(target))

    assert target.read_bytes() == OLD and errors() == []
    (temporary,) = [n for n in listing(tmp_path) if n != "out.bin"]
    assert TEMPORARY_NAME.match(temporary)


def test_missing_makedirs_propagates(vantro, client, tmp_path, monkeypatch):
    rebind_os(vantro, monkeypatch, os_missing=["makedirs"])

    with pytest.raises(AttributeError):
        client._get_stream("3/Blob", None, str(tmp_path / "new" / "out.bin"))
    assert listing(tmp_path) == []


def test_failed_removal_of_the_temporary_file_keeps_the_first_failure(
        vantro, client, tmp_path, monkeypatch, errors):
    """The commit fails with an OSError and so does removing the temporary
    file: the commit's error is the one logged; the temporary file stays."""
    target = tmp_path / "out.bin"

    def replace(src, dst):
        raise OSError(18, "Invalid cross-device link")

    def remove(path):
        raise PermissionError(13, "Permission denied", path)

    rebind_os(vantro, monkeypatch, replace=replace, remove=remove)

    assert client._get_stream("3/Blob", None, str(target)) is None

    assert errors() == [("root", "ERROR",
                         cannot_write(target) + "[Errno 18] Invalid cross-device link")]
    (temporary,) = listing(tmp_path)
    assert TEMPORARY_NAME.match(temporary)
    assert (tmp_path / temporary).read_bytes() == BODY


def test_removal_that_raises_otherwise_propagates_with_the_failure_as_context(
        vantro, client, tmp_path, monkeypatch, errors):
    def replace(src, dst):
        raise OSError(18, "Invalid cross-device link")

    def remove(path):
        raise RuntimeError("remove is broken")

    rebind_os(vantro, monkeypatch, replace=replace, remove=remove)

    with pytest.raises(RuntimeError) as info:
        client._get_stream("3/Blob", None, str(tmp_path / "out.bin"))
    assert isinstance(info.value.__context__, OSError)
    assert errors() == []


@pytest.mark.parametrize("collisions, saved", [(3, True), (100, False)])
def test_temporary_names_that_exist_are_drawn_again_a_hundred_times(
        vantro, client, tmp_path, monkeypatch, errors, collisions, saved):
    """A temporary name that exists already is drawn again; after 100 taken
    names the download gives up with the FileExistsError, logged."""
    taken = tmp_path / "taken"
    taken.write_bytes(b"someone else's")
    target = tmp_path / "out.bin"
    drawn = []

    def join(directory, name):
        if name.startswith(".vantro-"):
            drawn.append(name)
            if len(drawn) <= collisions:
                return str(taken)
        return os.path.join(directory, name)

    rebind_os(vantro, monkeypatch, path={"join": join})

    result = client._get_stream("3/Blob", None, str(target))

    assert taken.read_bytes() == b"someone else's"
    if saved:
        assert result == {"saved_to": str(target)} and target.read_bytes() == BODY
        assert len(drawn) == collisions + 1 and len(set(drawn)) == collisions + 1
    else:
        assert result is None and len(drawn) == 100
        ((_, level, message),) = errors()
        assert level == "ERROR" and message.startswith(cannot_write(target) + "[Errno 17] ")
    assert listing(tmp_path) == ["out.bin", "taken"] if saved else ["taken"]


def test_temporary_path_that_is_no_path_propagates(vantro, client, tmp_path, monkeypatch, errors):
    def join(directory, name):
        return 7.5 if name.startswith(".vantro-") else os.path.join(directory, name)

    rebind_os(vantro, monkeypatch, path={"join": join})

    with pytest.raises(TypeError):
        client._get_stream("3/Blob", None, str(tmp_path / "out.bin"))
    assert listing(tmp_path) == [] and errors() == []


class Logging:
    def __init__(self, error):
        self.error = error


def broken_logger(message):
    raise RuntimeError("the log is gone")


@pytest.mark.parametrize("logging_module", [Logging(broken_logger), object(), None],
                         ids=["raising", "missing", "deleted"])
@pytest.mark.parametrize("save_to", ["directory", "unwritable"])
def test_failing_log_propagates(vantro, client, tmp_path, monkeypatch, logging_module, save_to):
    """What would be logged (a refused target, a failed download) raises the
    log's own error when logging.error fails."""
    if logging_module is None:
        monkeypatch.delattr(vantro, "logging")
    else:
        monkeypatch.setattr(vantro, "logging", logging_module)
    path = str(tmp_path) + os.sep if save_to == "directory" else str(tmp_path / "no" / "dir")
    if save_to == "unwritable":
        (tmp_path / "no").write_bytes(b"a file, not a directory")

    expected = {Logging: RuntimeError, type(None): NameError}.get(type(logging_module),
                                                                 AttributeError)
    with pytest.raises(expected):
        client._get_stream("3/Blob", None, path)


@pytest.mark.parametrize("requests_module", [object(), None], ids=["without-get", "deleted"])
def test_requests_without_get_propagates(vantro, monkeypatch, tmp_path, requests_module):
    if requests_module is None:
        monkeypatch.delattr(vantro, "requests")
    else:
        monkeypatch.setattr(vantro, "requests", requests_module)
    with pytest.raises(AttributeError if requests_module is not None else NameError):
        vantro.VantroClient("http://s")._get_stream("u", None, str(tmp_path / "f"))
    assert listing(tmp_path) == []


class NoIterContent:
    status_code = 200


@pytest.mark.parametrize("response, error", [
    (NoIterContent(), AttributeError),
    (StreamResponse(200, 5), TypeError),
], ids=["missing", "not-iterable"])
@pytest.mark.parametrize("existing", [False, True], ids=["new", "existing"])
def test_body_that_cannot_be_read_propagates_and_keeps_the_target(
        vantro, recorder, tmp_path, errors, response, error, existing):
    target = tmp_path / "out.bin"
    if existing:
        target.write_bytes(OLD)
    if isinstance(response, StreamResponse):
        response.iter_content = lambda **kwargs: 5
    recorder.response = response

    with pytest.raises(error):
        vantro.VantroClient("http://s")._get_stream("u", None, str(target))

    assert listing(tmp_path) == (["out.bin"] if existing else [])
    if existing:
        assert target.read_bytes() == OLD
    assert errors() == []


class HeadersProperty(StreamResponse):
    @property
    def headers(self):
        raise LookupError("headers are gone")


class LengthRaises:
    def get(self, name):
        if name == "Content-Length":
            raise LookupError(name)
        return None


@pytest.mark.parametrize("response", [
    HeadersProperty(200, [b"abc"]),
    StreamResponse(200, [b"abc"], LengthRaises()),
], ids=["headers-attribute", "content-length"])
def test_headers_that_raise_at_any_step_propagate(vantro, recorder, tmp_path, response):
    recorder.response = response

    with pytest.raises(LookupError):
        vantro.VantroClient("http://s")._get_stream("u", None, str(tmp_path / "f"))
    assert listing(tmp_path) == []


# ---------------------------------------------------------------------------
# What os.path.isfile answers for a target whose stat failed


def test_regular_target_that_isfile_misses_goes_through_a_temporary_file(
        vantro, recorder, tmp_path, monkeypatch, errors):
    """os.path.isfile answers False for a regular file whose stat failed
    (EIO, say) while os.path.exists answers True: the target is still a
    regular file, never truncated and written in place.  Its old body stays
    while the new one arrives beside it, and a transfer that breaks off
    leaves it."""
    target = tmp_path / "out.bin"
    target.write_bytes(OLD)
    target.chmod(0o640)
    rebind_os(vantro, monkeypatch, path={"isfile": lambda p: False})
    seen = []

    def chunks(fail):
        def body():
            yield b"new "
            seen.append((target.read_bytes(), listing(tmp_path)))
            if fail:
                raise ConnectionResetError(104, "reset")
            yield b"body"
        return body

    recorder.response = StreamResponse(200, chunks(fail=True))
    client = vantro.VantroClient("http://s")
    assert client._get_stream("u", None, str(target)) is None
    assert errors() == [("root", "ERROR", cannot_write(target) + "[Errno 104] reset")]
    assert target.read_bytes() == OLD and listing(tmp_path) == ["out.bin"]

    recorder.response = StreamResponse(200, chunks(fail=False))
    assert client._get_stream("u", None, str(target)) == {"saved_to": str(target)}
    assert target.read_bytes() == b"new body" and listing(tmp_path) == ["out.bin"]
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    for old, names in seen:
        assert old == OLD
        assert len(names) == 2 and any(TEMPORARY_NAME.match(n) for n in names)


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


# ---------------------------------------------------------------------------
# Writing in place: devices, and targets beside which no file can be made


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


# ---------------------------------------------------------------------------
# More steps of the module's `os`, `os.path` and `requests` failing or lying


def test_target_that_isfile_reports_and_that_is_gone_is_made_new(vantro, client, tmp_path,
                                                                 monkeypatch, errors):
    target = tmp_path / "out.bin"
    rebind_os(vantro, monkeypatch,
              path={"isfile": lambda p: p == str(target) or os.path.isfile(p)})

    assert client._get_stream("3/Blob", None, str(target)) == {"saved_to": str(target)}
    assert target.read_bytes() == BODY and listing(tmp_path) == ["out.bin"] and errors() == []


def test_expanduser_that_raises_propagates(vantro, client, tmp_path, monkeypatch):
    def expanduser(p):
        raise LookupError("no home")

    rebind_os(vantro, monkeypatch, path={"expanduser": expanduser})
    with pytest.raises(LookupError):
        client._get_stream("3/Blob", None, "~/out.bin")


def test_isdir_that_raises_after_makedirs_found_a_name_propagates(vantro, client, tmp_path,
                                                                 monkeypatch):
    new = str(tmp_path / "new")

    def makedirs(p):
        raise FileExistsError(17, "File exists", p)

    def isdir(p):
        if p == new:
            raise LookupError("isdir gave up")
        return os.path.isdir(p)

    rebind_os(vantro, monkeypatch, makedirs=makedirs, path={"isdir": isdir})
    with pytest.raises(LookupError) as info:
        client._get_stream("3/Blob", None, new + "/out.bin")
    assert isinstance(info.value.__context__, FileExistsError)
    assert listing(tmp_path) == []


def test_missing_directory_below_the_root(vantro, client, monkeypatch, errors):
    """Every missing level is counted, up to the root (which makedirs,
    refusing here, never gets to write in)."""
    top = "/vantro-missing-%d" % os.getpid()
    assert not os.path.exists(top)

    def makedirs(p):
        raise PermissionError(13, "Permission denied", p)

    rebind_os(vantro, monkeypatch, makedirs=makedirs)
    assert client._get_stream("3/Blob", None, top + "/a/out.bin") is None
    assert errors() == [("root", "ERROR", cannot_write(top + "/a/out.bin") +
                         "[Errno 13] Permission denied: '%s/a'" % top)]
    assert not os.path.exists(top)
