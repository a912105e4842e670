"""Calls that interleave on one thread (greenlets, as gevent and eventlet
run them) and calls that re-enter the module from another load or thread.

A greenlet suspends a call in Python code the module calls back (a value's
__str__, requests.get) and resumes it later, in any order with the others
on the thread.  Each call must read the namespace of the load it belongs
to, and give what the same calls give one after another.  Each case runs
in a child process, so that a crash fails one test, not the suite."""

import importlib.util
import json
import sys

import pytest

from conftest import IN_SUBPROCESS, run_isolated
from leak_hunt import in_a_child

# Looked for, not imported: only the children import greenlet.  On a
# free-threaded interpreter its import turns the GIL on (it does not declare
# that it runs without one), and in the test process that would hold for
# every test of the run.
if importlib.util.find_spec("greenlet") is None:
    pytest.skip("greenlet is not installed", allow_module_level=True)

pytestmark = [IN_SUBPROCESS, in_a_child]

# Two loads of the module in one interpreter, and greenlets that switch back
# to the main greenlet from inside a call.
PROLOGUE = r"""
import importlib.util, json, sys, threading
import greenlet
from corvanecore import vantro as A


def second_load():
    spec = importlib.util.find_spec("corvanecore.vantro")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


B = second_load()


class Yielding:
    # Suspends the call that renders it, once.
    def __init__(self, text):
        self.text = text

    def __str__(self):
        greenlet.getcurrent().parent.switch()
        return self.text


def interleaved(calls, order):
    # Runs each call in a greenlet of its own and resumes them in `order`
    # (indices; each call switches back at least once) until all are done.
    results = [None] * len(calls)

    def runner(i):
        def run():
            try:
                results[i] = ["ok", calls[i]()]
            except Exception as e:
                results[i] = ["raised", type(e).__name__, str(e)]
        return run

    lets = [greenlet.greenlet(runner(i)) for i in range(len(calls))]
    for i in order:
        if not lets[i].dead:
            lets[i].switch()
    while any(not g.dead for g in lets):
        for g in lets:
            if not g.dead:
                g.switch()
    return results


def one_by_one(calls):
    # The same calls with nothing to switch to: each runs to its end.
    results = []
    for call in calls:
        g = greenlet.greenlet(call)
        value = g.switch()
        while not g.dead:
            value = g.switch()
        results.append(["ok", value])
    return results
"""


def run(body):
    proc = run_isolated(PROLOGUE + body)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.splitlines()[-1])


def test_the_reported_interleaving_over_two_loads():
    out = run(r"""
w = lambda: A.prepare_data_payload({"a": [Yielding("x")], "b": ["z"]})
g1, g2 = greenlet.greenlet(w), greenlet.greenlet(w)
g1.switch(); g2.switch(); r1 = g1.switch(); r2 = g2.switch()
print(json.dumps([r1, r2]))
""")
    assert out == [{"a": "[x]", "b": "[z]"}] * 2


@pytest.mark.parametrize("order", [[0, 1, 2, 1, 0, 2], [2, 1, 0, 0, 1, 2], [0, 2, 1, 2, 0, 1]])
def test_interleaved_encoders_give_what_they_give_one_after_another(order):
    out = run(r"""
def calls():
    return [
        lambda: A.list_to_str([1, [Yielding("p"), [Yielding("q")]], "r"]),
        lambda: A.prepare_data_payload({"k": [Yielding("s")], "n": 3, "x": Yielding("t")}),
        lambda: B.prepare_data_payload_proxy({"params": {"a": 1}, "l": [Yielding("u")]}),
    ]
print(json.dumps([interleaved(calls(), %r), one_by_one(calls())]))
""" % order)
    interleaved_results, sequential = out
    assert interleaved_results == sequential
    assert [r[1] for r in sequential] == [
        "[1,[p,[q]],r]", {"k": "[s]", "n": "3", "x": "t"}, {"params": {"a": 1}, "l": "[u]"}]


@pytest.mark.parametrize("order", [[0, 1, 0, 2, 1, 0, 2], [1, 0, 1, 2, 0, 2], [0, 1, 2, 0, 1, 2, 0]])
def test_each_load_reads_its_own_namespace_while_interleaved(order):
    # list_to_str is looked up in the namespace of the load whose
    # prepare_data_payload runs, at each list: rebound in B alone, it
    # changes B's calls alone, however the calls interleave.
    out = run(r"""
B.list_to_str = lambda arr: "from B"
calls = [
    lambda: A.prepare_data_payload({"l": [Yielding("a")], "m": [Yielding("b")], "n": [1]}),
    lambda: B.prepare_data_payload({"x": Yielding("c"), "l": [1], "y": Yielding("d"), "m": [2]}),
    lambda: A.prepare_data_payload({"l": [Yielding("e")], "m": [3]}),
]
print(json.dumps(interleaved(calls, %r)))
""" % order)
    assert out == [["ok", {"l": "[a]", "m": "[b]", "n": "[1]"}],
                   ["ok", {"x": "c", "l": "from B", "y": "d", "m": "from B"}],
                   ["ok", {"l": "[e]", "m": "[3]"}]]


def test_interleaved_requests_go_to_each_loads_own_requests():
    # As requests under gevent: the request suspends the calling greenlet.
    out = run(r"""
class Answer:
    status_code = 200
    def __init__(self, url):
        self.url = url
    def json(self):
        return {"url": self.url}


class Requests:
    codes = __import__("requests").codes
    def __init__(self, name):
        self.name, self.urls = name, []
    def get(self, url, params=None):
        self.urls.append(url)
        greenlet.getcurrent().parent.switch()
        return Answer(self.name + " " + url)


A.requests, B.requests = Requests("A"), Requests("B")
a, b = A.VantroClient("http://a"), B.VantroClient("http://b")
calls = [lambda: a._get("1", {}), lambda: b._get("2", {}), lambda: a._get("3", {})]
results = interleaved(calls, [0, 1, 2, 2, 1, 0])
print(json.dumps([results, A.requests.urls, B.requests.urls]))
""")
    results, a_urls, b_urls = out
    assert results == [["ok", {"url": "A http://a/1"}], ["ok", {"url": "B http://b/2"}],
                       ["ok", {"url": "A http://a/3"}]]
    assert sorted(a_urls) == ["http://a/1", "http://a/3"] and b_urls == ["http://b/2"]


def test_interleaving_after_a_subinterpreter_came_and_went():
    # A subinterpreter that loaded the module of its own and was destroyed
    # leaves every load of the main interpreter working.
    out = run(r"""
import _testcapi
# Some compiled dependencies load in one interpreter of a process only (the
# older HTTP stack's charset_normalizer): without the module, what it
# imports must load in a subinterpreter first.
if _testcapi.run_in_subinterp("import requests, json, logging") != 0:
    print(json.dumps("what the module imports fails in a subinterpreter"))
    sys.exit(0)
assert _testcapi.run_in_subinterp(
    "import sys; sys.path[:0] = %r\n"
    "from corvanecore import vantro\n"
    "assert vantro.list_to_str([1, [2]]) == '[1,[2]]'" % (sys.path,)) == 0
C = second_load()
C.list_to_str = lambda arr: "from C"
calls = [
    lambda: A.prepare_data_payload({"l": [Yielding("a")]}),
    lambda: C.prepare_data_payload({"l": [Yielding("c")]}),
    lambda: B.list_to_str([[Yielding("b")]]),
]
print(json.dumps(interleaved(calls, [2, 0, 1, 1, 0, 2])))
""")
    if out == "what the module imports fails in a subinterpreter":
        pytest.skip("CPython %s, with the packages installed here, fails a legacy subinterpreter "
                    "that only imports what the module imports, without the module"
                    % sys.version.split()[0])
    assert out == [["ok", {"l": "[a]"}], ["ok", {"l": "from C"}], ["ok", "[[b]]"]]


def test_a_greenlet_left_suspended_inside_a_call_does_not_hold_up_the_others():
    # The suspended call never resumes: the greenlet is dropped, which
    # throws GreenletExit into it, and the module's frames end as a raise.
    out = run(r"""
g = greenlet.greenlet(lambda: A.list_to_str([[Yielding("never")]]))
g.switch()
done = [A.list_to_str([[1], [2]]), B.prepare_data_payload({"a": [3]})]
del g
done.append(A.list_to_str([[4]]))
print(json.dumps(done))
""")
    assert out == ["[[1],[2]]", {"a": "[3]"}, "[[4]]"]


@pytest.mark.parametrize("how", ["other-load", "other-thread"])
def test_a_callback_that_reenters_the_module(how):
    # A value's __str__ calls the module again: through the other load, or
    # from a thread of its own that the callback waits for.
    out = run(r"""
b_list_to_str = B.list_to_str
B.list_to_str = lambda arr: "B"


class Reenters:
    def __str__(self):
        if %r == "other-load":
            # B's function renders its nested lists through B's namespace.
            return b_list_to_str([[1, "i"]])
        box = []
        t = threading.Thread(target=lambda: box.append(A.prepare_data_payload({"t": [2]})))
        t.start(); t.join()
        return json.dumps(box[0])


print(json.dumps(A.prepare_data_payload({"x": Reenters(), "l": [Reenters()]})))
""" % how)
    if how == "other-load":
        assert out == {"x": "[B]", "l": "[[B]]"}
    else:
        assert out == {"x": '{"t": "[2]"}', "l": '[{"t": "[2]"}]'}
