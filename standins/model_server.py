"""A stand-in model server on 127.0.0.1 for the tests and the demo.

It answers what a test scripts for a method and path, records every request
it receives, and otherwise answers 404 with a JSON error body carrying a
"stacktrace", as the real server's failures do.  Never installed.
"""

import json
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Dict, List, Optional, Tuple
from urllib.parse import parse_qs, urlsplit


@dataclass
class Answer:
    status: int = 200
    body: bytes = b""
    content_type: str = "application/json"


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
class ModelServer:
    routes: Dict[Tuple[str, str], Handler] = field(default_factory=dict)
    requests: List[Recorded] = field(default_factory=list)

    def start(self) -> "ModelServer":
        server = self

        class RequestHandler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # keep test output clean
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                target = urlsplit(self.path)
                rec = Recorded(self.command, target.path, parse_qs(target.query, keep_blank_values=True),
                               dict(self.headers), body)
                server.requests.append(rec)
                handler = server.routes.get((self.command, target.path))
                if handler is None:
                    answer = json_answer({"stacktrace": "no route for " + target.path}, 404)
                else:
                    answer = handler(rec, self)
                if answer is not None:
                    self.send_response(answer.status)
                    self.send_header("Content-Type", answer.content_type)
                    self.send_header("Content-Length", str(len(answer.body)))
                    self.end_headers()
                    self.wfile.write(answer.body)

            do_GET = do_POST = do_DELETE = do_PUT = _serve

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), RequestHandler)
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()
        return self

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

    def on(self, method: str, path: str, answer) -> None:
        """Scripts the answer to `method` `path`: an Answer, or a Handler."""
        self.routes[(method, path)] = answer if callable(answer) else (lambda rec, h: answer)
