"""ProxyClient construction and its answer handler _handle."""

import copy
import types

import pytest
import requests
from proxy_server import ProxyServer, answer, failure, plain

from conftest import IN_SUBPROCESS, refcounts, run_isolated, settled_refcounts


class Response:
    """A scripted proxy answer: status, a json() that returns `body` or
    raises `error`, and the raw text."""

    def __init__(self, status_code, body=None, text="", error=None):
        self.status_code = status_code
        self._body, self._error = body, error
        self.text = text
        self.decoded = 0

    def json(self):
        self.decoded += 1
        if self._error is not None:
            raise self._error
        return self._body


@pytest.fixture
def client(vantro):
    return vantro.ProxyClient("http://127.0.0.1:9")


# ---------------------------------------------------------------------------
# Construction

@pytest.mark.parametrize("address", ["http://127.0.0.1:8080", "http://127.0.0.1:8080/", "", None])
def test_address_is_stored_as_passed(vantro, address):
    assert vantro.ProxyClient(address).address is address
    assert vantro.ProxyClient(address=address).address is address


class Text(str):
    pass


@pytest.mark.parametrize("call,message", [
    (lambda P: P(), "__init__() takes exactly 2 positional arguments (1 given)"),
    (lambda P: P("a", "b"), "__init__() takes exactly 2 positional arguments (3 given)"),
    (lambda P: P(5), "Argument 'address' has incorrect type (expected str, got int)"),
    (lambda P: P(Text("http://h")), "Argument 'address' has incorrect type (expected str, got Text)"),
    (lambda P: P(b"http://h"), "Argument 'address' has incorrect type (expected str, got bytes)"),
    (lambda P: P("http://h", url="http://h"), "__init__() got an unexpected keyword argument 'url'"),
])
def test_construction_errors(vantro, call, message):
    with pytest.raises(TypeError) as e:
        call(vantro.ProxyClient)
    assert str(e.value) == message


def test_address_is_an_ordinary_attribute(vantro):
    client = vantro.ProxyClient("http://a")
    client.address = "http://b"
    assert vars(client) == {"address": "http://b"}


# ---------------------------------------------------------------------------
# _handle: success

@pytest.mark.parametrize("body", [None, {}, {"error": None, "rows": [1, 2]}, [1], "text", 0, 2.5, False])
def test_ok_returns_the_decoded_body_itself(client, body):
    assert client._handle(Response(200, body)) is body


def test_ok_decoding_error_propagates_unchanged(client, vantro):
    error = ValueError("Expecting value: line 1 column 1 (char 0)")
    with pytest.raises(ValueError) as e:
        client._handle(Response(200, error=error))
    assert e.value is error


@pytest.mark.parametrize("status", [201, 204, 199, 299, 404, 500, "200", 200.5, None])
def test_only_exactly_ok_succeeds(client, vantro, status):
    r = Response(status, body={"msg": "refused"})
    with pytest.raises(vantro.VantroClientException) as e:
        client._handle(r)
    assert e.value.args == ("refused",)


def test_requests_is_looked_up_at_each_call(client, vantro, monkeypatch):
    monkeypatch.setattr(vantro, "requests", types.SimpleNamespace(codes=types.SimpleNamespace(ok=201)))
    assert client._handle(Response(201, {"a": 1})) == {"a": 1}
    with pytest.raises(vantro.VantroClientException):
        client._handle(Response(200, {"msg": "x"}))


# ---------------------------------------------------------------------------
# _handle: failure

@pytest.mark.parametrize("msg,message", [
    ("  java.io.IOException: gone\n", "java.io.IOException: gone"),
    ("\t\r\n", ""),
    ("plain", "plain"),
])
def test_failure_message_is_msg_stripped(client, vantro, msg, message):
    r = Response(500, {"msg": msg, "stacktrace": "ignored"}, text="raw")
    with pytest.raises(vantro.VantroClientException) as e:
        client._handle(r)
    assert type(e.value) is vantro.VantroClientException
    assert e.value.args == (message,)


@pytest.mark.parametrize("error", [ValueError("bad json"), KeyError("x"), RuntimeError("boom")])
def test_undecodable_failure_body_raises_raw_text(client, vantro, error):
    # A copy for each run: an instance raised again carries the frames of
    # all its earlier raises in its traceback.
    error = copy.copy(error)
    raw = "  <html>Bad Gateway</html>\n"
    with pytest.raises(vantro.VantroClientException) as e:
        client._handle(Response(502, text=raw, error=error))
    assert e.value.args == (raw,)
    assert e.value.__context__ is error


def test_non_exception_decoding_error_is_not_converted(client):
    class Stop(BaseException):
        pass

    stop = Stop()
    with pytest.raises(Stop) as e:
        client._handle(Response(500, error=stop))
    assert e.value is stop


@pytest.mark.parametrize("body,error", [
    ({"message": "no msg member"}, KeyError),
    ({"msg": None}, AttributeError),
    ({"msg": 3}, AttributeError),
    (["msg"], TypeError),
    ("msg", TypeError),
    (None, TypeError),
])
def test_failure_body_of_the_wrong_shape(client, body, error):
    with pytest.raises(error) as e:
        client._handle(Response(400, body))
    assert type(e.value) is error


def test_exception_type_is_looked_up_at_each_raise(client, vantro, monkeypatch):
    class Replacement(Exception):
        pass

    monkeypatch.setattr(vantro, "VantroClientException", Replacement)
    with pytest.raises(Replacement):
        client._handle(Response(500, {"msg": "x"}))
    with pytest.raises(Replacement) as e:
        client._handle(Response(500, text="t", error=ValueError()))
    assert e.value.args == ("t",)


def test_handle_can_be_replaced_per_instance(client):
    client._handle = lambda r: ("replaced", r)
    assert client._handle(1) == ("replaced", 1)


# ---------------------------------------------------------------------------
# _handle with real answers of the stand-in proxy

@pytest.fixture
def proxy():
    with ProxyServer() as p:
        yield p


def roundtrip(client, proxy, reply):
    proxy.answer_with(reply)
    return client._handle(requests.post(proxy.address + "/", json={"method": "query"}))


@pytest.mark.parametrize("reply,expected", [
    (answer(None), None),
    (answer({"error": None, "output": "x"}), {"error": None, "output": "x"}),
    (answer([1, "a"]), [1, "a"]),
])
def test_real_answers_ok(vantro, proxy, reply, expected):
    assert roundtrip(vantro.ProxyClient(proxy.address), proxy, reply) == expected


@pytest.mark.parametrize("reply,message", [
    (failure("  no such program\n", 500), "no such program"),
    (plain("  proxy exploded \n", 500), "  proxy exploded \n"),
    (plain("", 204), ""),
    (answer({"msg": "created"}, 201), "created"),
])
def test_real_answers_failing(vantro, proxy, reply, message):
    with pytest.raises(vantro.VantroClientException) as e:
        roundtrip(vantro.ProxyClient(proxy.address), proxy, reply)
    assert e.value.args == (message,)


@pytest.mark.parametrize("reply", [plain("not json", 200), plain("", 200)])
def test_real_ok_answer_not_json(vantro, proxy, reply):
    with pytest.raises(ValueError) as e:  # the decoding error of either requests generation
        roundtrip(vantro.ProxyClient(proxy.address), proxy, reply)
    assert not isinstance(e.value, vantro.VantroClientException)


# ---------------------------------------------------------------------------
# Hostile answers and reference counts

@IN_SUBPROCESS
def test_hostile_answers_raise_without_crashing():
    result = run_isolated("""
        import corvanecore.vantro as v

        class Eq:
            def __eq__(self, other):
                raise LookupError("eq")

        class Truth:
            def __bool__(self):
                raise ArithmeticError("bool")

        class Status:
            def __eq__(self, other):
                return Truth()

        class R:
            def __init__(self, status, json=None, text=None):
                self.status_code, self._json, self._text = status, json, text
            def json(self):
                return self._json(self)
            @property
            def text(self):
                return self._text(self)

        holder = {}

        class Msg(str):
            def strip(self):
                holder.clear()  # drops every other reference to the body and to self
                return "stripped by subclass"

        def held_elsewhere(r):
            holder["body"] = {"msg": Msg(" x ")}
            return holder["body"]

        def gone(r):
            raise ValueError("json")

        def text_gone(r):
            del R.text
            return "text read once"

        c = v.ProxyClient("http://127.0.0.1:9")
        cases = [
            R(Eq(), lambda r: 1),
            R(Status(), lambda r: 1),
            R(500, held_elsewhere),
            R(500, gone, lambda r: 1 / 0),
            R(500, gone, text_gone),
        ]
        for r in cases:
            try:
                c._handle(r)
            except BaseException as e:
                print(type(e).__name__, e.args)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "LookupError ('eq',)",
        "ArithmeticError ('bool',)",
        "VantroClientException ('stripped by subclass',)",
        "ZeroDivisionError ('division by zero',)",
        "VantroClientException ('text read once',)",
    ]


def test_reference_counts_stay_put(client, vantro):
    ok_body, fail_body = {"a": 1}, {"msg": " m "}
    ok, failing = Response(200, ok_body), Response(500, fail_body)
    # A new error each time.  The text is made at run time: a literal is a
    # constant that other code (this test on other threads) refers to.
    undecodable = Response(500, text="".join(["r", "aw"]), error=ValueError)
    objects = [ok_body, fail_body, ok, failing, undecodable, undecodable.text]
    before = refcounts(objects)
    for _ in range(2000):
        client._handle(ok)
        for response in (failing, undecodable):
            try:
                client._handle(response)
            except vantro.VantroClientException:
                pass
    del response
    assert settled_refcounts(objects, before) == before
