"""A stand-in process proxy on 127.0.0.1 for the tests and the demo.

It accepts proxy requests at "/", records each one (method, path, headers,
JSON body) and answers what the test scripted: an answer object, JSON null,
an answer with an "error" member, a failure status with a "msg" body, or a
plain-text body.  It never runs the command lists it receives: a command is
data to record and nothing more.  Never installed.
"""

import json
from http.server import BaseHTTPRequestHandler
from typing import Any, Callable, Dict, List, Optional, Union

from loopback import Answer, LoopbackServer, read_body, send


class Received:
    def __init__(self, method: str, path: str, headers: Dict[str, str], body: bytes) -> None:
        self.method = method
        self.path = path  # the request target as sent, query included
        self.headers = headers
        self.body = body

    def __repr__(self):
        return f"Received({self.method!r}, {self.path!r}, {self.body!r})"

    def json(self):
        return json.loads(self.body)

    @property
    def command(self) -> List[Any]:
        return self.json()["params"]["command"]

    @property
    def input(self):
        return self.json()["params"]["input"]


def answer(value, status: int = 200) -> Answer:
    """A JSON answer: any JSON value (None is sent as null)."""
    return Answer(status, json.dumps(value).encode())


def failure(msg: str, status: int = 500) -> Answer:
    """A failure status with the proxy's JSON error body."""
    return answer({"msg": msg}, status)


def plain(text: str, status: int = 500) -> Answer:
    """A body that is not JSON."""
    return Answer(status, text.encode(), "text/plain")


# A script entry is an Answer, or a callable that takes the received request
# and returns an Answer.
Script = Callable[[Received], Answer]


class ProxyServer(LoopbackServer):
    """Answers every request with `script` (default: a successful answer
    echoing the input) and keeps every request in `received`."""

    def __init__(self, script: Optional[Union[Answer, Script]] = None) -> None:
        self.script = script
        self.received = []  # type: List[Received]

    def serve(self, h: BaseHTTPRequestHandler) -> None:
        body = read_body(h)
        # http.server folds a leading "//" of h.path into "/"; record the
        # target exactly as the client sent it.
        target = h.requestline.split(" ")[1]
        rec = Received(h.command, target, dict(h.headers), body)
        self.received.append(rec)
        reply = self._reply(rec)
        send(h, reply.status, reply.body, reply.content_type)

    def _reply(self, rec: Received) -> Answer:
        if rec.method != "POST" or rec.path != "/":
            return failure(f"no such resource: {rec.method} {rec.path}", 404)
        try:
            request = rec.json()
        except ValueError:
            return failure("request body is not JSON", 400)
        if self.script is None:
            params = request.get("params") if isinstance(request, dict) else None
            data = params.get("input") if isinstance(params, dict) else None
            return answer({"error": None, "output": data})
        return self.script(rec) if callable(self.script) else self.script

    def answer_with(self, reply) -> None:
        """Scripts the next answers: an Answer, or a callable taking the
        received request and returning one."""
        self.script = reply

    @property
    def last(self) -> Received:
        return self.received[-1]
