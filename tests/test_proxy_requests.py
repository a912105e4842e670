"""ProxyClient's three proxy requests, end to end against the stand-in proxy:
settings, command lists and body on the wire, the answer checks, failures,
and a proxy that cannot be reached."""

import os
import types

import pytest
import requests
import loopback
from proxy_server import ProxyServer, answer, failure, plain
from urllib3.exceptions import MaxRetryError, NewConnectionError

from conftest import IN_SUBPROCESS, refcounts, run_isolated, settled_refcounts
from recording_requests import FakeResponse

L = "/opt/jdk/bin/java"
PLOT = ["-cp", "plotdata-server.jar", "corvane.vis.pipe.PipeWrapper"]
SCORER_JAR, SCORER_MAIN = "vantro.jar", "vantro.mli.utils.ScoringWrapper"
CONNECTOR_JAR = "corvane-lab-connectors.jar"
MODEX = "/models/glm_1.zip"
UNABLE = "Unable to connect to kintra"
ENV_SETTINGS = ["PLOTDATA_SERVER_JVM_ARGS", "PLOTDATA_SERVER_CLASSPATH", "MLI_JVM_ARGS", "MLI_CLASSPATH"]


@pytest.fixture(autouse=True)
def settings(vantro, monkeypatch):
    """A known environment and host configuration for every test."""
    monkeypatch.setenv("JAVA_HOME", "/opt/jdk")
    for name in ENV_SETTINGS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(vantro.config, "hdfs_app_jvm_args", "")
    monkeypatch.setattr(vantro.config, "hdfs_app_classpath", "")


@pytest.fixture
def proxy():
    with ProxyServer() as p:
        yield p


@pytest.fixture
def client(vantro, proxy):
    return vantro.ProxyClient(proxy.address)


@pytest.fixture
def closed_address():
    """The address of a port that nothing listens on."""
    return loopback.closed_address()


def send(client, kind, data="rows=10"):
    if kind == "plot":
        return client._post_proxy(data)
    if kind == "score":
        return client.post_modexscore_proxy(MODEX, data)
    return client.post_hdfs_connector_proxy(data)


KINDS = ["plot", "score", "hdfs"]


def is_random_text(text):
    return isinstance(text, str) and 0.0 <= float(text) < 1.0 and str(float(text)) == text


# ---------------------------------------------------------------------------
# The request on the wire

@pytest.mark.parametrize("kind,command", [
    ("plot", [L] + PLOT),
    ("score", [L, "-cp", SCORER_JAR, SCORER_MAIN, MODEX]),
    ("hdfs", [L, "-jar", CONNECTOR_JAR]),
])
@pytest.mark.parametrize("data", ["rows=10\nname, \"x\"", "", None])
def test_request_on_the_wire(client, proxy, kind, command, data):
    result = send(client, kind, data)
    assert result == {"error": None, "output": data}  # the stand-in's default answer
    [rec] = proxy.received
    assert (rec.method, rec.path) == ("POST", "/")
    assert rec.headers["Content-Type"] == "application/json"
    body = rec.json()
    if kind == "hdfs":
        assert is_random_text(body["params"]["command"].pop())
    assert body == {"method": "query", "params": {"command": command, "input": data}}
    assert list(body) == ["method", "params"] and list(body["params"]) == ["command", "input"]


@pytest.mark.parametrize("kind", KINDS)
def test_one_post_with_the_body_as_json_only(vantro, recorder, kind):
    client = vantro.ProxyClient("http://proxy.invalid:7777")
    recorder.response = FakeResponse(200, {"error": None})
    send(client, kind, "in")
    [call] = recorder.calls
    assert call.verb == "post"
    assert call.args == ("http://proxy.invalid:7777/",)
    assert list(call.kwargs) == ["json"]
    assert call.kwargs["json"]["method"] == "query"
    assert call.kwargs["json"]["params"]["input"] == "in"


def test_body_goes_through_the_payload_function(client, proxy, vantro, monkeypatch):
    seen = []

    def encode(request):
        seen.append(request)
        return {"encoded": True}

    monkeypatch.setattr(vantro, "prepare_data_payload_proxy", encode)
    client._post_proxy("x")
    assert seen == [{"method": "query", "params": {"command": [L] + PLOT, "input": "x"}}]
    assert proxy.last.json() == {"encoded": True}


def target_requests_sends(proxy, url):
    """The request target that `requests` itself puts on the wire for `url`
    (requests 2.32.4 and 2.32.5 fold a leading "//" of the path into "/")."""
    requests.post(url, json={})
    return proxy.received.pop().path


@pytest.mark.parametrize("kind", KINDS)
def test_address_with_trailing_slash_is_sent_unchanged(vantro, proxy, kind):
    url = proxy.address + "/"
    target = target_requests_sends(proxy, url + "/")
    client = vantro.ProxyClient(url)
    if target == "//":
        with pytest.raises(vantro.VantroClientException):  # the stand-in knows "/" only
            send(client, kind)
    else:
        send(client, kind)
    # The URL went to requests unchanged: on the wire as requests sends it.
    assert proxy.last.path == target
    assert len(proxy.received) == 1


@pytest.mark.parametrize("kind", KINDS)
def test_address_with_trailing_slash_reaches_requests_unchanged(vantro, recorder, kind):
    recorder.response = FakeResponse(200, {"error": None})
    send(vantro.ProxyClient("http://proxy.invalid:7777/"), kind)
    [call] = recorder.calls
    assert call.args == ("http://proxy.invalid:7777//",)


def test_address_is_read_at_each_request(vantro, proxy, closed_address):
    client = vantro.ProxyClient(closed_address)
    client.address = proxy.address
    client._post_proxy("x")
    assert len(proxy.received) == 1


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("address", [None, 5])
def test_address_not_text_fails_at_the_url(vantro, recorder, kind, address):
    client = vantro.ProxyClient(None)
    client.address = address
    with pytest.raises(TypeError) as e:
        send(client, kind)
    assert str(e.value) == f"unsupported operand type(s) for +: '{type(address).__name__}' and 'str'"
    assert recorder.calls == []


# ---------------------------------------------------------------------------
# Settings

@pytest.mark.parametrize("kind,env,modex,command", [
    ("plot", {}, None, [L] + PLOT),
    ("plot", {"PLOTDATA_SERVER_JVM_ARGS": "", "PLOTDATA_SERVER_CLASSPATH": ""}, None, [L] + PLOT),
    ("plot", {"PLOTDATA_SERVER_CLASSPATH": "/opt/extra"}, None,
     [L, "-cp", "/opt/extra:plotdata-server.jar", PLOT[2]]),
    ("plot", {"PLOTDATA_SERVER_JVM_ARGS": "-Xmx4g -Dfile.encoding=UTF-8"}, None,
     [L, "-Xmx4g -Dfile.encoding=UTF-8"] + PLOT),
    ("plot", {"MLI_JVM_ARGS": "-Xmx1g", "MLI_CLASSPATH": "/mli"}, None, [L] + PLOT),
    ("score", {}, MODEX, [L, "-cp", SCORER_JAR, SCORER_MAIN, MODEX]),
    ("score", {}, "", [L, "-cp", SCORER_JAR, SCORER_MAIN]),
    ("score", {}, None, [L, "-cp", SCORER_JAR, SCORER_MAIN]),
    ("score", {"MLI_JVM_ARGS": "-Xms1g -Xmx8g", "MLI_CLASSPATH": "/opt/lib/*"}, MODEX,
     [L, "-Xms1g -Xmx8g", "-cp", "/opt/lib/*:" + SCORER_JAR, SCORER_MAIN, MODEX]),
    ("score", {"MLI_JVM_ARGS": ""}, MODEX, [L, "-cp", SCORER_JAR, SCORER_MAIN, MODEX]),
    ("score", {"PLOTDATA_SERVER_CLASSPATH": "/opt/extra"}, MODEX, [L, "-cp", SCORER_JAR, SCORER_MAIN, MODEX]),
])
def test_settings_from_the_environment(client, proxy, monkeypatch, kind, env, modex, command):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    if kind == "plot":
        client._post_proxy("x")
    else:
        client.post_modexscore_proxy(modex, "x")
    assert proxy.last.command == command


@pytest.mark.parametrize("jvm_args,class_path,head", [
    ("", "", [L, "-jar", CONNECTOR_JAR]),
    ("-Xmx1g -Dk=v", "", [L, "-Xmx1g -Dk=v", "-jar", CONNECTOR_JAR]),
    ("", "/etc/hadoop/conf", [L, "-jar", "/etc/hadoop/conf:" + CONNECTOR_JAR]),
    ("-Xmx1g", "/a:/b", [L, "-Xmx1g", "-jar", "/a:/b:" + CONNECTOR_JAR]),
])
def test_settings_from_the_host_config(client, proxy, vantro, monkeypatch, jvm_args, class_path, head):
    import corvanecore.systemutils

    assert vantro.config is corvanecore.systemutils.config
    monkeypatch.setattr(vantro.config, "hdfs_app_jvm_args", jvm_args)
    monkeypatch.setattr(vantro.config, "hdfs_app_classpath", class_path)
    for name in ENV_SETTINGS:
        monkeypatch.setenv(name, "/ignored")
    client.post_hdfs_connector_proxy("x")
    command = proxy.last.command
    assert command[:-1] == head and is_random_text(command[-1])


def test_environment_rule_reads_getenv_then_environ(client, proxy, vantro, monkeypatch):
    calls = []

    class FakeOs:
        path = os.path

        def __init__(self, getenv, environ):
            self._getenv, self.environ = getenv, environ

        def getenv(self, *args):
            calls.append(args)
            return self._getenv.get(args[0], args[1])

    # getenv decides whether a setting is given; environ supplies its value
    monkeypatch.setattr(vantro, "os", FakeOs(
        {"PLOTDATA_SERVER_JVM_ARGS": "", "PLOTDATA_SERVER_CLASSPATH": "seen by getenv"},
        {"PLOTDATA_SERVER_JVM_ARGS": "-Dunused", "PLOTDATA_SERVER_CLASSPATH": "/from/environ"}))
    client._post_proxy("x")
    assert calls == [("PLOTDATA_SERVER_JVM_ARGS", ""), ("PLOTDATA_SERVER_CLASSPATH", "")]
    assert proxy.last.command == [L, "-cp", "/from/environ:plotdata-server.jar", PLOT[2]]


def test_config_rule_reads_a_given_setting_twice(client, proxy, vantro, monkeypatch):
    reads = []

    class Config:
        def __getattr__(self, name):
            reads.append(name)
            return {"hdfs_app_jvm_args": f"-Dread={reads.count(name)}"}.get(name, "")

    monkeypatch.setattr(vantro, "config", Config())  # looked up at each use
    client.post_hdfs_connector_proxy("x")
    assert reads == ["hdfs_app_jvm_args", "hdfs_app_jvm_args", "hdfs_app_classpath"]
    assert proxy.last.command[:4] == [L, "-Dread=2", "-jar", CONNECTOR_JAR]


def test_config_without_the_setting(client, proxy, vantro, monkeypatch):
    monkeypatch.setattr(vantro, "config", types.SimpleNamespace(hdfs_app_jvm_args=""))
    with pytest.raises(AttributeError, match="hdfs_app_classpath"):
        client.post_hdfs_connector_proxy("x")
    assert proxy.received == []


def test_random_text_is_new_at_each_call(client, proxy, vantro, monkeypatch):
    client.post_hdfs_connector_proxy("x")
    client.post_hdfs_connector_proxy("x")
    first, second = (rec.command[-1] for rec in proxy.received)
    assert is_random_text(first) and is_random_text(second) and first != second
    monkeypatch.setattr(vantro, "random", types.SimpleNamespace(random=lambda: 0.375))
    client.post_hdfs_connector_proxy("x")
    assert proxy.last.command[-1] == "0.375"


# ---------------------------------------------------------------------------
# Replacements are reached through the object

def test_builders_are_called_through_self_with_positional_arguments(vantro, proxy):
    seen = []

    class Client(vantro.ProxyClient):
        def make_command_args(self, *args, **kwargs):
            seen.append(("cp", args, kwargs))
            return ["cp-form"]

        def make_command_args_hdfs(self, *args, **kwargs):
            seen.append(("jar", args, kwargs))
            return ["jar-form"]

    client = Client(proxy.address)
    for kind in KINDS:
        send(client, kind)
    assert seen[:2] == [
        ("cp", (None, None, "plotdata-server.jar", PLOT[2]), {}),
        ("cp", (None, None, SCORER_JAR, SCORER_MAIN, MODEX), {}),
    ]
    kind, args, kwargs = seen[2]
    assert (kind, args[:3], kwargs) == ("jar", (None, None, CONNECTOR_JAR), {})
    assert is_random_text(args[3])
    assert [rec.command for rec in proxy.received] == [["cp-form"], ["cp-form"], ["jar-form"]]


@pytest.mark.parametrize("kind", KINDS)
def test_handle_is_called_through_self(client, proxy, kind):
    seen = []

    def handle(r):
        seen.append(r.status_code)
        return {"error": None, "replaced": True}

    client._handle = handle
    assert send(client, kind) == {"error": None, "replaced": True}
    assert seen == [200]


# ---------------------------------------------------------------------------
# What each request does with the answer

def returns(value):
    return ("returns", value)


def raises(error, args=None):
    return ("raises", error, args)


HDFS_NONE = ("HDFS Java Connector returned None",)

ANSWERS = [
    ("plot", None, returns(None)),
    ("plot", {"error": None, "rows": [1]}, returns({"error": None, "rows": [1]})),
    ("plot", {"error": {"message": "chart failed", "code": 7}}, raises(Exception, ("chart failed",))),
    ("plot", {"error": {"message": None}}, raises(Exception, (None,))),
    ("plot", {"error": "text"}, raises(TypeError)),
    ("plot", {"error": {}}, raises(KeyError, ("message",))),
    ("plot", {}, raises(KeyError, ("error",))),
    ("plot", [1], raises(TypeError)),
    ("plot", "text", raises(TypeError)),
    ("plot", 0, raises(TypeError)),
    ("score", None, returns(None)),
    ("score", {"error": {"message": "m"}}, returns({"error": {"message": "m"}})),
    ("score", {}, returns({})),
    ("score", [], returns([])),
    ("score", "text", returns("text")),
    ("hdfs", None, raises(OSError, HDFS_NONE)),
    ("hdfs", {}, raises(OSError, HDFS_NONE)),
    ("hdfs", [], raises(OSError, HDFS_NONE)),
    ("hdfs", "", raises(OSError, HDFS_NONE)),
    ("hdfs", 0, raises(OSError, HDFS_NONE)),
    ("hdfs", False, raises(OSError, HDFS_NONE)),
    ("hdfs", {"error": {"message": "m", "code": 3}}, raises(Exception, ({"message": "m", "code": 3},))),
    ("hdfs", {"error": "denied"}, raises(Exception, ("denied",))),
    ("hdfs", {"error": None, "files": ["a"]}, returns({"error": None, "files": ["a"]})),
    ("hdfs", {"files": []}, raises(KeyError, ("error",))),
    ("hdfs", [1], raises(TypeError)),
    ("hdfs", 5, raises(TypeError)),
]


@pytest.mark.parametrize("kind,reply,outcome", ANSWERS)
def test_answer_treatment(client, proxy, kind, reply, outcome):
    proxy.answer_with(answer(reply))
    if outcome[0] == "returns":
        assert send(client, kind) == outcome[1]
        return
    _, error, args = outcome
    with pytest.raises(error) as e:
        send(client, kind)
    assert type(e.value) is error  # Exception itself, OSError itself
    if args is not None:
        assert e.value.args == args
    assert e.value.__context__ is None


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("reply,message", [
    (failure("  no such program: java\n", 500), "no such program: java"),
    (plain("Bad Gateway", 502), "Bad Gateway"),
])
def test_failure_status_raises_from_handle(client, proxy, vantro, kind, reply, message):
    proxy.answer_with(reply)
    with pytest.raises(vantro.VantroClientException) as e:
        send(client, kind)
    assert type(e.value) is vantro.VantroClientException and e.value.args == (message,)


# ---------------------------------------------------------------------------
# The proxy cannot be reached

def frames(tb):
    while tb is not None:
        yield tb.tb_frame.f_code
        tb = tb.tb_next


def test_proxy_down_hdfs(vantro, closed_address):
    client = vantro.ProxyClient(closed_address)
    with pytest.raises(Exception) as e:
        client.post_hdfs_connector_proxy("x")
    assert type(e.value) is Exception and e.value.args == (UNABLE,)
    original = e.value.__context__
    assert type(original) is requests.exceptions.ConnectionError
    assert any(code.co_filename.endswith("adapters.py") for code in frames(original.__traceback__))


@pytest.mark.parametrize("kind", ["plot", "score"])
def test_proxy_down_other_requests(vantro, closed_address, kind):
    client = vantro.ProxyClient(closed_address)
    with pytest.raises(requests.exceptions.ConnectionError) as e:
        send(client, kind)
    assert type(e.value) is requests.exceptions.ConnectionError
    assert any(code.co_filename.endswith("adapters.py") for code in frames(e.value.__traceback__))


class RaisingRequests:
    """Stands in for `requests`: post raises what the test made."""

    def __init__(self, make_error):
        self.make_error = make_error
        self.codes = requests.codes

    def post(self, url, json):
        raise self.make_error()


class Subclass(NewConnectionError):
    pass


def new_connection_error():
    return NewConnectionError(None, "Failed to establish a new connection: [Errno 111] Connection refused")


def caused_by(inner, outer=lambda: requests.exceptions.ConnectionError("wrapped")):
    def make():
        try:
            try:
                raise inner()
            except BaseException as e:
                raise outer() from e
        except BaseException as e:
            return e
    return make


def deep_context(depth, inner):
    def make():
        e = inner()
        for i in range(depth):
            wrapper = RuntimeError(i)
            wrapper.__context__ = e
            e = wrapper
        return e
    return make


def in_cycle(inner):
    """An error whose context chain is a cycle through `inner`'s error."""
    def make():
        a, b = requests.exceptions.ConnectionError("a"), inner()
        a.__context__, b.__context__ = b, a
        return a
    return make


def with_reason(inner):
    def make():
        e = requests.exceptions.ConnectionError("retries exhausted")
        e.reason = inner()
        return e
    return make


def raised_while_handling(inner, outer):
    """`outer`, raised in an except block that handles `inner`'s error (Ctrl-C
    or a SIGTERM handler that calls sys.exit while the HTTP stack handles a
    refused connection): `inner`'s error becomes its context."""
    def make():
        try:
            try:
                raise inner()
            except BaseException:
                raise outer()
        except BaseException as e:
            return e
    return make


def cycle():
    a, b = ConnectionError("a"), ConnectionError("b")
    a.__context__, b.__context__ = b, a
    return a


class ReasonFails(requests.exceptions.ConnectionError):
    @property
    def reason(self):
        raise ValueError("no reason")


@pytest.mark.parametrize("make_error", [
    new_connection_error,
    lambda: Subclass(None, "sub"),
    lambda: requests.exceptions.ConnectionError(MaxRetryError(None, "/", new_connection_error())),
    caused_by(new_connection_error),
    deep_context(20, new_connection_error),
    with_reason(new_connection_error),
    lambda: Exception("outer", ValueError("mid", new_connection_error())),
    in_cycle(new_connection_error),
], ids=["bare", "subclass", "retry-reason-in-args", "cause", "deep-context", "reason", "nested-args",
        "cycle"])
def test_connection_error_carrying_new_connection_error_is_translated(vantro, monkeypatch, make_error):
    monkeypatch.setattr(vantro, "requests", RaisingRequests(make_error))
    client = vantro.ProxyClient("http://127.0.0.1:9")
    with pytest.raises(Exception) as e:
        client.post_hdfs_connector_proxy("x")
    assert type(e.value) is Exception and e.value.args == (UNABLE,)
    assert e.value.__cause__ is None
    assert isinstance(e.value.__context__, BaseException)
    assert e.value.__context__.__traceback__ is not None


@pytest.mark.parametrize("make_error", [
    lambda: requests.exceptions.ConnectionError("Connection aborted.", ConnectionResetError(104, "reset")),
    lambda: ConnectionRefusedError(111, "Connection refused"),
    caused_by(lambda: OSError("no route"), lambda: requests.exceptions.ConnectionError("x")),
    cycle,
    deep_context(1000, lambda: KeyError("k")),
    lambda: ReasonFails("x"),
    raised_while_handling(new_connection_error, KeyboardInterrupt),
    raised_while_handling(new_connection_error, lambda: SystemExit(143)),
    caused_by(new_connection_error, KeyboardInterrupt),
    lambda: KeyboardInterrupt(new_connection_error()),
    raised_while_handling(with_reason(new_connection_error), GeneratorExit),
], ids=["requests-connection-error", "os-error", "cause-not-ncerror", "cycle", "long-chain", "reason-fails",
        "interrupt-in-handling", "exit-in-handling", "interrupt-caused-by", "interrupt-args",
        "generator-exit-in-handling"])
def test_other_errors_pass_unchanged(vantro, monkeypatch, make_error):
    made = []
    monkeypatch.setattr(vantro, "requests", RaisingRequests(lambda: made.append(make_error()) or made[-1]))
    client = vantro.ProxyClient("http://127.0.0.1:9")
    with pytest.raises(BaseException) as e:
        client.post_hdfs_connector_proxy("x")
    assert e.value is made[0]
    assert RaisingRequests.post.__code__ in list(frames(e.value.__traceback__))


class ArgsAList(requests.exceptions.ConnectionError):
    """An error whose `args` is no tuple: its items are not searched."""

    @property
    def args(self):
        return [new_connection_error()]


class Refused(requests.exceptions.ConnectionError):
    """Raised by requests.post; reading its `reason` raises `escape()`."""

    def __init__(self, escape):
        requests.exceptions.ConnectionError.__init__(self, "refused")
        self.escape = escape

    @property
    def reason(self):
        raise self.escape(self)


def raised_in_handler(handled):
    escaped = KeyboardInterrupt("while handling")
    escaped.__context__ = ValueError("inner")
    return escaped


@pytest.mark.parametrize("escape, context", [
    (lambda handled: handled, None),
    (lambda handled: KeyboardInterrupt("escaped"), "handled"),
    (raised_in_handler, ValueError),
], ids=["itself", "new", "with-a-context-of-its-own"])
def test_error_escaping_the_search_propagates(vantro, monkeypatch, escape, context):
    """An error outside the Exception family raised while the wrapped
    errors are searched propagates; it gets the handled error as its
    context unless it has a context already.  The handled error itself,
    raised again by the search, is an error of the Exception family there:
    the attribute counts as absent, and the handled error comes out as it
    is."""
    made = []

    def make():
        made.append(Refused(lambda handled: made.append(escape(handled)) or made[-1]))
        return made[0]

    monkeypatch.setattr(vantro, "requests", RaisingRequests(make))
    with pytest.raises(BaseException) as e:
        vantro.ProxyClient("http://127.0.0.1:9").post_hdfs_connector_proxy("x")
    assert e.value is made[-1]
    if context is None:
        assert e.value.__context__ is None
    elif context == "handled":
        assert e.value.__context__ is made[0]
    else:
        assert type(e.value.__context__) is context


def test_args_that_are_no_tuple_are_not_searched(vantro, monkeypatch):
    made = []
    monkeypatch.setattr(vantro, "requests",
                        RaisingRequests(lambda: made.append(ArgsAList("x")) or made[-1]))
    with pytest.raises(ArgsAList) as e:
        vantro.ProxyClient("http://127.0.0.1:9").post_hdfs_connector_proxy("x")
    assert e.value is made[0]


@pytest.mark.parametrize("kind", ["plot", "score"])
def test_other_requests_never_translate(vantro, monkeypatch, kind):
    error = new_connection_error()
    monkeypatch.setattr(vantro, "requests", RaisingRequests(lambda: error))
    with pytest.raises(NewConnectionError) as e:
        send(vantro.ProxyClient("http://127.0.0.1:9"), kind)
    assert e.value is error


def test_new_connection_error_is_looked_up_at_use(vantro, monkeypatch):
    client = vantro.ProxyClient("http://127.0.0.1:9")
    monkeypatch.setattr(vantro, "requests", RaisingRequests(lambda: LookupError("x")))
    monkeypatch.setattr(vantro, "NewConnectionError", LookupError)
    with pytest.raises(Exception, match=UNABLE):
        client.post_hdfs_connector_proxy("x")
    monkeypatch.delattr(vantro, "NewConnectionError")
    with pytest.raises(NameError) as e:
        client.post_hdfs_connector_proxy("x")
    assert type(e.value.__context__) is LookupError


def test_own_raises_are_matched_by_type_only(vantro, monkeypatch):
    client = vantro.ProxyClient("http://127.0.0.1:9")
    monkeypatch.setattr(vantro, "requests", types.SimpleNamespace(post=lambda url, json: None))
    error = new_connection_error()
    client._handle = lambda r: {"error": error}
    with pytest.raises(Exception) as e:
        client.post_hdfs_connector_proxy("x")
    assert e.value.args == (error,)  # the error value, not a translation
    client._handle = lambda r: None
    monkeypatch.setattr(vantro, "NewConnectionError", OSError)
    with pytest.raises(Exception) as e:
        client.post_hdfs_connector_proxy("x")
    assert e.value.args == (UNABLE,) and type(e.value.__context__) is OSError


def test_failures_before_the_request_are_never_translated(vantro, monkeypatch):
    class Client(vantro.ProxyClient):
        def make_command_args_hdfs(self, *args):
            raise new_connection_error()

    with pytest.raises(NewConnectionError):
        Client("http://127.0.0.1:9").post_hdfs_connector_proxy("x")


MISSING = object()  # the name is taken out of the module's namespace

# kind, the module's name, what it is bound to, the error that comes out
HOST_NAME_FAILURES = [
    ("plot", "os", types.SimpleNamespace(environ=os.environ, path=os.path), AttributeError),
    ("score", "os", types.SimpleNamespace(getenv=lambda name, default: "-Xmx1g", path=os.path),
     AttributeError),
    ("plot", "os", types.SimpleNamespace(getenv=os.getenv, environ=os.environ), AttributeError),
    ("score", "os", MISSING, NameError),
    ("hdfs", "config", MISSING, NameError),
    ("hdfs", "random", types.SimpleNamespace(), AttributeError),
    ("hdfs", "random", types.SimpleNamespace(random=lambda: 1 / 0), ZeroDivisionError),
    ("hdfs", "random", MISSING, NameError),
    ("plot", "requests", types.SimpleNamespace(), AttributeError),
    ("hdfs", "requests", MISSING, NameError),
]


@pytest.mark.parametrize("kind, name, value, error", HOST_NAME_FAILURES,
                         ids=["%s-%s-%d" % (c[0], c[1], i) for i, c in enumerate(HOST_NAME_FAILURES)])
def test_failing_host_names_propagate_before_anything_is_sent(vantro, monkeypatch, client, proxy,
                                                              kind, name, value, error):
    """Each name the request reads (the environment, the launcher's path, the
    host's config, the random source, requests) may be missing or broken: its
    error comes out untranslated and nothing reaches the proxy."""
    if value is MISSING:
        monkeypatch.delattr(vantro, name)
    else:
        monkeypatch.setattr(vantro, name, value)

    with pytest.raises(error):
        send(client, kind)
    assert proxy.received == []


class Unequal:
    """A setting that cannot be compared with ""."""

    def __eq__(self, other):
        raise LookupError("cannot compare")

    __ne__ = __eq__
    __hash__ = object.__hash__


def removing(vantro, name, value):
    """A getenv, or a config attribute, that takes `name` out of the module
    while it is read and gives `value`."""
    def read(*args):
        vantro.__dict__.pop(name, None)
        return value
    return read


@pytest.mark.parametrize("kind", ["plot", "score"])
def test_environment_setting_that_cannot_be_compared_propagates(vantro, monkeypatch, client,
                                                                proxy, kind):
    monkeypatch.setattr(vantro, "os", types.SimpleNamespace(
        getenv=lambda name, default: Unequal(), environ={}, path=os.path))
    with pytest.raises(LookupError, match="cannot compare"):
        send(client, kind)
    assert proxy.received == []


def test_config_setting_that_cannot_be_compared_propagates(vantro, monkeypatch, client, proxy):
    monkeypatch.setattr(vantro.config, "hdfs_app_jvm_args", Unequal())
    with pytest.raises(LookupError, match="cannot compare"):
        client.post_hdfs_connector_proxy("x")
    assert proxy.received == []


@pytest.mark.parametrize("kind, name", [("plot", "os"), ("score", "os"), ("hdfs", "config")])
def test_a_given_setting_reads_its_host_name_again(vantro, monkeypatch, client, proxy, kind, name):
    """A setting that is given is read a second time through the module's
    name (os.environ[...], config.<attr>): where the first read removed the
    name, the second raises NameError and nothing is sent."""
    monkeypatch.setattr(vantro, name, getattr(vantro, name))  # restored afterwards
    if name == "os":
        vantro.os = types.SimpleNamespace(getenv=removing(vantro, "os", "-Xmx1g"),
                                          environ={}, path=os.path)
    else:
        class Config:
            def __getattr__(self, attr):
                return removing(vantro, "config", "-Xmx1g")()
        vantro.config = Config()
    with pytest.raises(NameError, match=name):
        send(client, kind)
    assert proxy.received == []


@pytest.mark.parametrize("kind", ["plot", "hdfs"])
def test_error_entry_read_twice_and_the_second_read_failing_propagates(vantro, monkeypatch, kind):
    """The answer's "error" is read for the test and again for the raise:
    an answer whose second read fails raises that failure."""
    class Answer:
        reads = 0

        def __bool__(self):
            return True

        def __getitem__(self, key):
            type(self).reads += 1
            if type(self).reads > 1:
                raise KeyError("error read twice")
            return {"message": "m"}

    monkeypatch.setattr(vantro, "requests", types.SimpleNamespace(post=lambda url, json: None))
    client = vantro.ProxyClient("http://127.0.0.1:9")
    client._handle = lambda r: Answer()
    with pytest.raises(KeyError, match="error read twice") as e:
        send(client, kind)
    assert type(e.value) is KeyError and Answer.reads == 2


@pytest.mark.parametrize("kind", KINDS)
def test_failure_answer_without_the_exception_type_raises_name_error(vantro, monkeypatch, proxy,
                                                                     client, kind):
    proxy.answer_with(failure("the proxy failed"))
    monkeypatch.delattr(vantro, "VantroClientException")

    with pytest.raises(NameError, match="VantroClientException"):
        send(client, kind)


# ---------------------------------------------------------------------------
# Bad input

class Forbidden:
    def __getattr__(self, name):
        raise AssertionError(f"read {name} before the arguments were tested")


@pytest.mark.parametrize("call,message", [
    (lambda c: c._post_proxy(1), "Argument 'data' has incorrect type (expected str, got int)"),
    (lambda c: c._post_proxy(data=b"x"), "Argument 'data' has incorrect type (expected str, got bytes)"),
    (lambda c: c.post_modexscore_proxy(["p"], "x"),
     "Argument 'modexPath' has incorrect type (expected str, got list)"),
    (lambda c: c.post_modexscore_proxy("p", {"x": 1}),
     "Argument 'data' has incorrect type (expected str, got dict)"),
    (lambda c: c.post_hdfs_connector_proxy(type("Text", (str,), {})("x")),
     "Argument 'data' has incorrect type (expected str, got Text)"),
    (lambda c: c._post_proxy(), "_post_proxy() takes exactly 2 positional arguments (1 given)"),
    (lambda c: c.post_modexscore_proxy("p"),
     "post_modexscore_proxy() takes exactly 3 positional arguments (2 given)"),
    (lambda c: c.post_hdfs_connector_proxy("x", input="y"),
     "post_hdfs_connector_proxy() got an unexpected keyword argument 'input'"),
])
def test_argument_errors_come_first(vantro, monkeypatch, recorder, call, message):
    for name in ("os", "config", "random", "prepare_data_payload_proxy"):
        monkeypatch.setattr(vantro, name, Forbidden())
    with pytest.raises(TypeError) as e:
        call(vantro.ProxyClient("http://127.0.0.1:9"))
    assert str(e.value) == message
    assert recorder.calls == []


@IN_SUBPROCESS
def test_hostile_answers_and_errors_do_not_crash():
    result = run_isolated("""
        import types
        import corvanecore.vantro as v

        class Truth:
            def __bool__(self):
                raise ArithmeticError("bool")

        class Flaky(dict):
            # a different "error" at each read
            reads = 0
            def __getitem__(self, key):
                Flaky.reads += 1
                return {"message": "first read"} if Flaky.reads == 1 else {"message": "second read"}

        class Unreasonable(Exception):
            @property
            def reason(self):
                self.__context__ = None  # rewrites the chain while it is walked
                del Unreasonable.reason
                return Unreasonable("inner")

        class Stop(BaseException):
            pass

        class Halting(Exception):
            @property
            def reason(self):
                raise Stop("walk")

        def post_raising(error):
            def post(url, json):
                raise error
            return post

        v.requests = types.SimpleNamespace(post=lambda url, json: None, codes=None)
        c = v.ProxyClient("http://127.0.0.1:9")
        cases = []
        c._handle = lambda r: Truth()
        cases.append(lambda: c.post_hdfs_connector_proxy("x"))
        cases.append(lambda: c._post_proxy("x"))
        c2 = v.ProxyClient("http://127.0.0.1:9")
        c2._handle = lambda r: Flaky(error=1)
        cases.append(lambda: c2._post_proxy("x"))
        def unreasonable():
            v.requests.post = post_raising(Unreasonable("outer"))
            c3 = v.ProxyClient("http://127.0.0.1:9")
            return c3.post_hdfs_connector_proxy("x")
        cases.append(unreasonable)
        def halting():
            v.requests.post = post_raising(Halting("outer"))
            return v.ProxyClient("http://127.0.0.1:9").post_hdfs_connector_proxy("x")
        cases.append(halting)
        def builder_not_a_list():
            class C(v.ProxyClient):
                def make_command_args(self, *a):
                    return object()
            v.requests = __import__("requests")
            return C("http://127.0.0.1:9")._post_proxy("x")
        cases.append(builder_not_a_list)
        for case in cases:
            try:
                print("returned", case())
            except BaseException as e:
                print(type(e).__name__, e.args, type(e.__context__).__name__)
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:5] == [
        "ArithmeticError ('bool',) NoneType",
        "TypeError (\"'Truth' object is not subscriptable\",) NoneType",
        "Exception ('second read',) NoneType",
        "Unreasonable ('outer',) NoneType",
        "Stop ('walk',) Halting",
    ]
    assert lines[5].startswith("TypeError") and "not JSON serializable" in lines[5]


def test_reference_counts_stay_put(vantro, recorder):
    client = vantro.ProxyClient("http://127.0.0.1:9")
    data, modex = "input " * 10, "/m/" * 5
    answer_ok = {"error": None}
    recorder.response = FakeResponse(200, answer_ok)
    objects = [client, data, modex, answer_ok]
    before = refcounts(objects)
    for _ in range(300):
        client._post_proxy(data)
        client.post_modexscore_proxy(modex, data)
        client.post_hdfs_connector_proxy(data)
    recorder.calls.clear()
    assert settled_refcounts(objects, before) == before
