"""Streamed download, what fails: a transfer that breaks off, a body
shorter or longer than its declared length, a full disk, a read-only file
system and a write past the file-size limit are logged ("Cannot write to
file <path>: ...") with None returned and the target as it was; a stream,
headers, a log or a module `os` that raises, or lacks what the download
looks up, propagates its error with the target as it was."""

import copy
import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import IN_SUBPROCESS, STANDINS, run_isolated
from downloads import OLD, StreamResponse, cannot_write, listing, rebind_os
from downloads import client, errors, files  # noqa: F401 (fixtures)
from leak_hunt import in_a_child
from model_server import generated_blocks


# ---------------------------------------------------------------------------
# The transfer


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


@pytest.fixture
def descriptors():
    """The descriptors that this process opened since the test began and
    still holds."""
    if not os.path.isdir("/proc/self/fd"):
        pytest.skip("no /proc/self/fd on this system")
    before = set(os.listdir("/proc/self/fd"))
    return lambda: sorted(set(os.listdir("/proc/self/fd")) - before)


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


# ---------------------------------------------------------------------------
# The declared length and the headers, through a recording `requests`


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
# A write past the file-size limit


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
# The module's `os`, `os.path` and `logging` failing or lying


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
