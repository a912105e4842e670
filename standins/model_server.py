"""A stand-in model server on 127.0.0.1 for the tests and the demo.

It answers what a test scripts for a method and path, records every request
it receives, and otherwise answers 404 with a JSON error body carrying a
"stacktrace", as the real server's failures do.  Never installed.
"""

import json
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler
from typing import Callable, Dict, List, Optional, Tuple
from urllib.parse import parse_qs, urlsplit

from loopback import Answer, LoopbackServer, read_body, send


@dataclass
class Recorded:
    method: str
    path: str  # the raw request target without the query
    query: Dict[str, List[str]]
    headers: Dict[str, str]
    body: bytes

    def json(self):
        return json.loads(self.body)

    def form(self) -> Dict[str, List[str]]:
        return parse_qs(self.body.decode(), keep_blank_values=True)


def json_answer(value, status=200) -> Answer:
    return Answer(status, json.dumps(value).encode())


def text_answer(text: str, status: int) -> Answer:
    return Answer(status, text.encode(), "text/plain")


# A handler takes the recorded request and returns an Answer, or writes the
# response itself through the request handler and returns None.
Handler = Callable[[Recorded, BaseHTTPRequestHandler], Optional[Answer]]


@dataclass
class ModelServer(LoopbackServer):
    routes: Dict[Tuple[str, str], Handler] = field(default_factory=dict)
    requests: List[Recorded] = field(default_factory=list)

    def serve(self, h: BaseHTTPRequestHandler) -> None:
        body = read_body(h)
        target = urlsplit(h.path)
        rec = Recorded(h.command, target.path, parse_qs(target.query, keep_blank_values=True),
                       dict(h.headers), body)
        self.requests.append(rec)
        handler = self.routes.get((h.command, target.path))
        if handler is None:
            answer = json_answer({"stacktrace": "no route for " + target.path}, 404)
        else:
            answer = handler(rec, h)
        if answer is not None:
            send(h, answer.status, answer.body, answer.content_type)

    def on(self, method: str, path: str, answer) -> None:
        """Scripts the answer to `method` `path`: an Answer, or a Handler."""
        self.routes[(method, path)] = answer if callable(answer) else (lambda rec, h: answer)

    def add_job(self, key: str, records: List[dict], start: Optional[Tuple[str, str]] = None
                ) -> "ScriptedJob":
        """Serves the job resource GET /3/Jobs/<key>: each poll answers
        {"jobs": [record]} with the next of `records`, the last one repeated.
        With `start` (method, path) that request answers the job's entity."""
        job = ScriptedJob(key, list(records))
        self.on("GET", "/3/Jobs/" + key, job)
        if start is not None:
            self.on(start[0], start[1], json_answer(job_entity(key)))
        return job


# ---------------------------------------------------------------------------
# Jobs


def job_entity(key: str) -> dict:
    """The answer to a request that starts a job: it names the job's key."""
    return {"job": {"key": {"name": key, "type": "Key<Job>"}, "description": "scripted job"}}


def job_record(key: str, status: str, progress: float, exception: Optional[str] = None,
               stacktrace: Optional[str] = None) -> dict:
    """A job record as the server shapes it."""
    return {"key": {"name": key}, "status": status, "progress": progress,
            "exception": exception, "stacktrace": stacktrace, "msec": 0}


def job_lifecycle(key: str, progress=(0.0, 0.5, 1.0), exception: Optional[str] = None,
                  stacktrace: str = "") -> List[dict]:
    """Records of a job that is created, runs through `progress` and ends:
    "DONE" at 1.0, or "FAILED" with `exception` and `stacktrace` when an
    exception is given."""
    records = [job_record(key, "CREATED", 0.0)]
    records += [job_record(key, "RUNNING", p) for p in progress[:-1]]
    if exception is None:
        records.append(job_record(key, "DONE", progress[-1], None, stacktrace))
    else:
        records.append(job_record(key, "FAILED", progress[-1], exception, stacktrace))
    return records


class ScriptedJob:
    """The job resource of one job; `polls` counts the GETs it answered."""

    def __init__(self, key: str, records: List[dict]):
        self.key = key
        self.records = records
        self.polls = 0

    def __call__(self, rec: Recorded, handler: BaseHTTPRequestHandler) -> Answer:
        record = self.records[min(self.polls, len(self.records) - 1)]
        self.polls += 1
        return json_answer({"jobs": [record]})


# ---------------------------------------------------------------------------
# Downloads

PATTERN_PERIOD = 251  # prime, so no chunk boundary lines up with the pattern
_BLOCK = 1 << 20
_PATTERN = bytes((i * 7 + 3) % 256 for i in range(PATTERN_PERIOD))
_PATTERN_BUFFER = _PATTERN * (_BLOCK // PATTERN_PERIOD + 2)


def bytes_answer(body: bytes, status: int = 200) -> Answer:
    return Answer(status, body, "application/octet-stream")


def generated_blocks(size: int, offset: int = 0):
    """The generated body's bytes from `offset`, `size` of them, in blocks of
    at most 1 MiB; never the whole body at once."""
    view = memoryview(_PATTERN_BUFFER)
    end = offset + size
    while offset < end:
        n = min(_BLOCK, end - offset)
        phase = offset % PATTERN_PERIOD
        yield view[phase:phase + n]
        offset += n


def generated_body(size: int) -> Handler:
    """A handler that streams a generated body of `size` bytes."""

    def handler(rec: Recorded, h: BaseHTTPRequestHandler) -> None:
        h.send_response(200)
        h.send_header("Content-Type", "application/octet-stream")
        h.send_header("Content-Length", str(size))
        h.end_headers()
        for block in generated_blocks(size):
            h.wfile.write(block)

    return handler


def broken_body(declared: int, sent: int, chunked: bool = False) -> Handler:
    """A handler whose body is not what it announces: it declares `declared`
    bytes (by Content-Length, or as one chunk of a chunked body), sends
    `sent` bytes and closes the connection.  Fewer is a transfer that breaks
    off; more, a server that lies about its length (for a chunked body, the
    surplus stands where the next chunk's size line belongs)."""

    def handler(rec: Recorded, h: BaseHTTPRequestHandler) -> None:
        h.send_response(200)
        h.send_header("Content-Type", "application/octet-stream")
        if chunked:
            h.send_header("Transfer-Encoding", "chunked")
        else:
            h.send_header("Content-Length", str(declared))
        h.end_headers()
        if chunked:
            h.wfile.write(b"%x\r\n" % declared)
        for block in generated_blocks(sent):
            h.wfile.write(block)
        h.close_connection = True

    return handler


def main(argv: List[str]) -> None:
    """python model_server.py SIZE: serves a generated body of SIZE bytes at
    GET /3/Generated (and one of 64 KiB at GET /3/Small), prints the base
    address and runs until stdin closes."""
    import sys

    server = ModelServer().start()
    server.on("GET", "/3/Generated", generated_body(int(argv[0])))
    server.on("GET", "/3/Small", generated_body(65536))
    print(server.address, flush=True)
    sys.stdin.read()
    server.stop()


if __name__ == "__main__":
    import sys

    main(sys.argv[1:])
