"""The payload encoders under hostile input: arguments changed by the
values' own code while they are encoded, objects whose only reference is
dropped meanwhile, deep and self-referential nesting, and reference counts
over many calls.  Every case that could crash runs in its own interpreter."""

import collections
import resource
import textwrap

import pytest

from conftest import IN_SUBPROCESS, refcounts, run_isolated, settled_refcounts
from leak_hunt import in_a_child

PRELUDE = """
import gc, sys, threading
import corvanecore.vantro as v
import payload_reference as ref

def shape(x):
    # Texts and numbers as they are; other objects by type, as fresh input
    # makes fresh objects for each side.
    if isinstance(x, dict):
        return [(shape(k), shape(w)) for k, w in x.items()]
    return (type(x).__name__, x if isinstance(x, (str, int, float)) else None)

def compare(make, name, module=None, fn=None):
    # Builds fresh input for each side: the cases change their input.
    got = ref.outcome(fn or getattr(v, name), make())
    want = ref.outcome(lambda d: getattr(ref, name)(d, module), make())
    same = [got[0], shape(got[1])] == [want[0], shape(want[1])] and got[2:] == want[2:]
    print("SAME" if same else "DIFF %r %r" % (got, want))
    print(got[0], got[1].__name__ if got[0] == "raises" else "")
"""


def isolated(*parts, stack_limit=None):
    proc = run_isolated("\n".join([PRELUDE] + [textwrap.dedent(p) for p in parts]),
                        stack_limit=stack_limit)
    assert proc.returncode == 0, "exit %d\n%s" % (proc.returncode, proc.stderr[-3000:])
    return proc.stdout


# ---------------------------------------------------------------------------
# A dictionary changed while it is encoded

DICT_CASES = {
    "adds-a-key": """
        def make():
            data = {}
            class Hostile:
                def __str__(self):
                    data["new"] = 1
                    return "h"
            data.update(a=1, b=Hostile(), c=2)
            return data
    """,
    "adds-a-key-at-the-last-entry": """
        def make():
            data = {}
            class Hostile:
                def __str__(self):
                    data["new"] = 1
                    return "h"
            data.update(a=1, b=Hostile())
            return data
    """,
    "deletes-a-later-key": """
        def make():
            data = {}
            class Hostile:
                def __str__(self):
                    del data["c"]
                    return "h"
            data.update(a=1, b=Hostile(), c=2, d=3)
            return data
    """,
    "clears-and-drops-itself": """
        def make():
            data = {}
            class Hostile:
                def __str__(self):
                    data.clear()
                    gc.collect()
                    return "h"
            data.update(a=1, b=Hostile(), c=[1, 2])
            return data
    """,
    "swaps-a-seen-key-for-a-new-one": """
        def make():
            data = {}
            class Hostile:
                def __str__(self):
                    del data["a"]
                    data["new"] = 1
                    return "h"
            data.update(a=1, b=Hostile())
            return data
    """,
    "replaces-a-later-value": """
        def make():
            data = {}
            class Hostile:
                def __str__(self):
                    data["c"] = [9, 9]
                    return "h"
            data.update(a=1, b=Hostile(), c=2)
            return data
    """,
    "swaps-a-key-for-another": """
        def make():
            data = {}
            class Hostile:
                def __str__(self):
                    del data["c"]
                    data["z"] = 26
                    return "h"
            data.update(a=1, b=Hostile(), c=2)
            return data
    """,
    "clears-from-endswith-and-drops-the-value": """
        def make():
            data = {}
            class Schema(str):
                def endswith(self, suffix):
                    data.clear()
                    gc.collect()
                    return True
            data["k"] = {"__meta": {"schema_name": Schema("FrameKeyV3")}, "name": object()}
            data["later"] = 1
            return data
    """,
    "clears-from-contains-of-a-dict-subclass": """
        def make():
            data = {}
            class Sly(dict):
                def __contains__(self, key):
                    data.clear()
                    gc.collect()
                    return True
            data["k"] = Sly(__meta={"schema_name": "AKeyV3"}, name="n")
            return data
    """,
    "clears-from-a-key-hash-while-storing": """
        def make():
            data = {}
            class Key:
                hashed = 0
                def __hash__(self):
                    Key.hashed += 1
                    if Key.hashed > 1:
                        data.clear()
                        gc.collect()
                    return 1
            data[Key()] = "v"
            data["other"] = 2
            return data
    """,
    "clears-from-a-key-compared-with-params": """
        def make():
            data = {}
            class Key:
                def __eq__(self, other):
                    data.clear()
                    gc.collect()
                    return False
                __hash__ = object.__hash__
            data[Key()] = "v"
            data["other"] = 2
            return data
    """,
    "clears-from-a-list-element": """
        def make():
            data = {}
            class Hostile:
                def __str__(self):
                    data.clear()
                    gc.collect()
                    return "h"
            data["k"] = [1, [Hostile(), 2], 3]
            data["m"] = 4
            return data
    """,
}


@in_a_child
@pytest.mark.parametrize("name", ["prepare_data_payload", "prepare_data_payload_proxy"])
@pytest.mark.parametrize("case", sorted(DICT_CASES))
@IN_SUBPROCESS
def test_dictionary_changed_during_encoding_behaves_as_its_items_walk(name, case):
    out = isolated(DICT_CASES[case], "compare(make, %r)" % name)
    assert out.startswith("SAME"), out


@pytest.mark.parametrize("name", ["prepare_data_payload", "prepare_data_payload_proxy"])
def test_change_of_size_raises_runtime_error(vantro, name):
    data = {}

    class Adder:
        def __str__(self):
            data["more"] = 1
            return "a"

    data.update(a=Adder(), b=2)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        getattr(vantro, name)(data)


# ---------------------------------------------------------------------------
# A list changed while list_to_str walks it

LIST_CASES = {
    "pops-the-tail": """
        arr = []
        class Hostile:
            def __str__(self):
                arr.pop()
                return "h"
        def make():
            arr[:] = [1, Hostile(), 2, 3, 4]
            return arr
    """,
    "deletes-before-itself": """
        arr = []
        class Hostile:
            def __str__(self):
                del arr[0]
                return "h"
        def make():
            arr[:] = [1, 2, Hostile(), 3, 4]
            return arr
    """,
    "clears-and-drops-itself": """
        arr = []
        class Hostile:
            def __str__(self):
                arr.clear()
                gc.collect()
                return "h" * 3
        def make():
            arr[:] = ["a", Hostile(), "b"]
            return arr
    """,
    "appends": """
        arr = []
        class Hostile:
            def __str__(self):
                if len(arr) < 20:
                    arr.append(Hostile())
                return "h"
        def make():
            arr[:] = [0, Hostile()]
            return arr
    """,
    "replaces-itself-with-a-wide-text": """
        arr = []
        class Hostile:
            def __str__(self):
                arr[1] = "\\U0001f600"
                arr.append("\\u00e9")
                gc.collect()
                return "h"
        def make():
            arr[:] = [0, Hostile()]
            return arr
    """,
    "inner-element-clears-the-outer-list": """
        outer = []
        class Hostile:
            def __str__(self):
                outer.clear()
                gc.collect()
                return "h"
        def make():
            outer[:] = [1, [2, Hostile(), 3, [4]], 5]
            return outer
    """,
    "inner-element-empties-its-own-list": """
        outer = []
        class Hostile:
            def __str__(self):
                outer[1].clear()
                outer[1] = None
                gc.collect()
                return "h"
        def make():
            outer[:] = [1, [Hostile(), 3], 5]
            return outer
    """,
}


@in_a_child
@pytest.mark.parametrize("case", sorted(LIST_CASES))
@IN_SUBPROCESS
def test_list_changed_during_list_to_str_never_crashes(case):
    out = isolated(LIST_CASES[case], "compare(make, 'list_to_str')")
    assert out.startswith("SAME"), out


@IN_SUBPROCESS
@in_a_child
def test_rebound_list_to_str_that_clears_the_parent_list():
    out = isolated("""
        original = v.list_to_str
        outer = []
        def rebound(arr):
            outer.clear()
            gc.collect()
            return "r%d" % len(arr)
        v.list_to_str = rebound
        def make():
            outer[:] = [1, [2, 3], [4], 5]
            return outer
        got = original(make())
        print(got)
        compare(make, "list_to_str", module=v, fn=original)
    """)
    assert out.splitlines()[:2] == ["[1,r2]", "SAME"], out


# ---------------------------------------------------------------------------
# Deep and self-referential nesting

DEEP = """
    sys.setrecursionlimit(10**6)
    def deep(n):
        a = []
        for _ in range(n):
            a = [a]
        return a
    # Made and freed on the main thread: some interpreters cannot free it
    # on a thread with a small stack.
    big = deep(100000)
"""

RECURSION_CASES = {
    "deep-list": "v.list_to_str(big)",
    "deep-list-in-payload": "v.prepare_data_payload({'a': big})",
    "deep-list-in-proxy-payload": "v.prepare_data_payload_proxy({'a': 1, 'b': big})",
    "self-referential-list": "a = []; a.append(a); v.list_to_str(a)",
    "self-referential-list-in-payload": "a = [1]; a.append([a]); v.prepare_data_payload({'a': a})",
    "python-wrapper-between-levels": """
        original = v.list_to_str
        v.list_to_str = lambda arr: original(arr)
        original(big)
    """,
    "element-str-calls-list-to-str": """
        class Again:
            def __str__(self):
                return v.list_to_str([1, Again()])
        v.list_to_str([Again()])
    """,
    "value-str-calls-the-encoder": """
        class Again:
            def __str__(self):
                return v.prepare_data_payload_proxy({'x': Again()})['x']
        v.prepare_data_payload({'x': Again()})
    """,
}


# Where the nesting runs: the main thread as started, the main thread of an
# interpreter started under a stack limit of 1 MiB (its bounds come from the
# limit, not from a thread descriptor) or with no limit (judged as 8 MiB), a
# thread with a stack of 256 KiB, and the child forked by such a thread (the
# child's initial thread, on the thread's stack, not the one the limit
# describes).
def _unlimited_stack_allowed():
    return resource.getrlimit(resource.RLIMIT_STACK)[1] == resource.RLIM_INFINITY


@in_a_child
@pytest.mark.parametrize("stack", [
    None, "main-1MiB",
    pytest.param("main-unlimited", marks=pytest.mark.skipif(
        not _unlimited_stack_allowed(), reason="the hard stack limit is not unlimited")),
    256 * 1024, "forked-from-a-thread"])
@pytest.mark.parametrize("case", sorted(RECURSION_CASES))
@IN_SUBPROCESS
def test_deep_nesting_raises_recursion_error(case, stack):
    body = textwrap.indent(textwrap.dedent(RECURSION_CASES[case]).strip(), " " * 12)
    code = """
    def run():
        try:
%s
            print("no error")
        except RecursionError as e:
            print("RecursionError")
        # The guard unwound: a nesting well within bounds works again.
        v.list_to_str = original_list_to_str
        print(v.list_to_str(deep(200)) == "[" * 201 + "]" * 201)
        print(v.prepare_data_payload({"a": deep(3)}))
    original_list_to_str = v.list_to_str
    stack = %r

    def forking():
        import os
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            run()
            sys.stdout.flush()
            return  # the child's only thread ends, and with it the child
        os.waitpid(pid, 0)
    if stack == "forked-from-a-thread":
        threading.stack_size(256 * 1024)
        t = threading.Thread(target=forking)
        t.start()
        t.join()
    elif not isinstance(stack, int):
        run()
    else:
        threading.stack_size(stack)
        t = threading.Thread(target=run)
        t.start()
        t.join()
    """ % (body, stack)
    limits = {"main-1MiB": 1 << 20, "main-unlimited": resource.RLIM_INFINITY}
    out = isolated(DEEP, code, stack_limit=limits.get(stack))
    assert out.splitlines() == ["RecursionError", "True", "{'a': '[[[[]]]]'}"], out


@IN_SUBPROCESS
@in_a_child
def test_nesting_within_the_interpreter_limit_is_rendered():
    # 1200 levels, which the release builds of every supported interpreter
    # allow; where the interpreter caps its C recursion lower (at 500 levels
    # on 3.13's debug builds), as deep as its own repr() renders nested
    # lists, less a few levels for the calls around.
    out = isolated(DEEP, """
        def renders(n):
            try:
                repr(deep(n))
            except RecursionError:
                return False
            return True
        depth = 1200
        if not renders(depth):
            low, high = 0, depth
            while high - low > 1:
                middle = (low + high) // 2
                low, high = (middle, high) if renders(middle) else (low, middle)
            depth = low - 10
        print(depth, v.list_to_str(deep(depth)) == "[" * (depth + 1) + "]" * (depth + 1))
    """)
    depth, rendered = out.split()
    assert rendered == "True" and int(depth) >= 400, out


# ---------------------------------------------------------------------------
# Reference counts over many calls

class Named:
    def __str__(self):
        return "named-\u20ac"


class Raising:
    def __str__(self):
        raise ValueError("no")


def assert_counts_stable(call, objs, expect=None, times=3000):
    def once():
        if expect is None:
            call()
        else:
            with pytest.raises(expect):
                call()

    once()  # first-use caches settle
    before = refcounts(objs)
    for _ in range(times):
        once()
    assert settled_refcounts(objs, before) == before


def payload_parts():
    # Every object whose count is watched is made here, at run time.  A
    # literal, or an expression the compiler folds into one ("Frame" +
    # "KeyV3", 10**30), is a constant shared with other code and, for a
    # text, interned: earlier tests' garbage that refers to it could then be
    # collected in the middle of a count and lower it.
    key = "k%d" % 1
    text = "t%d" % 2
    big = int("1" + "0" * 30)
    flt = 1.0 / len("abc")
    name = object()
    schema = "".join(["Frame", "KeyV3"])
    meta = {"schema_name": schema}
    keyref = {"__meta": meta, "name": name}
    inner = [big, text, Named(), None]
    arr = [1, inner, flt, "\u00e9"]
    params = {"p": arr}
    data = {key: text, "big": big, "f": flt, "r": keyref, "l": arr, "n": None, "o": Named(),
            "params": params}
    return data, [data, key, text, big, flt, name, schema, meta, keyref, inner, arr, params]


@pytest.mark.parametrize("name", ["prepare_data_payload", "prepare_data_payload_proxy"])
def test_no_leaks_on_success(vantro, name):
    data, objs = payload_parts()
    fn = getattr(vantro, name)
    assert_counts_stable(lambda: fn(data), objs)


def test_no_leaks_in_list_to_str(vantro):
    data, objs = payload_parts()
    arr = objs[10]
    assert_counts_stable(lambda: vantro.list_to_str(arr), objs)
    assert_counts_stable(lambda: vantro.list_to_str([arr, arr, [arr]]), objs)


def test_no_leaks_through_a_rebound_list_to_str(vantro, monkeypatch):
    data, objs = payload_parts()
    original = vantro.list_to_str

    def rebound(arr):
        return "x"

    monkeypatch.setattr(vantro, "list_to_str", rebound)
    assert_counts_stable(lambda: original([objs[10], 1]), objs + [rebound])
    assert_counts_stable(lambda: vantro.prepare_data_payload(data), objs + [rebound])
    monkeypatch.setattr(vantro, "list_to_str", lambda arr: 5)
    assert_counts_stable(lambda: original([objs[10]]), objs, TypeError)


@pytest.mark.parametrize("name", ["prepare_data_payload", "prepare_data_payload_proxy"])
def test_no_leaks_on_errors(vantro, name):
    fn = getattr(vantro, name)
    data, objs = payload_parts()
    key = "bad%d" % 1
    nameless = {"__meta": {"schema_name": "XKeyV3"}}
    unsubscriptable = {"__meta": 5}
    raising = Raising()
    for bad, error in [(nameless, KeyError), (unsubscriptable, TypeError),
                       (raising, ValueError), ([1, [raising]], ValueError)]:
        data[key] = bad
        assert_counts_stable(lambda: fn(data), objs + [key, bad, raising], error)
        del data[key]

    adder_data = dict(data)

    class Adder:
        def __str__(self):
            adder_data["extra"] = 1
            return "a"

    def mutating():
        try:
            fn(adder_data)
        finally:
            adder_data.pop("extra", None)

    adder_data["a"] = Adder()
    assert_counts_stable(mutating, objs + [adder_data], RuntimeError)
    wrong = collections.OrderedDict(data)
    assert_counts_stable(lambda: fn(wrong), objs + [wrong], TypeError)
    assert_counts_stable(lambda: fn(data, data), objs, TypeError)


def test_no_leaks_on_recursion_error(vantro):
    a = [1, "x"]
    a.append(a)
    assert_counts_stable(lambda: vantro.list_to_str(a), [a], RecursionError, times=200)
    data = {"a": a}
    assert_counts_stable(lambda: vantro.prepare_data_payload(data), [a, data], RecursionError,
                         times=200)
