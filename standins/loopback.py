"""What the stand-in servers share: an HTTP server on 127.0.0.1 with a port
the OS picks, served from a thread, and the address of a port that nothing
listens on.  Never installed."""

import socket
import socketserver
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer


class ThreadingHTTPServer(socketserver.ThreadingMixIn, HTTPServer):
    """http.server.ThreadingHTTPServer, which 3.6 lacks."""

    daemon_threads = True
    # The tests in 8 threads share one server per test: a listen backlog of
    # socketserver's 5 can refuse the eighth client at once.
    request_queue_size = 64


class Answer:
    """A scripted answer: status, body and its content type."""

    def __init__(self, status: int = 200, body: bytes = b"",
                 content_type: str = "application/json") -> None:
        self.status = status
        self.body = body
        self.content_type = content_type

    def __repr__(self):
        return f"Answer({self.status!r}, {self.body!r}, {self.content_type!r})"


class LoopbackServer:
    """Base of the stand-in servers.  A subclass answers each request in
    `serve(handler)`; the request's body is read with `read_body` and an
    answer written with `send`."""

    def serve(self, handler: BaseHTTPRequestHandler) -> None:
        raise NotImplementedError

    def start(self):
        serve = self.serve

        class RequestHandler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # keep test output clean
                pass

            def handle(self):
                try:
                    super().handle()
                except (BrokenPipeError, ConnectionResetError):  # the client went away
                    pass

            def _serve(self):
                serve(self)

            do_GET = do_POST = do_DELETE = do_PUT = _serve

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), RequestHandler)
        self._httpd.daemon_threads = True
        # A short poll interval lets stop() return quickly.
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.02,),
                                        daemon=True)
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


def read_body(handler: BaseHTTPRequestHandler) -> bytes:
    length = int(handler.headers.get("Content-Length") or 0)
    return handler.rfile.read(length) if length else b""


def send(handler: BaseHTTPRequestHandler, status: int, body: bytes, content_type: str) -> None:
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def closed_address() -> str:
    """The base address of a loopback port that nothing listens on."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"http://127.0.0.1:{port}"
