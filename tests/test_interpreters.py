"""The module in more than one interpreter of a process, and in more than
one life of the interpreter: each import makes a module of its own whose
functions read its own namespace, whether it is imported again after
leaving sys.modules, in a subinterpreter that shares the GIL, in one with
a GIL of its own (3.12+), in the workers of an InterpreterPoolExecutor
(3.14+), or by an embedding host that initialises and finalises the
interpreter again and again.

Every case runs in a child process: a subinterpreter, or an interpreter
that a failing import leaves half torn down, ends that process at worst."""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

from conftest import IN_SUBPROCESS, STANDINS, run_isolated
from leak_hunt import in_a_child
from model_server import generated_body, job_entity, job_record, json_answer, ModelServer
from proxy_server import ProxyServer

pytestmark = [IN_SUBPROCESS, in_a_child]

HERE = os.path.dirname(os.path.abspath(__file__))


def has_module(name):
    try:
        return importlib.util.find_spec(name) is not None
    except ImportError:
        return False


def has_run_in_subinterp():
    if not has_module("_testcapi"):
        return False
    import _testcapi
    return hasattr(_testcapi, "run_in_subinterp")


# The ways to make a subinterpreter, each with what this interpreter lacks
# when it has no such way (None: it has one).
SHARED_GIL = [
    pytest.param("run_in_subinterp", marks=pytest.mark.skipif(
        not has_run_in_subinterp(), reason="this interpreter's _testcapi has no run_in_subinterp"),
        id="run_in_subinterp"),
    pytest.param("legacy", marks=pytest.mark.skipif(
        not (has_module("_xxsubinterpreters") or has_module("_interpreters")),
        reason="no _xxsubinterpreters (3.8-3.12) or _interpreters (3.13+) module here"),
        id="legacy-config"),
]
OWN_GIL = [
    pytest.param("isolated", marks=pytest.mark.skipif(
        sys.version_info < (3, 12) or not (has_module("_xxsubinterpreters")
                                           or has_module("_interpreters")),
        reason="a subinterpreter with a GIL of its own needs 3.12+ (_xxsubinterpreters "
               "with isolated=True, or _interpreters' isolated config)"),
        id="isolated-config"),
    pytest.param("concurrent.interpreters", marks=pytest.mark.skipif(
        not has_module("concurrent.interpreters"),
        reason="no concurrent.interpreters module (3.14+) here"),
        id="concurrent.interpreters"),
]

# Child-side: run_in(kind, code) runs `code` in a new subinterpreter of that
# kind, which it destroys afterwards, and raises RuntimeError when the code
# failed there.  What the subinterpreter prints goes to the same stdout.
SAY = r'''
import sys


def say(*args):
    print(*args)
    sys.stdout.flush()
'''

RUNNERS = SAY + r'''

def run_in(kind, code):
    sys.stdout.flush()
    if kind == "run_in_subinterp":
        import _testcapi
        if _testcapi.run_in_subinterp(code) != 0:
            raise RuntimeError("the code failed in the subinterpreter (its traceback is above)")
        return
    if kind == "concurrent.interpreters":
        from concurrent import interpreters
        interp = interpreters.create()
        try:
            interp.exec(code)
        finally:
            interp.close()
        return
    legacy = kind == "legacy"
    if sys.version_info >= (3, 13):
        import _interpreters
        iid = _interpreters.create("legacy" if legacy else "isolated")
        try:
            failed = _interpreters.exec(iid, code)
        finally:
            _interpreters.destroy(iid)
        if failed is not None:
            raise RuntimeError(getattr(failed, "errdisplay", None) or repr(failed))
        return
    import _xxsubinterpreters
    if sys.version_info >= (3, 12):
        iid = _xxsubinterpreters.create(isolated=not legacy)
    else:
        iid = _xxsubinterpreters.create()
    try:
        _xxsubinterpreters.run_string(iid, code)
    finally:
        _xxsubinterpreters.destroy(iid)
'''

# Child-side, in each interpreter: stand-ins labelled with the interpreter
# that made them (WHO), a rebinding of one module name to one of them, and
# a call whose result shows which binding the module's code read.
LABELLED = r'''
import types


class LabelledResponse:
    status_code = 200
    text = "{}"

    def __init__(self, who):
        self._who = who

    def json(self):
        return {"answered by": self._who}


class LabelledRequests:
    def __init__(self, who):
        import requests
        self._who = who
        self.codes = requests.codes
        self.Response = requests.Response

    def get(self, *args, **kwargs):
        return LabelledResponse(self._who)

    post = delete = get


def rebind(v, case, who):
    if case == "requests":
        v.requests = LabelledRequests(who)
    elif case == "list_to_str":
        v.list_to_str = lambda arr: who + " list"
    elif case == "json":
        v.json = types.SimpleNamespace(dumps=lambda obj: who + " json")
        v.requests = LabelledRequests(who)


def probe(v, case):
    try:
        if case == "requests":
            return v.VantroClient("http://127.0.0.1:9")._get("3/About", None)
        if case == "list_to_str":
            return v.prepare_data_payload({"a": [1, 2]})
        if case == "json":
            return v.VantroClient("http://127.0.0.1:9")._get_empty("3/About")
    except Exception as e:
        return type(e).__name__
'''

REBIND_CASES = ["requests", "list_to_str", "json"]
# What probe() shows for a module with nothing rebound (json: the real
# requests, to a port nothing listens on).
UNBOUND = {"requests": "ConnectionError", "list_to_str": {"a": "[1,2]"},
           "json": "ConnectionError"}
BOUND = {
    "requests": lambda who: {"answered by": who},
    "list_to_str": lambda who: {"a": who + " list"},
    "json": lambda who: who + " json",
}


# Some releases crash or refuse by themselves in the ways used here: CPython
# 3.12.1, for one, aborts at exit ("free(): invalid pointer") after a
# subinterpreter with a GIL of its own has imported requests, and when an
# embedded interpreter that imported requests is finalised; the compiled
# charset_normalizer of the older HTTP stack loads in one interpreter of a
# process only.  A case is held to the module only where the same steps
# without the module leave the process whole.
CONTROL_IMPORTS = "import requests, json, logging, corvanecore.systemutils, corvanecore.messages\n"
_controls = {}


def skip_unless_interpreter_survives(kind):
    if kind not in _controls:
        # Imported in the main interpreter first, as the module's tests do:
        # some compiled dependencies load in one interpreter of a process
        # only ("Interpreter change detected").
        code = RUNNERS + CONTROL_IMPORTS + "run_in(%r, %r)\n" % (kind, CONTROL_IMPORTS)
        _controls[kind] = run_isolated(code, env={})
    out = _controls[kind]
    if out.returncode != 0:
        pytest.skip("CPython %s, with the packages installed here, fails a %s subinterpreter "
                    "that only imports what the module imports, without the module: exit %d, %s"
                    % (sys.version.split()[0], kind, out.returncode, last_error(out.stderr)))


def last_error(stderr):
    """The error that ended the code in `stderr` (the last line naming one,
    other than run_in's own), else its last line."""
    lines = stderr.strip().splitlines() or ["no output"]
    named = [line.strip() for line in lines if re.search(r"(Error|Exception)\b.*: ", line)
             and "the code failed in the subinterpreter" not in line]
    return (named or lines)[-1]


def child(code, **env):
    out = run_isolated(code, env=env)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout.splitlines()


def expect_lines(case, *steps):
    return ["%s: %r" % (label, BOUND[case](who) if who else UNBOUND[case])
            for label, who in steps]


# ---------------------------------------------------------------------------
# Imported again in the same interpreter


@pytest.mark.parametrize("case", REBIND_CASES)
def test_import_after_leaving_sys_modules_makes_a_module_of_its_own(case):
    code = LABELLED + textwrap.dedent("""
    import sys
    import corvanecore.vantro as first
    rebind(first, CASE, "first")
    del sys.modules["corvanecore.vantro"]
    import corvanecore.vantro as second
    print("same module:", second is first)
    print("second, fresh: %r" % (probe(second, CASE),))
    rebind(second, CASE, "second")
    print("second: %r" % (probe(second, CASE),))
    print("first: %r" % (probe(first, CASE),))
    print("in sys.modules:", sys.modules["corvanecore.vantro"] is second)
    """).replace("CASE", repr(case))
    assert child(code) == ["same module: False"] + expect_lines(
        case, ("second, fresh", None), ("second", "second"), ("first", "first")) + [
        "in sys.modules: True"]


def test_both_imports_keep_working_after_the_other_is_dropped():
    code = """
    import gc, sys
    import corvanecore.vantro as first
    del sys.modules["corvanecore.vantro"]
    import corvanecore.vantro as second
    client = first.VantroClient("http://127.0.0.1:9")
    del first
    gc.collect()
    print(second.list_to_str([1, [2.5, "a"]]), client.address, second.prepare_data_payload({"a": [1]}))
    print(client.__class__.__module__, isinstance(client, second.VantroClient))
    """
    assert child(code) == ["[1,[2.5,a]] http://127.0.0.1:9 {'a': '[1]'}",
                           "corvanecore.vantro False"]


@pytest.mark.parametrize("case", REBIND_CASES)
def test_reload_keeps_the_module_working(case):
    code = LABELLED + textwrap.dedent("""
    import importlib, sys
    import corvanecore.vantro as v
    again = importlib.reload(v)
    again = importlib.reload(again)
    print("same module:", again is v, sys.modules["corvanecore.vantro"] is v)
    print("after reload: %r" % (probe(v, CASE),))
    rebind(v, CASE, "rebound")
    print("rebound: %r" % (probe(v, CASE),))
    print(v.VantroClient.__module__, v.VantroClient("x").address)
    """).replace("CASE", repr(case))
    lines = child(code)
    assert lines[:3] == ["same module: True True"] + expect_lines(
        case, ("after reload", None), ("rebound", "rebound"))
    assert lines[3] == "corvanecore.vantro x"


# ---------------------------------------------------------------------------
# Subinterpreters that share the GIL


@pytest.mark.parametrize("case", REBIND_CASES)
@pytest.mark.parametrize("kind", SHARED_GIL)
def test_shared_gil_subinterpreter_has_a_module_of_its_own(kind, case):
    skip_unless_interpreter_survives(kind)
    sub = SAY + LABELLED + textwrap.dedent("""
    import corvanecore.vantro as v
    say("sub, fresh: %r" % (probe(v, CASE),))
    rebind(v, CASE, "sub")
    say("sub: %r" % (probe(v, CASE),))
    """).replace("CASE", repr(case))
    code = RUNNERS + LABELLED + textwrap.dedent("""
    import corvanecore.vantro as v
    rebind(v, CASE, "main")
    say("main: %r" % (probe(v, CASE),))
    run_in(KIND, SUB)
    say("main after: %r" % (probe(v, CASE),))
    run_in(KIND, SUB)
    say("main at the end: %r" % (probe(v, CASE),))
    """).replace("CASE", repr(case)).replace("KIND", repr(kind)).replace("SUB", repr(sub))
    sub_lines = expect_lines(case, ("sub, fresh", None), ("sub", "sub"))
    assert child(code) == (expect_lines(case, ("main", "main")) + sub_lines
                           + expect_lines(case, ("main after", "main")) + sub_lines
                           + expect_lines(case, ("main at the end", "main")))


@pytest.mark.parametrize("kind", SHARED_GIL)
def test_main_module_works_after_a_subinterpreter_that_used_it_ends(kind):
    skip_unless_interpreter_survives(kind)
    # The subinterpreter's module goes with it; the main interpreter's
    # classes, functions, exception type and host names stay whole.
    sub = "import corvanecore.vantro as v\nv.list_to_str([1]); v.VantroClient('x')\n"
    code = RUNNERS + textwrap.dedent("""
    import gc
    import corvanecore.vantro as v
    from corvanecore import systemutils
    for _ in range(3):
        run_in(KIND, SUB)
    gc.collect()
    print(v.list_to_str([1, [2.5, "a"]]), v.prepare_data_payload_proxy({"a": 1, "b": [2]}))
    print(v.ProxyClient.make_command_args("-X", "cp", "j.jar", "Main")[1:])
    print(v.config is systemutils.config, v.InvalidDataError is systemutils.InvalidDataError,
          issubclass(v.VantroClientException, Exception), v.Dict is not None)
    try:
        v.VantroClient("x")._handle(None)
    except AttributeError as e:
        print("AttributeError")
    """).replace("KIND", repr(kind)).replace("SUB", repr(sub))
    assert child(code) == ["[1,[2.5,a]] {'a': 1, 'b': '[2]'}",
                           "['-X', '-cp', 'cp:j.jar', 'Main']",
                           "True True True True",
                           "AttributeError"]


# ---------------------------------------------------------------------------
# Subinterpreters with a GIL of their own: every callable, against the
# stand-in servers, gives in the subinterpreter what it gives in the main one.

# charset_normalizer's compiled module refuses to load in an isolated
# subinterpreter; requests then imports without it and warns once
# ("Unable to find acceptable character detection dependency").  Nothing
# here needs character detection: the stand-ins' answers are JSON or name
# their charset.
EVERY_CALLABLE = r'''
import hashlib, os, sys, warnings
warnings.filterwarnings("ignore", message="Unable to find acceptable character detection")
import corvanecore.vantro as v
from corvanecore import systemutils

lines = []


def show(label, thunk):
    try:
        value = thunk()
    except Exception as e:
        value = "raised %s(%r) own class: %s" % (
            type(e).__name__, str(e), isinstance(e, (v.VantroClientException, v.InvalidDataError)))
    lines.append("%s: %r" % (label, value))


# The job loops wait a second before each poll; here nothing needs to wait.
v.time = type("NoWait", (), {"sleep": staticmethod(lambda seconds: None)})()
model = v.VantroClient(os.environ["MODEL_ADDRESS"])
proxy = v.ProxyClient(os.environ["PROXY_ADDRESS"])
synced = []


class Task:
    def sync(self, key=None, progress=None):
        synced.append((key, progress))


def download():
    target = os.path.join(os.environ["DOWNLOAD_DIR"], "download-%d" % len(os.listdir(os.environ["DOWNLOAD_DIR"])))
    saved = model._get_stream("3/Generated", {"part": 1}, target)
    with open(saved["saved_to"], "rb") as f:
        return saved["saved_to"] == target, hashlib.sha256(f.read()).hexdigest()


show("list_to_str", lambda: v.list_to_str([1, [2.5, "a", None], True, [[]]]))
show("prepare_data_payload", lambda: v.prepare_data_payload(
    {"a": [1, [2]], "b": None, "c": 3, "k": {"__meta": {"schema_name": "FrameKeyV3"}, "name": "iris"}}))
show("prepare_data_payload_proxy", lambda: v.prepare_data_payload_proxy(
    {"a": [1], "n": 2, "t": True, "params": {"x": [1]}}))
show("_get", lambda: model._get("3/Frames/iris/summary", {"row_count": 2}))
show("_get_empty", lambda: model._get_empty("3/About"))
show("_post_form", lambda: model._post_form("3/Parse", {"files": ["a.csv"], "destination": "iris"}))
show("_post", lambda: model._post("3/Echo", {"x": [1, 2], "y": None}))
show("_post_empty", lambda: model._post_empty("3/Start"))
show("_delete", lambda: model._delete("3/Frames/iris"))
show("_get of a missing resource", lambda: model._get("3/Missing", None))
show("_track_job", lambda: model._track_job(model._post_form("3/Parse", {"files": ["a.csv"]})))
show("_track_job_progress", lambda: (
    model._track_job_progress({"job": {"key": {"name": "parse-iris"}}}, Task(), 10, 20, "task-1"),
    synced))
show("_get_stream", download)
show("_handle", lambda: model._handle(None))
show("make_command_args", lambda: v.ProxyClient.make_command_args("-Xmx1g", "cp", "x.jar", "Main", "p"))
show("make_command_args_hdfs", lambda: v.ProxyClient.make_command_args_hdfs(None, "cp", "x.jar", "p"))
show("_post_proxy", lambda: proxy._post_proxy("chart input"))
show("post_modexscore_proxy", lambda: proxy.post_modexscore_proxy("/models/m", "score input"))
show("post_hdfs_connector_proxy", lambda: proxy.post_hdfs_connector_proxy("hdfs input"))
show("host names", lambda: (v.config is systemutils.config,
                            v.InvalidDataError is systemutils.InvalidDataError))
say("\n".join(lines))
'''


@pytest.fixture
def stand_ins(tmp_path):
    """The model server and the proxy, with what EVERY_CALLABLE asks of
    them, and the child's environment naming them."""
    with ModelServer() as model, ProxyServer() as proxy:
        model.on("GET", "/3/Frames/iris/summary", json_answer({"frame_id": "iris", "rows": 150}))
        model.on("GET", "/3/About", json_answer({"version": "3.46"}))
        model.on("POST", "/3/Echo", lambda rec, h: json_answer(rec.json()))
        model.on("POST", "/3/Start", json_answer({"started": True}))
        model.on("DELETE", "/3/Frames/iris", json_answer({"deleted": "iris"}))
        model.add_job("parse-iris", [job_record("parse-iris", "DONE", 1.0)],
                      start=("POST", "/3/Parse"))
        model.on("GET", "/3/Generated", generated_body(3 << 20))
        downloads = tmp_path / "downloads"
        downloads.mkdir()
        yield model, proxy, {"MODEL_ADDRESS": model.address, "PROXY_ADDRESS": proxy.address,
                             "DOWNLOAD_DIR": str(downloads), "JAVA_HOME": "/opt/jdk",
                             "MLI_JVM_ARGS": "-Xmx2g", "MLI_CLASSPATH": "/opt/mli"}


def test_every_callable_in_the_main_interpreter_of_a_child(stand_ins):
    """The reference the subinterpreters are held to, checked on its own."""
    model, proxy, env = stand_ins
    lines = child(RUNNERS + EVERY_CALLABLE, **env)
    assert len(lines) == 20
    got = dict(line.split(": ", 1) for line in lines)
    assert got["_get"] == repr({"frame_id": "iris", "rows": 150})
    assert got["_get of a missing resource"] == repr(
        "raised VantroClientException('no route for /3/Missing') own class: True")
    assert got["_get_stream"].startswith("(True, ")
    assert got["host names"] == "(True, True)"
    assert got["post_modexscore_proxy"] == repr({"error": None, "output": "score input"})
    assert len(proxy.received) == 3


@pytest.mark.parametrize("kind", SHARED_GIL + OWN_GIL)
def test_every_callable_in_a_subinterpreter(stand_ins, kind):
    skip_unless_interpreter_survives(kind)
    model, proxy, env = stand_ins
    code = RUNNERS + EVERY_CALLABLE + textwrap.dedent("""
    run_in(KIND, EVERY_CALLABLE)
    """).replace("KIND", repr(kind)).replace("EVERY_CALLABLE", repr(SAY + EVERY_CALLABLE))
    lines = child(code, **env)
    assert len(lines) == 40, "\n".join(lines)
    main, sub = lines[:20], lines[20:]
    assert sub == main
    # Both sent the same requests: the subinterpreter's went to the servers.
    sent = [(r.method, r.path) for r in model.requests]
    assert sent[:len(sent) // 2] == sent[len(sent) // 2:]
    assert len(proxy.received) == 6
    assert [r.command[:3] for r in proxy.received[:3]] == [r.command[:3] for r in proxy.received[3:]]


@pytest.mark.parametrize("kind", OWN_GIL)
def test_own_gil_subinterpreter_rebinds_in_its_own_module(kind):
    skip_unless_interpreter_survives(kind)
    sub = SAY + LABELLED + textwrap.dedent("""
    import corvanecore.vantro as v
    rebind(v, "requests", "sub")
    say("sub: %r" % (probe(v, "requests"),))
    """)
    code = RUNNERS + LABELLED + textwrap.dedent("""
    import corvanecore.vantro as v
    rebind(v, "requests", "main")
    run_in(KIND, SUB)
    say("main: %r" % (probe(v, "requests"),))
    """).replace("KIND", repr(kind)).replace("SUB", repr(sub))
    assert child(code) == expect_lines("requests", ("sub", "sub"), ("main", "main"))


# What the module imports from the HTTP stack, as pure-Python modules put in
# sys.modules.  The real requests pulls in compiled modules that some
# releases cannot import in several interpreters with GILs of their own at
# once: CPython 3.13.0 crashes on it, with or without this module.  The
# encoders read none of it.
PURE_PYTHON_HTTP_STACK = r'''
import sys, types
requests = types.ModuleType("requests")
requests.Response = type("Response", (), {})
urllib3 = types.ModuleType("urllib3")
urllib3.exceptions = types.ModuleType("urllib3.exceptions")
urllib3.exceptions.NewConnectionError = type("NewConnectionError", (Exception,), {})
sys.modules.update({"requests": requests, "urllib3": urllib3,
                    "urllib3.exceptions": urllib3.exceptions})
'''


@pytest.mark.parametrize("kind", OWN_GIL)
def test_own_gil_subinterpreters_encode_on_threads_at_once(kind):
    skip_unless_interpreter_survives(kind)
    # Four threads, each running the encoders in a subinterpreter of its
    # own, at the same time: every result is right.
    sub = PURE_PYTHON_HTTP_STACK + textwrap.dedent("""
    import corvanecore.vantro as v
    n = int(COUNT)
    data = {"ints": list(range(n)), "nested": [[i, str(i)] for i in range(n)], "none": None}
    got = (v.list_to_str(data["ints"]), v.prepare_data_payload(data), v.prepare_data_payload_proxy(data))
    want = ("[" + ",".join(map(str, range(n))) + "]",
            {"ints": "[" + ",".join(map(str, range(n))) + "]",
             "nested": "[" + ",".join("[%d,%d]" % (i, i) for i in range(n)) + "]"},
            {"ints": "[" + ",".join(map(str, range(n))) + "]",
             "nested": "[" + ",".join("[%d,%d]" % (i, i) for i in range(n)) + "]"})
    if got != want:
        raise AssertionError("wrong result for %d" % n)
    """)
    code = RUNNERS + textwrap.dedent("""
    import threading
    errors = []
    def work(n):
        try:
            for _ in range(3):
                run_in(KIND, SUB.replace("COUNT", str(n)))
        except BaseException as e:
            errors.append(repr(e))
    threads = [threading.Thread(target=work, args=(20000 + i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(errors)
    """).replace("KIND", repr(kind)).replace("SUB", repr(sub))
    assert child(code) == ["[]"]


# ---------------------------------------------------------------------------
# InterpreterPoolExecutor


@pytest.mark.skipif(not hasattr(__import__("concurrent.futures").futures,
                                "InterpreterPoolExecutor"),
                    reason="no concurrent.futures.InterpreterPoolExecutor (3.14+) here")
def test_interpreter_pool_runs_the_encoders():
    code = """
    import concurrent.futures
    import corvanecore.vantro as v
    lists = [list(range(i, i + 5000)) + [[i, "x"]] for i in range(16)]
    forms = [{"a": [i, [i]], "b": None, "c": i} for i in range(16)]
    with concurrent.futures.InterpreterPoolExecutor(max_workers=2) as pool:
        got_lists = list(pool.map(v.list_to_str, lists))
        got_forms = list(pool.map(v.prepare_data_payload, forms))
        got_proxy = list(pool.map(v.prepare_data_payload_proxy, forms))
    print(got_lists == [v.list_to_str(x) for x in lists])
    print(got_forms == [v.prepare_data_payload(x) for x in forms])
    print(got_proxy == [v.prepare_data_payload_proxy(x) for x in forms])
    print(got_forms[3])
    """
    assert child(code) == ["True", "True", "True", "{'a': '[3,[3]]', 'c': '3'}"]


# ---------------------------------------------------------------------------
# No references left behind by a subinterpreter that used the module

LEAK_ROUNDS = r'''
import gc
import corvanecore.vantro as v

WORK = """
import corvanecore.vantro as v
class R:
    status_code = 200
    text = "{}"
    def json(self):
        return {"ok": [1, 2]}
class Requests:
    import requests
    codes = requests.codes
    def get(self, *args, **kwargs):
        return R()
    post = delete = get
v.requests = Requests()
c = v.VantroClient("http://127.0.0.1:9")
c._get("3/x", {"a": [1, 2]}); c._post_form("3/y", {"a": [1, [2.5]], "b": None})
c._get_empty("3/z"); c._post("3/w", {"x": 1}); c._delete("3/v")
v.list_to_str([1, [2.5, "a"]]); v.prepare_data_payload_proxy({"a": 1, "params": "p"})
v.ProxyClient.make_command_args("-X", "cp", "j.jar", "Main")
try:
    c._handle(None)
except AttributeError:
    pass
"""
CONTROL = "import requests, json, logging, corvanecore.systemutils, corvanecore.messages\n"


def total():
    for _ in range(3):
        gc.collect()
    interned = getattr(sys, "getunicodeinternedsize", lambda: 0)()
    return sys.gettotalrefcount() - 2 * interned


def growth(code):
    for _ in range(3):
        run_in(KIND, code)
    counts = [total()]
    for _ in range(6):
        run_in(KIND, code)
        counts.append(total())
    return [b - a for a, b in zip(counts, counts[1:])]


print(growth(CONTROL))
print(growth(WORK))
'''


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                    reason="counting references needs a debug build of CPython (sys.gettotalrefcount)")
@pytest.mark.parametrize("kind", SHARED_GIL + OWN_GIL)
def test_subinterpreters_that_used_the_module_leave_no_references(kind):
    skip_unless_interpreter_survives(kind)
    # A subinterpreter that only imports what the module imports is the
    # control: whatever the interpreter itself keeps of each one.  With the
    # module at work in it, each round may keep no more than that.
    lines = child(RUNNERS + LEAK_ROUNDS.replace("KIND", repr(kind)))
    control, work = [eval(line) for line in lines]
    assert not all(d > 0 for d in work) or sum(work) <= sum(control) + len(work), (control, work)


# ---------------------------------------------------------------------------
# An embedding host that initialises and finalises the interpreter again
# and again: each life of the interpreter gets a working module.

EMBED_SOURCE = os.path.join(HERE, "embed", "embed_rounds.c")

EMBED_ROUND = r'''
import sys
import corvanecore.vantro as v


class Answer:
    status_code = 200
    text = "{}"

    def json(self):
        return {"round": ROUND}


class Requests:
    import requests
    codes = requests.codes

    def get(self, *args, **kwargs):
        return Answer()


c = v.VantroClient("http://127.0.0.1:9")
first = v.list_to_str([1, [2.5, "a"]])
v.requests = Requests()
print("round %d:" % ROUND, first, v.prepare_data_payload({"a": [ROUND], "b": None}),
      v.prepare_data_payload_proxy({"n": ROUND}), c.address, c._get("3/x", {"q": 1}),
      v.ProxyClient.make_command_args("-X", "cp", "j.jar", "Main")[1:],
      type(v.config).__name__, v.Dict is not None, v.VantroClient is not None)
sys.stdout.flush()
'''


def python_config():
    """The pythonX.Y-config of this interpreter's installation, or None."""
    bindir = sysconfig.get_config_var("BINDIR") or ""
    version = sysconfig.get_config_var("VERSION") or "%d.%d" % sys.version_info[:2]
    for name in ("python%s%s-config" % (version, getattr(sys, "abiflags", "")),
                 "python%s-config" % version):
        path = os.path.join(bindir, name)
        if os.access(path, os.X_OK):
            return path
    return None


def libpython_found():
    for d, name in ((sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("LDLIBRARY")),
                    (sysconfig.get_config_var("LIBPL"), sysconfig.get_config_var("LIBRARY")),
                    (sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("LIBRARY"))):
        if d and name and os.path.exists(os.path.join(d, name)):
            return True
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch and sysconfig.get_config_var("LDLIBRARY"):
        return os.path.exists(os.path.join("/usr/lib", multiarch, sysconfig.get_config_var("LDLIBRARY")))
    return False


@pytest.fixture(scope="module")
def embedding_host(tmp_path_factory):
    """The embedding program, built against this interpreter's libpython."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler (cc or gcc) on PATH to build an embedding host")
    config = python_config()
    if config is None:
        pytest.skip("no pythonX.Y-config beside this interpreter (%s) to build an embedding host"
                    % sysconfig.get_config_var("BINDIR"))
    if not libpython_found():
        pytest.skip("this interpreter's installation has no libpython to embed")

    def flags(*args):
        out = subprocess.run([config] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             universal_newlines=True)
        return out.stdout.split() if out.returncode == 0 else None

    # --embed came in 3.8; before it --ldflags names libpython already.
    ldflags = flags("--ldflags", "--embed")
    if ldflags is None:
        ldflags = flags("--ldflags")
    if sysconfig.get_config_var("Py_ENABLE_SHARED") and sysconfig.get_config_var("LIBDIR"):
        ldflags += ["-Wl,-rpath," + sysconfig.get_config_var("LIBDIR")]
    program = str(tmp_path_factory.mktemp("embed") / "embed_rounds")
    build = subprocess.run([cc, "-Wall", "-Wextra", "-Werror", EMBED_SOURCE, "-o", program]
                           + flags("--includes") + ldflags + ["-rdynamic"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    assert build.returncode == 0, build.stdout
    return program


def test_each_life_of_an_embedded_interpreter_gets_a_working_module(embedding_host):
    env = dict(os.environ)
    env["PYTHONHOME"] = sys.base_prefix if sys.base_prefix == sys.base_exec_prefix else (
        sys.base_prefix + os.pathsep + sys.base_exec_prefix)
    env["PYTHONPATH"] = os.pathsep.join([STANDINS] + [p for p in sys.path if p and p != STANDINS])

    def rounds(code):
        return subprocess.run([embedding_host, "3", code], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, timeout=120)

    control = rounds(CONTROL_IMPORTS)
    if control.returncode != 0:
        pytest.skip("CPython %s, with the packages installed here, fails three lives that only "
                    "import what the module imports, without the module: exit %d, %s"
                    % (sys.version.split()[0], control.returncode, last_error(control.stderr)))
    out = rounds(textwrap.dedent(EMBED_ROUND))
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.splitlines() == [
        "round %d: [1,[2.5,a]] {'a': '[%d]'} {'n': %d} http://127.0.0.1:9 {'round': %d} "
        "['-X', '-cp', 'cp:j.jar', 'Main'] _Config True True" % (r, r, r, r)
        for r in (1, 2, 3)], out.stderr
