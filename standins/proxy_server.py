"""A stand-in process proxy on 127.0.0.1 for the tests and the demo.

It accepts proxy requests at "/", records each one (method, path, headers,
JSON body) and answers what the test scripted: an answer object, JSON null,
an answer with an "error" member, a failure status with a "msg" body, or a
plain-text body.  It never runs the command lists it receives: a command is
data to record and nothing more.  Never installed.
"""

import json
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Dict, List, Optional, Union


@dataclass
class Answer:
    status: int = 200
    body: bytes = b""
    content_type: str = "application/json"


@dataclass
class Received:
    method: str
    path: str  # the request target as sent, query included
    headers: Dict[str, str]
    body: bytes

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


@dataclass
class ProxyServer:
    """Answers every request with `script` (default: a successful answer
    echoing the input) and keeps every request in `received`."""

    script: Optional[Union[Answer, Script]] = None
    received: List[Received] = field(default_factory=list)

    def start(self) -> "ProxyServer":
        proxy = self

        class RequestHandler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # keep test output clean
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                # http.server folds a leading "//" of self.path into "/"; record
                # the target exactly as the client sent it.
                target = self.requestline.split(" ")[1]
                rec = Received(self.command, target, dict(self.headers), body)
                proxy.received.append(rec)
                reply = proxy._reply(rec)
                self.send_response(reply.status)
                self.send_header("Content-Type", reply.content_type)
                self.send_header("Content-Length", str(len(reply.body)))
                self.end_headers()
                self.wfile.write(reply.body)

            do_GET = do_POST = do_PUT = do_DELETE = _serve

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), RequestHandler)
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()
        return self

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

    def stop(self) -> None:
        self._httpd.shutdown()
        self._httpd.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def address(self) -> str:
        host, port = self._httpd.server_address[:2]
        return f"http://{host}:{port}"

    def answer_with(self, reply) -> None:
        """Scripts the next answers: an Answer, or a callable taking the
        received request and returning one."""
        self.script = reply

    @property
    def last(self) -> Received:
        return self.received[-1]
