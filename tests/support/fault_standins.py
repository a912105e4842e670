"""What the fault sweeps (memory_sweep.py, syscall_sweep.py) put in place
of the model server and the host: prepared answers, a `requests` whose
verbs hand them out, and a log handler that keeps the last record.  Their
methods allocate next to nothing, so that a sweep's failures land in the
module's code and not in an HTTP stack."""

import logging
import re

import requests

TEMPORARY_NAME = re.compile(r"^\.vantro-[0-9a-f]{16}\.part$")
OLD = b"the old content, which is longer than nothing"
NOT_JSON = object()


def content(path):
    """The bytes of the file at `path`, or None when there is none."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class Answer:
    """A response: status, decoded body (or NOT_JSON), raw text, chunks and
    headers."""

    def __init__(self, status_code=200, body=None, text="", chunks=None, headers=None):
        self.status_code = status_code
        self._body = body
        self.text = text
        self._chunks = chunks
        self.headers = headers if headers is not None else {}

    def json(self):
        if self._body is NOT_JSON:
            raise ValueError("Expecting value: line 1 column 1 (char 0)")
        return self._body

    def iter_content(self, chunk_size=1):
        return iter(self._chunks)


class StandInRequests:
    """`requests` for the client: each verb returns the next prepared answer,
    or raises what `failure()` makes."""

    codes = requests.codes
    Response = requests.Response

    def __init__(self):
        self.next = None
        self.failure = None

    def _answer(self):
        if self.failure is not None:
            raise self.failure()
        return self.next()

    def get(self, url, params=None, stream=False):
        return self._answer()

    def post(self, url, data=None, json=None):
        return self._answer()

    def delete(self, url):
        return self._answer()


class LastRecord(logging.Handler):
    """Keeps the last record logged, and nothing more."""

    def __init__(self):
        logging.Handler.__init__(self)
        self.last = None

    def emit(self, record):
        self.last = record
