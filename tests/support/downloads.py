"""What the download tests (test_download_*.py) share: the stand-in model
server's download routes, a server and a client of their own for each
thread of a test, what a test logged, a streamed response for the recording
`requests`, an overlay of the module's `os`, and the bodies and names the
checks compare.

A download either puts the whole body in place and returns
{"saved_to": path}, or logs why it could not and leaves the target as it
was; either way the target stays the same file (owner, group, mode, other
hard links)."""

import logging
import os
import re
import threading

import pytest

from model_server import (Answer, ModelServer, broken_body, bytes_answer, generated_blocks,
                          generated_body)

BODY = b"".join(generated_blocks(200_003))  # three chunks and a bit
LARGE = 8 * 1024 * 1024 + 123
OLD = b"the old content, which is longer than nothing"
TEMPORARY_NAME = re.compile(r"^\.vantro-[0-9a-f]{16}\.part$")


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


class PerThread:
    """Stands for one object per thread: each thread that reads an attribute
    gets it from an object of its own, made by `make()` on that thread's
    first use.  A fixture built on it gives every thread of a test its own
    server or client, so that what a test counts is its own; in a plain run
    there is one.  `close()` hands each object made to `dispose`."""

    def __init__(self, make, dispose=None):
        self._make = make
        self._dispose = dispose
        self._local = threading.local()
        self._made = []

    def own(self):
        """The calling thread's object."""
        obj = getattr(self._local, "obj", None)
        if obj is None:
            obj = self._local.obj = self._make()
            self._made.append(obj)
        return obj

    def __getattr__(self, name):
        return getattr(self.own(), name)

    def close(self):
        while self._made:
            obj = self._made.pop()
            if self._dispose is not None:
                self._dispose(obj)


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


def listing(path):
    return sorted(os.listdir(str(path)))


def cannot_write(full):
    return f"Cannot write to file {full}: "


# ---------------------------------------------------------------------------
# Through a recording `requests`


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


# ---------------------------------------------------------------------------
# The module's `os` and `os.path`, with steps replaced or taken away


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
