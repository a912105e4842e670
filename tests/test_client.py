"""VantroClient's verbs and response handling, end to end against the
stand-in model server and call by call with a recording `requests`."""

import json

import pytest
import requests
from conftest import refcounts, settled_refcounts
from model_server import Answer, json_answer, text_answer

from recording_requests import FakeResponse

CONSTANT = "Cannot pass in constant response column to MLI"
NFOLD = "Not enough data to create nfold CV for MLI"


@pytest.fixture
def client(vantro, server):
    return vantro.VantroClient(server.address)


# ---------------------------------------------------------------------------
# Construction


def test_default_address(vantro):
    assert vantro.VantroClient().address == "http://localhost:54321"


@pytest.mark.parametrize("address", ["http://h:1/", "no scheme at all", ""])
def test_address_stored_unchanged(vantro, address):
    assert vantro.VantroClient(address).address == address


# ---------------------------------------------------------------------------
# Call shapes, through the recording stand-in


@pytest.mark.parametrize("verb, args, expected", [
    ("_get", ("3/Frames", {"a": 1}), ("get", {"params": {"a": 1}})),
    ("_get", ("3/Frames", None), ("get", {"params": None})),
    ("_delete", ("3/Frames/x",), ("delete", {})),
    ("_get_empty", ("3/Cloud",), ("get", {})),
    ("_post", ("3/Parse", {"k": [1]}), ("post", {"json": {"k": [1]}})),
    ("_post", ("3/Parse", None), ("post", {"json": None})),
    ("_post_empty", ("3/Shutdown",), ("post", {})),
    ("_post_form", ("3/Parse", {"a": 1, "b": None, "c": [1, 2]}),
     ("post", {"data": {"a": "1", "c": "[1,2]"}})),
])
def test_each_verb_makes_one_call_of_the_right_shape(vantro, recorder, verb, args, expected):
    c = vantro.VantroClient("http://h:1")
    getattr(c, verb)(*args)
    assert len(recorder.calls) == 1
    call = recorder.calls[0]
    assert (call.verb, call.kwargs) == expected
    assert call.args == ("http://h:1/" + args[0],)


@pytest.mark.parametrize("address, uri, url", [
    ("http://h:1/", "/x", "http://h:1///x"),
    ("http://h:1", "/x", "http://h:1//x"),
    ("http://h:1", "a b?c=d", "http://h:1/a b?c=d"),
])
def test_url_is_plain_concatenation(vantro, recorder, address, uri, url):
    vantro.VantroClient(address)._get(uri, {})
    assert recorder.calls[0].args == (url,)


def test_caller_dictionary_passed_unchanged(vantro, recorder):
    data = {"a": 1}
    vantro.VantroClient("http://h")._get("x", data)
    assert recorder.calls[0].kwargs["params"] is data
    vantro.VantroClient("http://h")._post("x", data)
    assert recorder.calls[1].kwargs["json"] is data


@pytest.mark.parametrize("address, uri", [(None, "x"), ("http://h", None), (5, "x")])
@pytest.mark.parametrize("verb", ["_get", "_delete", "_get_empty", "_post_form", "_post",
                                  "_post_empty"])
def test_unusable_address_or_uri_sends_nothing(vantro, recorder, verb, address, uri):
    c = vantro.VantroClient("x")
    c.address = address
    args = (uri, {}) if verb in ("_get", "_post_form", "_post") else (uri,)
    with pytest.raises(TypeError):
        getattr(c, verb)(*args)
    assert recorder.calls == []


@pytest.mark.parametrize("verb", ["_get", "_delete", "_get_empty", "_post_form", "_post",
                                  "_post_empty"])
def test_missing_address_sends_nothing(vantro, recorder, verb):
    c = vantro.VantroClient("http://h")
    del c.address
    args = ("x", {}) if verb in ("_get", "_post_form", "_post") else ("x",)
    with pytest.raises(AttributeError, match="address"):
        getattr(c, verb)(*args)
    assert recorder.calls == []


@pytest.mark.parametrize("json_module, error", [
    (object(), AttributeError),
    (None, NameError),
], ids=["without-dumps", "deleted"])
def test_get_empty_without_json_dumps_sends_nothing(vantro, recorder, monkeypatch, json_module,
                                                     error):
    """json.dumps is looked up before the request: where it is missing,
    nothing is sent."""
    if json_module is None:
        monkeypatch.delattr(vantro, "json")
    else:
        monkeypatch.setattr(vantro, "json", json_module)
    with pytest.raises(error, match="dumps" if error is AttributeError else "json"):
        vantro.VantroClient("http://h")._get_empty("x")
    assert recorder.calls == []


def test_get_empty_failing_request_never_dumps(vantro, monkeypatch):
    dumped = []
    monkeypatch.setattr(vantro, "json", type("J", (), {"dumps": staticmethod(dumped.append)}))
    monkeypatch.setattr(vantro, "requests", type("R", (), {
        "get": staticmethod(lambda url: (_ for _ in ()).throw(requests.Timeout("slow")))}))
    with pytest.raises(requests.Timeout, match="slow"):
        vantro.VantroClient("http://h")._get_empty("x")
    assert dumped == []


def test_post_form_with_none_data_sends_nothing(vantro, recorder):
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        vantro.VantroClient("http://h")._post_form("x", None)
    assert recorder.calls == []


def test_globals_are_read_at_each_call(vantro, recorder, monkeypatch):
    seen = []
    monkeypatch.setattr(vantro, "prepare_data_payload", lambda d: seen.append(d) or {"z": "1"})
    vantro.VantroClient("http://h")._post_form("x", {"a": 1})
    assert seen == [{"a": 1}]
    assert recorder.calls[0].kwargs == {"data": {"z": "1"}}
    monkeypatch.setattr(vantro, "json", type("J", (), {"dumps": staticmethod(lambda v: "dumped")}))
    assert vantro.VantroClient("http://h")._get_empty("x") == "dumped"


def test_handle_is_reached_through_the_object(vantro, recorder):
    class Sub(vantro.VantroClient):
        def _handle(self, r):
            return ("sub", r)

    c = Sub("http://h")
    assert c._get("x", None) == ("sub", recorder.response)
    c._handle = lambda r: "instance"
    assert c._post_empty("x") == "instance"


# ---------------------------------------------------------------------------
# End to end


def test_get_sends_query_and_returns_decoded_body(client, server):
    server.on("GET", "/3/Frames", json_answer({"frames": [1, 2]}))
    assert client._get("3/Frames", {"row_count": 10, "cols": "a"}) == {"frames": [1, 2]}
    assert server.requests[-1].query == {"row_count": ["10"], "cols": ["a"]}


def test_get_without_query(client, server):
    server.on("GET", "/x", json_answer([]))
    assert client._get("x", None) == []
    assert server.requests[-1].query == {}


def test_get_empty_returns_json_text(client, server):
    server.on("GET", "/x", json_answer({}))
    assert client._get_empty("x") == "{}"
    server.on("GET", "/y", json_answer({"a": [1, "é"]}))
    assert client._get_empty("y") == json.dumps({"a": [1, "é"]})


def test_post_form_sends_encoded_fields(client, server):
    server.on("POST", "/3/Parse", json_answer({"ok": 1}))
    fields = {"source": ["a", "b"], "dest": {"__meta": {"schema_name": "FrameKeyV3"}, "name": "d"},
              "n": 5, "flag": True, "skip": None}
    assert client._post_form("3/Parse", fields) == {"ok": 1}
    rec = server.requests[-1]
    assert rec.headers["Content-Type"] == "application/x-www-form-urlencoded"
    assert rec.form() == {"source": ["[a,b]"], "dest": ["d"], "n": ["5"], "flag": ["True"]}


def test_post_sends_json(client, server):
    server.on("POST", "/x", json_answer(True))
    assert client._post("x", {"a": [1, None]}) is True
    assert server.requests[-1].json() == {"a": [1, None]}


@pytest.mark.parametrize("verb, method", [("_post_empty", "POST"), ("_delete", "DELETE")])
def test_bodyless_verbs(client, server, verb, method):
    server.on(method, "/x", json_answer(None))
    assert getattr(client, verb)("x") is None
    assert server.requests[-1].method == method
    assert server.requests[-1].body == b""


def test_post_none_sends_no_body(client, server):
    server.on("POST", "/x", json_answer(1))
    assert client._post("x", None) == 1
    assert server.requests[-1].body == b""


# ---------------------------------------------------------------------------
# Response handling


@pytest.mark.parametrize("answer, exc_type, arg", [
    (Answer(204, b""), "VantroClientException", ""),
    (Answer(201, b'{"stacktrace": "created?"}'), "VantroClientException", "created?"),
    (text_answer("plain failure", 500), "VantroClientException", "plain failure"),
    (text_answer("Response cannot be constant (not JSON)", 500), "VantroClientException",
     "Response cannot be constant (not JSON)"),
    (json_answer({"stacktrace": "x: Response cannot be constant"}, 400), "InvalidDataError", CONSTANT),
    (json_answer({"msg": "Response cannot be constant", "stacktrace": "s"}, 400), "InvalidDataError",
     CONSTANT),
    (json_answer({"stacktrace": "Not enough data to create, Response cannot be constant"}, 400),
     "InvalidDataError", CONSTANT),
    (json_answer({"stacktrace": "Not enough data to create folds"}, 400), "InvalidDataError", NFOLD),
    (json_answer({"stacktrace": "not enough data to create folds"}, 400), "VantroClientException",
     "not enough data to create folds"),
    (json_answer({"stacktrace": ["a", "b"]}, 404), "VantroClientException", ["a", "b"]),
    (json_answer({"stacktrace": None}, 500), "VantroClientException", None),
])
def test_failure_answers(vantro, client, server, answer, exc_type, arg):
    server.on("GET", "/x", answer)
    with pytest.raises(getattr(vantro, exc_type)) as info:
        client._get("x", None)
    assert info.type is getattr(vantro, exc_type)
    assert info.value.args == (arg,)


@pytest.mark.parametrize("answer, exc_type", [
    (json_answer({"no": "stacktrace"}, 404), KeyError),
    (json_answer(["a list"], 404), TypeError),
])
def test_failure_body_of_wrong_shape(client, server, answer, exc_type):
    server.on("GET", "/x", answer)
    with pytest.raises(exc_type):
        client._get("x", None)


def test_non_json_failure_keeps_decoding_error_as_context(vantro, client, server):
    server.on("GET", "/x", text_answer("<html>oops</html>", 502))
    with pytest.raises(vantro.VantroClientException) as info:
        client._get("x", None)
    assert info.value.args == ("<html>oops</html>",)
    assert isinstance(info.value.__context__, ValueError)  # the JSON decoding error
    assert info.value.__cause__ is None


@pytest.mark.parametrize("body", [b"", b"not json"])
def test_success_with_undecodable_body_raises_decoding_error(vantro, client, server, body):
    server.on("GET", "/x", Answer(200, body, "text/plain"))
    with pytest.raises(ValueError) as info:
        client._get("x", None)
    assert not isinstance(info.value, vantro.VantroClientException)


def test_transport_error_propagates(vantro):
    from loopback import closed_address

    with pytest.raises(requests.ConnectionError):
        vantro.VantroClient(closed_address())._get("x", None)


def test_handle_step_order(vantro):
    """Status first, then json(), then the raw text once per phrase test."""
    log = []

    class Probe:
        @property
        def status_code(self):
            log.append("status_code")
            return 500

        def json(self):
            log.append("json")
            return {"stacktrace": "st"}

        @property
        def text(self):
            log.append("text")
            return "body"

    with pytest.raises(vantro.VantroClientException):
        vantro.VantroClient()._handle(Probe())
    assert log == ["status_code", "json", "text", "text"]


def test_handle_compares_with_requests_codes_ok_at_each_call(vantro, monkeypatch):
    fake = type("Req", (), {"codes": type("C", (), {"ok": 299})})
    monkeypatch.setattr(vantro, "requests", fake)
    assert vantro.VantroClient()._handle(FakeResponse(299, [7])) == [7]
    with pytest.raises(vantro.VantroClientException):
        vantro.VantroClient()._handle(FakeResponse(200, {"stacktrace": "x"}))


def test_base_exception_from_json_is_not_translated(vantro):
    class R:
        status_code = 500
        text = "t"

        def json(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        vantro.VantroClient()._handle(R())


def test_raised_inside_an_except_block_chains_the_handled_error(vantro):
    try:
        try:
            raise LookupError("outer")
        except LookupError:
            vantro.VantroClient()._handle(FakeResponse(500, {"stacktrace": "s"}))
    except vantro.VantroClientException as e:
        assert isinstance(e.__context__, LookupError)
    else:
        pytest.fail("no exception")


def test_host_exception_called_with_one_text(vantro, monkeypatch):
    seen = []

    class Recording(Exception):
        def __init__(self, *args):
            seen.append(args)
            super().__init__(*args)

    monkeypatch.setattr(vantro, "InvalidDataError", Recording)
    with pytest.raises(Recording):
        vantro.VantroClient()._handle(
            FakeResponse(400, {"stacktrace": ""}, text="Not enough data to create"))
    assert seen == [(NFOLD,)]


class Refusing:
    """An exception type whose construction itself fails."""

    def __init__(self, arg):
        raise LookupError("cannot build from %r" % (arg,))


def python_raise(make, arg):
    """What `raise make(arg)` raises in Python."""
    try:
        raise make(arg)
    except BaseException as e:  # noqa: BLE001 - whatever the statement raises
        return e


@pytest.mark.parametrize("make", [
    lambda arg: "not an exception",
    lambda arg: ValueError,                 # a class: raise instantiates it
    lambda arg: KeyError("made", arg),      # an instance of another type
    Refusing,                               # the call raises: that error, unchanged
], ids=["text", "class", "instance", "raising"])
def test_rebound_exception_type_raises_as_the_raise_statement(vantro, monkeypatch, make):
    monkeypatch.setattr(vantro, "VantroClientException", make)
    expected = python_raise(make, "s")

    with pytest.raises(type(expected)) as info:
        vantro.VantroClient()._handle(FakeResponse(500, {"stacktrace": "s"}))

    assert info.value.args == expected.args


@pytest.mark.parametrize("name, response", [
    ("InvalidDataError", FakeResponse(400, {"stacktrace": "Not enough data to create folds"})),
    ("VantroClientException", FakeResponse(500, {"stacktrace": "s"})),
])
def test_missing_exception_type_raises_name_error(vantro, monkeypatch, name, response):
    monkeypatch.delattr(vantro, name)
    with pytest.raises(NameError, match="name '%s' is not defined" % name):
        vantro.VantroClient()._handle(response)


@pytest.mark.parametrize("attribute", ["status_code", "requests", "codes", "ok"])
def test_missing_status_pieces_propagate(vantro, monkeypatch, attribute):
    """Each step of r.status_code == requests.codes.ok may fail: its
    AttributeError or NameError comes out, and json() is never called."""
    class Response(FakeResponse):
        def json(self):
            raise AssertionError("json() read before the status test")

    response = Response(200, [1])
    if attribute == "status_code":
        del response.status_code
        expected = AttributeError
    elif attribute == "requests":
        monkeypatch.delattr(vantro, "requests")
        expected = NameError
    else:
        codes = type("Codes", (), {"ok": 200})
        fake = type("Requests", (), {"codes": codes} if attribute == "ok" else {})
        if attribute == "ok":
            del codes.ok
        monkeypatch.setattr(vantro, "requests", fake)
        expected = AttributeError

    with pytest.raises(expected):
        vantro.VantroClient()._handle(response)


def test_undecodable_failure_without_text_propagates(vantro):
    """A failure answer whose body is no JSON and that has no text: the
    AttributeError, with the decoding error as its context."""
    class R:
        status_code = 500

        def json(self):
            raise ValueError("no JSON")

    with pytest.raises(AttributeError) as info:
        vantro.VantroClient()._handle(R())
    assert isinstance(info.value.__context__, ValueError)


class TextRaises(FakeResponse):
    @property
    def text(self):
        raise LookupError("text gone")

    @text.setter
    def text(self, value):
        pass


@pytest.mark.parametrize("response, error, message", [
    (TextRaises(400, {"stacktrace": "Response cannot be constant"}), LookupError, "text gone"),
    (FakeResponse(400, {"stacktrace": "s"}, text=5), TypeError, "argument of type 'int'"),
], ids=["text-raises", "text-an-int"])
def test_failure_whose_text_cannot_be_searched_propagates(vantro, response, error, message):
    """The phrase test (`phrase in r.text`) of a decoded failure answer: a
    text that cannot be read or searched raises its own error, never the
    client's exception."""
    with pytest.raises(error, match=message) as info:
        vantro.VantroClient()._handle(response)
    assert not isinstance(info.value, (vantro.VantroClientException, vantro.InvalidDataError))


def test_undecodable_failure_without_the_exception_type_raises_name_error(vantro, monkeypatch):
    class R:
        status_code = 502
        text = "<html>down</html>"

        def json(self):
            raise ValueError("no JSON")

    monkeypatch.delattr(vantro, "VantroClientException")
    with pytest.raises(NameError, match="VantroClientException") as info:
        vantro.VantroClient()._handle(R())
    assert isinstance(info.value.__context__, ValueError)


def test_address_that_cannot_be_stored_propagates(vantro):
    class Fixed(vantro.VantroClient):
        __slots__ = ()

    Fixed.address = property(lambda self: "fixed")
    with pytest.raises(AttributeError):
        Fixed("http://elsewhere")


def test_missing_global_raises_name_error(vantro, monkeypatch):
    monkeypatch.delattr(vantro, "requests")
    with pytest.raises(NameError, match="name 'requests' is not defined"):
        vantro.VantroClient("http://h")._get("x", None)


# ---------------------------------------------------------------------------
# References


def test_no_reference_leaks(vantro, recorder):
    c = vantro.VantroClient("http://h")
    # Made at run time: "u" + "ri" folds into a constant that other code
    # (this test on other threads) refers to.
    uri, data = "".join(["u", "ri"]), {"a": [1, 2]}
    ok = FakeResponse(200, {"r": 1})
    bad = FakeResponse(500, {"stacktrace": "s"}, text="t")
    watched = [c, uri, data, ok, bad]
    before = refcounts(watched)
    for _ in range(2000):
        recorder.response = ok
        c._get(uri, data)
        c._post_form(uri, data)
        recorder.response = bad
        for verb in (c._get, c._post):
            try:
                verb(uri, data)
            except vantro.VantroClientException:
                pass
        try:
            c._get(uri, [])
        except TypeError:
            pass
    recorder.calls.clear()
    recorder.response = None
    del verb
    assert settled_refcounts(watched, before) == before
