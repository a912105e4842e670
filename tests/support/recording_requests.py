"""A recording stand-in for `requests`, which the `recorder` fixture
(conftest.py) binds into the module's namespace: it records every call and
answers with a scripted response."""

import threading


class Call:
    def __init__(self, verb, args, kwargs):
        self.verb, self.args, self.kwargs = verb, args, kwargs

    def __repr__(self):
        return f"Call({self.verb!r}, {self.args!r}, {self.kwargs!r})"


class FakeResponse:
    """A response with a scripted status and JSON body."""

    def __init__(self, status_code=200, body=None, text=None):
        self.status_code = status_code
        self._body = body
        self.text = text if text is not None else repr(body)

    def json(self):
        return self._body


class RecordingRequests:
    """Stands in for the `requests` module inside the client: records every
    call and answers with `response`.  The threads of one test share it
    (tools/test-threads.sh), so each keeps its own `calls`, and its own
    `response` once it sets one; a response set on the thread that made the
    recorder (by a fixture, or in a plain run) answers every thread."""

    def __init__(self, real):
        self.codes = real.codes
        self.Response = real.Response
        self._maker = threading.get_ident()
        self._local = threading.local()
        self._response = FakeResponse(200, {"ok": True})

    @property
    def calls(self):
        if not hasattr(self._local, "calls"):
            self._local.calls = []
        return self._local.calls

    @property
    def response(self):
        return getattr(self._local, "response", self._response)

    @response.setter
    def response(self, value):
        if threading.get_ident() == self._maker:
            self._response = value
        else:
            self._local.response = value

    def _record(self, verb, args, kwargs):
        self.calls.append(Call(verb, args, kwargs))
        return self.response

    def get(self, *args, **kwargs):
        return self._record("get", args, kwargs)

    def post(self, *args, **kwargs):
        return self._record("post", args, kwargs)

    def delete(self, *args, **kwargs):
        return self._record("delete", args, kwargs)
