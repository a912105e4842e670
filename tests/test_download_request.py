"""Streamed download, the request and what its answer saves:
VantroClient._get_stream asks for the resource with its parameters as a
stream, reads the body in chunks of 64 KiB and saves it for status 200
alone; with no target it saves nothing after the request, and a target of
the wrong type, a `requests` without `get` and a refused connection
raise."""

import hashlib
import logging

import pytest

from conftest import refcounts, settled_refcounts
from downloads import BODY, LARGE, StreamResponse, listing
from downloads import client, errors, files  # noqa: F401 (fixtures)
from model_server import generated_blocks


# ---------------------------------------------------------------------------
# Against the stand-in model server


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


# ---------------------------------------------------------------------------
# Through a recording `requests`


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


def test_wrong_argument_type_sends_nothing(vantro, recorder, tmp_path):
    with pytest.raises(TypeError) as info:
        vantro.VantroClient("http://s")._get_stream("u", None, tmp_path / "out.bin")

    assert str(info.value) == \
        "Argument 'save_to' has incorrect type (expected str, got PosixPath)"
    assert recorder.calls == []


@pytest.mark.parametrize("requests_module", [object(), None], ids=["without-get", "deleted"])
def test_requests_without_get_propagates(vantro, monkeypatch, tmp_path, requests_module):
    if requests_module is None:
        monkeypatch.delattr(vantro, "requests")
    else:
        monkeypatch.setattr(vantro, "requests", requests_module)
    with pytest.raises(AttributeError if requests_module is not None else NameError):
        vantro.VantroClient("http://s")._get_stream("u", None, str(tmp_path / "f"))
    assert listing(tmp_path) == []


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
    before = refcounts(watched)
    for _ in range(100):
        run()
    assert settled_refcounts(watched, before) == before
