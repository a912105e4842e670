"""Threads that call the module while other threads change what it reads.

On a free-threaded build (3.13t and later) the module runs without the GIL:
the lists and dictionaries it walks, the attributes of its functions and
the names in its namespace may change at any moment, from another thread,
between any two of its steps.  Whatever a call gives must be what a build
with the GIL could give: a value that matches some state of what it read
(the list walk takes the list as it is at each step and ends where it now
ends), or the error iterating the dictionary's items raises for the same
change.  With the GIL the same cases still interleave the threads at every
switch (the child sets the shortest switch interval).

Each case runs in a child process for a bounded time (a deadline, not
"until it fails"), so that a crash fails one test and a hang is cut short:
a watchdog in the child dumps every thread's stack and ends it, and the
parent kills a child that outlives its time-out."""

import json
import os
import sysconfig
import textwrap

import pytest

from conftest import IN_SUBPROCESS, run_isolated
from leak_hunt import in_a_child

pytestmark = [IN_SUBPROCESS, in_a_child]

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

# How long the threads of one case run, in seconds, and the watchdog.
# Without the GIL the threads truly run at once, and a case runs longer;
# with it they interleave at the switch points alone (the shortest switch
# interval makes many), which a shorter run already reaches.
SECONDS = 0.6 if FREE_THREADED else 0.2
WATCHDOG = 30

PRELUDE = r"""
import faulthandler, gc, importlib.util, inspect, json, logging, os, random, re, sys
import tempfile, threading, time, traceback

faulthandler.enable()
faulthandler.dump_traceback_later(WATCHDOG, exit=True)
sys.setswitchinterval(1e-6)  # with a GIL: switch threads as often as it lets

import requests
import corvanecore.vantro as v

GIL = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True

# What iterating a dictionary's items raises when it changes meanwhile.
DICT_ERRORS = {"dictionary changed size during iteration"}
if sys.version_info >= (3, 8):
    DICT_ERRORS.add("dictionary keys changed during iteration")

X = "x"


def fresh():
    # A text of its own: the container that holds it holds its only
    # reference, so replacing or removing it frees it at once.
    return X * 3


# The items of the lists that are resized while they are walked: texts
# "xxx", each an object of its own, kept alive here, and the lists put in
# such lists, kept alive by kept().  3.13t's own read of a list item
# without a lock (PyList_GetItemRef, and lst[i] in Python code) may give an
# object that was freed and made anew at the same address, when the list
# was resized and then cut meanwhile: plain Python code walking such a list
# by index finds items that the list never held at that index.  So those
# lists never hold the last reference to what they hold.
POOL = [fresh() for _ in range(512)]
KEEP = []


def item():
    return POOL[random.randrange(len(POOL))]


def kept(value):
    KEEP.append(value)
    return value


def race(workers, changers=(), seconds=None, iterations=None, report=True):
    # Calls each worker and each changer again and again, each in a thread
    # of its own, all started together: the workers until `seconds` have
    # passed (or `iterations` calls each), the changers until the workers
    # are done.  A worker returns a label for its outcome (or None).  Prints
    # the verdict (or returns it, with report False): the failures
    # (tracebacks), each worker's number of calls, the outcomes counted, and
    # whether the GIL was on.
    seconds = SECONDS if seconds is None else seconds
    failures, outcomes, calls = [], {}, [0] * len(workers)
    lock = threading.Lock()
    stop = threading.Event()
    start = threading.Barrier(len(workers) + len(changers))
    working = [len(workers)]

    def loop(fn, index):
        seen = {}
        n = 0
        try:
            start.wait()
            deadline = time.monotonic() + seconds
            while not stop.is_set():
                if index is not None and (time.monotonic() >= deadline or
                                          (iterations is not None and n >= iterations)):
                    break
                label = fn()
                n += 1
                if label is not None:
                    seen[label] = seen.get(label, 0) + 1
        except BaseException:
            with lock:
                failures.append(traceback.format_exc())
            stop.set()
        finally:
            with lock:
                for label, count in seen.items():
                    outcomes[label] = outcomes.get(label, 0) + count
                if index is not None:
                    calls[index] = n
                    working[0] -= 1
                    if working[0] == 0:
                        stop.set()

    threads = [threading.Thread(target=loop, args=(fn, i)) for i, fn in enumerate(workers)]
    threads += [threading.Thread(target=loop, args=(fn, None)) for fn in changers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    verdict = {"failures": failures[:3], "calls": calls, "outcomes": outcomes, "gil": GIL}
    if report:
        print(json.dumps(verdict))
    return verdict


def checked(verdict, check):
    # Adds what check() raises to the verdict's failures, and prints it.
    try:
        check()
    except BaseException:
        verdict["failures"].append(traceback.format_exc())
    print(json.dumps(verdict))


TOKEN = re.compile(r"\[|\]|,|[^\[\],]+")


def parse(text):
    # A list_to_str rendering back into nested lists of leaf texts.
    tokens = TOKEN.findall(text)
    assert "".join(tokens) == text, text
    value, end = _parse(tokens, 0)
    assert end == len(tokens), text
    return value


def _parse(tokens, i):
    assert tokens[i] == "[", tokens
    i += 1
    items = []
    if tokens[i] == "]":
        return items, i + 1
    while True:
        if tokens[i] == "[":
            item, i = _parse(tokens, i)
        else:
            assert tokens[i] not in (",", "]"), tokens
            item, i = tokens[i], i + 1
        items.append(item)
        if tokens[i] == "]":
            return items, i + 1
        assert tokens[i] == ",", tokens
        i += 1


def leaves(value, depth=1):
    # The leaf texts of a parsed rendering, with the deepest nesting.
    found, deepest = [], depth
    for item in value:
        if isinstance(item, list):
            inner, d = leaves(item, depth + 1)
            found += inner
            deepest = max(deepest, d)
        else:
            found.append(item)
    return found, deepest


def all_items_fresh(text, max_depth=1):
    # A rendering of lists holding item() alone: any number of items, each
    # one "xxx", nested no deeper than max_depth.
    found, depth = leaves(parse(text))
    assert set(found) <= {"xxx"} and depth <= max_depth, text[:2000]
"""


def run_case(code, seconds=SECONDS):
    """Runs PRELUDE and `code` (which ends with a call of race()) in a child
    and returns the verdict, failing on a crash, a hang, a failed check or a
    worker that never ran."""
    script = ("WATCHDOG, SECONDS = %r, %r\n" % (WATCHDOG, seconds) + PRELUDE
              + textwrap.dedent(code))
    proc = run_isolated(script, timeout=WATCHDOG + 30)
    assert proc.returncode == 0, "exit %d\n%s" % (proc.returncode, proc.stderr[-6000:])
    verdict = json.loads(proc.stdout.splitlines()[-1])
    assert verdict["failures"] == [], "\n".join(verdict["failures"])
    assert min(verdict["calls"]) > 0, verdict
    if FREE_THREADED and "PYTHON_GIL" not in os.environ:
        assert verdict["gil"] is False, "the GIL was turned on: %s" % proc.stderr[-2000:]
    return verdict


@pytest.mark.skipif(not FREE_THREADED,
                    reason="only a free-threaded build (3.13t and later) runs without the GIL")
@pytest.mark.skipif("PYTHON_GIL" in os.environ,
                    reason="PYTHON_GIL in the environment decides for every module")
def test_importing_the_module_keeps_the_gil_off():
    proc = run_isolated("""
        import sys, warnings
        warnings.simplefilter("error")
        import corvanecore.vantro
        print(sys._is_gil_enabled())
    """, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert (proc.stdout.split(), proc.stderr) == (["False"], "")


# ---------------------------------------------------------------------------
# list_to_str on lists that other threads change

LIST_CASES = {
    # One thread fills a new list at the end, cuts it from the end and puts
    # the next one in the shared holder: every state is a prefix of ITEMS,
    # so every rendering must be one.
    "grown-and-cut-at-the-end-and-replaced": """
        ITEMS = ["i%d" % i for i in range(400)]
        PREFIXES = {"[" + ",".join(ITEMS[:k]) + "]" for k in range(len(ITEMS) + 1)}
        holder = [[]]

        def change():
            arr = []
            holder[0] = arr
            for text in ITEMS:
                arr.append(text)
            while arr:
                del arr[-random.randrange(1, 50):]

        def work():
            text = v.list_to_str(holder[0])
            assert text in PREFIXES, text
            return None

        race([work] * 4, [change])
    """,
    # Inserted, popped, deleted by slices, cleared and extended anywhere:
    # any length, but every item is "xxx".
    "grown-and-shrunk-anywhere": """
        arr = [item() for _ in range(50)]

        def change():
            n = len(arr)
            op = random.randrange(7)
            if op == 0 or n < 10:
                arr.insert(random.randrange(n + 1), item())
            elif op == 1 and n < 200:
                arr.extend(item() for _ in range(20))
            elif op == 2 and n:
                try:
                    arr.pop(random.randrange(n))
                except IndexError:  # another changer shrank it meanwhile
                    pass
            elif op == 3:
                a = random.randrange(n + 1)
                del arr[a:a + random.randrange(10)]
            elif op == 4 and random.randrange(20) == 0:
                arr.clear()
            elif op == 5:
                arr[:] = [item() for _ in range(random.randrange(60))]
            elif op == 6:
                arr.append(item())

        def work():
            all_items_fresh(v.list_to_str(arr))
            return None

        race([work] * 4, [change] * 2)
    """,
    # A list of fixed length whose slot i holds one of a few values, each
    # made anew when it is put there (texts, ints within and beyond 64 bits,
    # floats, nested lists): the length is exact and each item one of its
    # slot's renderings.
    "items-replaced": """
        N = 40

        def value(i, which):
            return ("t%d" % i, 1000 + i, 10 ** 20 + i, i + 0.5, [i, fresh()], None)[which]

        def rendered(i, which):
            return ("t%d" % i, str(1000 + i), str(10 ** 20 + i), str(i + 0.5),
                    [str(i), "xxx"], "None")[which]

        ALLOWED = [[rendered(i, w) for w in range(6)] for i in range(N)]
        arr = [value(i, 0) for i in range(N)]

        def change():
            i = random.randrange(N)
            arr[i] = value(i, random.randrange(6))

        def work():
            items = parse(v.list_to_str(arr))
            assert len(items) == N, items
            for i, item in enumerate(items):
                assert item in ALLOWED[i], (i, item)
            return None

        race([work] * 4, [change] * 2)
    """,
    # Nested lists changed at every level: inner lists grown, shrunk,
    # cleared and replaced, lists put inside them, the outer list grown and
    # shrunk.  Every leaf is "xxx", nested no deeper than it ever was.
    "nested-lists-changed": """
        outer = [kept([item() for _ in range(5)]) for _ in range(8)]

        def change():
            try:
                step()
            except (IndexError, ValueError):  # the other changer shrank it meanwhile
                outer.append(kept([item()]))

        def step():
            op = random.randrange(6)
            inner = outer[random.randrange(len(outer))]
            if op == 0:
                inner.append(item())
            elif op == 1:
                del inner[random.randrange(len(inner) + 1):]
            elif op == 2:
                inner.clear()
            elif op == 3 and len(inner) < 10:
                inner.insert(0, kept([item(), item()]))
            elif op == 4:
                outer[random.randrange(len(outer))] = kept([item() for _ in range(4)])
            elif op == 5:
                if len(outer) > 4:
                    del outer[random.randrange(len(outer)):]
                else:
                    outer.append(kept([item()]))

        def work():
            all_items_fresh(v.list_to_str(outer), max_depth=3)
            return None

        race([work] * 4, [change] * 2)
    """,
}


@pytest.mark.parametrize("case", sorted(LIST_CASES))
def test_list_changed_by_other_threads_renders_a_state_of_the_walk(case):
    run_case(LIST_CASES[case])


# ---------------------------------------------------------------------------
# prepare_data_payload and prepare_data_payload_proxy on dictionaries that
# other threads change

DICT_PRELUDE = """
    PROXY = NAME == "prepare_data_payload_proxy"
    encode = getattr(v, NAME)
    KEYS = ["k%d" % i for i in range(16)]
    VARIANTS = 7

    def value(i, which):
        # Made anew each time: the dictionary holds the only reference.
        if which == 0:
            return "a%d" % i
        if which == 1:
            return 1000 + i
        if which == 2:
            return 10 ** 20 + i
        if which == 3:
            return i + 0.5
        if which == 4:
            return [fresh(), "b%d" % i]
        if which == 5:
            return {"__meta": {"schema_name": "FrameKeyV3"}, "name": "n%d" % i}
        return None

    def encoded(i, which):
        # What the encoder gives for value(i, which), as (type, value).
        if which == 1:
            return (int, 1000 + i) if PROXY else (str, str(1000 + i))
        if which == 2:
            return (int, 10 ** 20 + i) if PROXY else (str, str(10 ** 20 + i))
        return (str, ("a%d" % i, None, None, str(i + 0.5), "[xxx,b%d]" % i, "n%d" % i)[which])

    ALLOWED = {k: {encoded(i, w) for w in range(VARIANTS - 1)} for i, k in enumerate(KEYS)}

    def full():
        return {k: value(i, random.randrange(VARIANTS)) for i, k in enumerate(KEYS)}

    def check(out, ordered=False, allowed=ALLOWED):
        # Every pair of the result is one the dictionary held (None values
        # dropped); in the dictionary's order while its keys stay put.
        assert type(out) is dict, out
        for k, got in out.items():
            assert (type(got), got) in allowed[k], (k, got)
        if ordered:
            keys = list(out)
            assert keys == [k for k in KEYS if k in out], keys

    def encode_checked(data, errors=DICT_ERRORS, ordered=False, allowed=ALLOWED):
        try:
            out = encode(data)
        except RuntimeError as e:
            assert str(e) in errors, repr(e)
            return str(e)
        check(out, ordered, allowed)
        return "value"
"""

DICT_CASES = {
    # Values replaced, the keys left alone: nothing may raise, and the
    # result keeps the dictionary's order.
    "values-replaced": """
        data = full()

        def change():
            i = random.randrange(len(KEYS))
            data[KEYS[i]] = value(i, random.randrange(VARIANTS))

        race([lambda: encode_checked(data, errors=(), ordered=True)] * 4, [change] * 2)
    """,
    # Keys removed and put back (at the end), others added and removed: the
    # size changes under the walk.
    "keys-removed-and-added": """
        data = full()
        ALLOWED["extra"] = {(str, "e")}

        def change():
            i = random.randrange(len(KEYS))
            data.pop(KEYS[i], None)
            data[KEYS[i]] = value(i, random.randrange(VARIANTS))
            if random.randrange(2):
                data["extra"] = "e"
            else:
                data.pop("extra", None)

        race([lambda: encode_checked(data)] * 4, [change] * 2)
    """,
    # Cleared and filled again, so that its table is made anew.
    "cleared-and-refilled": """
        data = full()

        def change():
            data.clear()
            data.update(full())

        race([lambda: encode_checked(data)] * 4, [change])
    """,
    # A new dictionary put in the shared holder, the one it replaces cleared.
    "replaced-in-a-holder": """
        holder = [full()]

        def change():
            old = holder[0]
            holder[0] = full()
            old.clear()

        race([lambda: encode_checked(holder[0])] * 4, [change])
    """,
    # Values whose str() changes the dictionary that the threads encode at
    # once: another key's value replaced, or a key removed and put back.
    "values-whose-str-changes-the-dict": """
        data = {}

        class Hostile:
            def __init__(self, i):
                self.i = i

            def __str__(self):
                j = random.randrange(len(KEYS))
                if random.randrange(3):
                    data[KEYS[j]] = value(j, random.randrange(VARIANTS))
                else:
                    data.pop(KEYS[j], None)
                    data[KEYS[j]] = Hostile(j)
                return "h%d" % self.i

        for i, k in enumerate(KEYS):
            ALLOWED[k].add((str, "h%d" % i))
        for i, k in enumerate(KEYS):
            data[k] = Hostile(i) if i % 3 == 0 else value(i, random.randrange(VARIANTS))

        race([lambda: encode_checked(data)] * 4)
    """,
    # List values changed meanwhile, the dictionary left alone: nothing may
    # raise, and each list renders as a state of its walk.
    "list-values-changed": """
        lists = [[item() for _ in range(10)] for _ in KEYS]
        data = dict(zip(KEYS, lists))

        def change():
            arr = lists[random.randrange(len(lists))]
            op = random.randrange(3)
            if op == 0 and len(arr) < 40:
                arr.extend([item(), item()])
            elif op == 1:
                del arr[random.randrange(len(arr) + 1):]
            else:
                arr[:] = [item() for _ in range(random.randrange(12))]

        def work():
            out = encode(data)
            assert list(out) == KEYS, out
            for text in out.values():
                all_items_fresh(text)
            return None

        race([work] * 4, [change] * 2)
    """,
}


@pytest.mark.parametrize("name", ["prepare_data_payload", "prepare_data_payload_proxy"])
@pytest.mark.parametrize("case", sorted(DICT_CASES))
def test_dict_changed_by_other_threads_gives_held_pairs_or_the_iteration_error(case, name):
    run_case("NAME = %r\n" % name + textwrap.dedent(DICT_PRELUDE) + textwrap.dedent(DICT_CASES[case]))


@pytest.mark.parametrize("name", ["prepare_data_payload", "prepare_data_payload_proxy"])
def test_params_replaced_by_another_thread_stay_as_they_were_held(name):
    # "params" is passed through as it is by the proxy encoder and rendered
    # by str() by the other; either way it is one of the values it held.
    run_case("""
        encode = getattr(v, %r)
        PROXY = encode is v.prepare_data_payload_proxy
        PARAMS = [{"n": i} for i in range(4)]
        data = {"method": "query", "params": {"n": 0}, "rows": 10}

        def change():
            data["params"] = dict(PARAMS[random.randrange(4)])  # a new dict each time

        def work():
            out = encode(data)
            got = out["params"]
            if PROXY:
                assert type(got) is dict and got in PARAMS, got
                assert out["rows"] == 10
            else:
                assert got in [str(p) for p in PARAMS], got
            return None

        race([work] * 4, [change] * 2)
    """ % name)


@pytest.mark.parametrize("name", ["prepare_data_payload", "prepare_data_payload_proxy"])
def test_key_reference_changed_by_another_thread_is_a_reference_or_its_text(name):
    # Another thread takes "__meta" out of a key reference and puts it back.
    # The encoder finds a reference ("name") or, where "__meta" was not
    # there, renders the value by str(), which may find it back meanwhile;
    # never a KeyError for the "__meta" it found.
    run_case("""
        encode = getattr(v, %r)
        META = {"schema_name": "FrameKeyV3"}
        ref = {"__meta": META, "name": "n"}
        data = {"k": ref, "other": 1}
        TEXTS = {"n", str({"name": "n"}), str({"name": "n", "__meta": META}),
                 str({"__meta": META, "name": "n"})}

        def change():
            ref.pop("__meta", None)
            ref["__meta"] = META

        def work():
            got = encode(data)["k"]
            assert got in TEXTS, got
            return "reference" if got == "n" else "text"

        race([work] * 4, [change])
    """ % name)


# ---------------------------------------------------------------------------
# The functions' attributes set by some threads while others use them

FUNCTION_ATTRIBUTES = r"""
    client = v.VantroClient("http://server:1")

    class Answer:
        status_code = 200

        def json(self):
            return {"ok": 1}

    class Requests:
        codes = requests.codes

        def get(self, url, params=None):
            return Answer()

    v.requests = Requests()
    if TARGET == "list_to_str":
        f = v.list_to_str
        PARAM = "arr"
        call = lambda: f([1, [2, "a"]]) == "[1,[2,a]]"
    else:
        f = v.VantroClient._get
        PARAM = "data"
        call = lambda: client._get("u", {}) == {"ok": 1} and f(client, "u", None) == {"ok": 1}

    ORIGINAL_ANNOTATION = f.__annotations__[PARAM]
    R = 50  # the values each attribute takes, made anew at each assignment
    NAMES = {f.__name__} | {"n%d" % r for r in range(R)}
    QUALNAMES = {f.__qualname__} | {"q%d.x" % r for r in range(R)}
    MODULES = {f.__module__, None} | {"m%d" % r for r in range(R)}
    DOCS = {f.__doc__, None} | {"d%d" % r for r in range(R)}
    ANNOTATIONS = {"ann%d" % r for r in range(R)}
    TAGS = {"t%d" % r for r in range(R)}
    REPR = re.compile(r"<function (.*) at 0x[0-9a-fA-F]+>\Z")

    def r():
        return random.randrange(R)

    def set_names():
        f.__name__ = "n%d" % r()
        f.__qualname__ = "q%d.x" % r()

    def set_module_and_doc():
        if random.randrange(4):
            f.__module__ = "m%d" % r()
            f.__doc__ = "d%d" % r()
        else:
            del f.__module__
            del f.__doc__

    def set_annotations():
        if random.randrange(3):
            f.__annotations__[PARAM] = "ann%d" % r()
        else:
            f.__annotations__.pop(PARAM, None)

    def set_dict():
        # Attributes of the instance __dict__, set and deleted.  The whole
        # __dict__ is not replaced: 3.13t's PyObject_GenericSetDict, which
        # the interpreter's own functions use as well, frees the old dict
        # under a reader on another thread.
        if random.randrange(2):
            f.tag = "t%d" % r()
        else:
            try:
                del f.tag
            except AttributeError:
                pass

    def collect():
        gc.collect()
        time.sleep(0.01)

    def annotation_ok(a):
        return a == ORIGINAL_ANNOTATION or a in ANNOTATIONS

    def use():
        assert call(), "a call gave a wrong result"
        m = REPR.match(repr(f))
        assert m and m.group(1) in QUALNAMES, repr(f)
        for got, values in [(f.__name__, NAMES), (f.__qualname__, QUALNAMES),
                            (f.__reduce__(), QUALNAMES), (f.__module__, MODULES),
                            (f.__doc__, DOCS), (getattr(f, "tag", None), TAGS | {None})]:
            assert got in values, got
        a = f.__annotations__.get(PARAM, None)
        assert a is None or annotation_ok(a), a
        assert set(vars(f)) <= {"tag"}, vars(f)
        # Built once, from the annotations at that moment, then kept.
        p = inspect.signature(f).parameters[PARAM]
        assert p.annotation is inspect.Parameter.empty or annotation_ok(p.annotation), p
        assert f.__signature__ is inspect.signature(f), "a second signature"
        return None
"""


@pytest.mark.parametrize("target", ["list_to_str", "VantroClient._get"])
def test_function_attributes_set_while_other_threads_use_the_function(target):
    run_case("TARGET = %r\n" % target + textwrap.dedent(FUNCTION_ATTRIBUTES) + """
race([use] * 4, [set_names, set_names, set_module_and_doc, set_annotations, set_dict, collect])
""")


def test_signatures_made_at_once_by_several_threads_are_one_object():
    # Each new load has functions whose signatures are not made yet; eight
    # threads ask for every one of them at once.  All get the one kept.
    run_case("""
        def load():
            spec = importlib.util.find_spec("corvanecore.vantro")
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            return module

        def functions(m):
            found = [m.list_to_str, m.prepare_data_payload, m.prepare_data_payload_proxy]
            for cls in (m.VantroClient, m.ProxyClient):
                found += [vars(cls)[k] for k in sorted(vars(cls)) if not k.startswith("__")]
            return [getattr(fn, "__func__", fn) for fn in found]

        WANT = [str(inspect.signature(fn)) for fn in functions(v)]
        THREADS = 8

        def one_load():
            fns = functions(load())
            got = [None] * THREADS
            start = threading.Barrier(THREADS)

            def ask(t):
                start.wait()
                got[t] = [fn.__signature__ for fn in fns]

            threads = [threading.Thread(target=ask, args=(t,)) for t in range(THREADS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for sigs in got:
                assert [str(s) for s in sigs] == WANT, sigs
                assert all(a is b for a, b in zip(sigs, got[0])), "two signatures of one function"
            return None

        race([one_load], iterations=30)
    """)


# ---------------------------------------------------------------------------
# Names rebound in the module's namespace while other threads call through
# them

REBINDING = r"""
    class Recording:
        def __init__(self, name):
            self.name = name
            self.seen = {}

    RECORDINGS = {"A": Recording("A"), "B": Recording("B")}

    class Answer:
        status_code = 200

        def __init__(self, body):
            self.body = body

        def json(self):
            return self.body

    class Standin:
        # One object at each binding, so that the one a binding replaces is
        # freed at once; those of one name share its recording.
        codes = requests.codes

        def __init__(self, recording):
            self.recording = recording

        def answer(self, verb, tag, url, kwargs):
            assert tag not in self.recording.seen
            self.recording.seen[tag] = (verb, url, kwargs)
            return Answer({"error": None, "from": self.recording.name, "tag": tag})

        def get(self, url, **kwargs):
            return self.answer("get", url, url, kwargs)

        def post(self, url, **kwargs):
            body = kwargs.get("json")
            tag = body["params"]["input"] if isinstance(body, dict) and "params" in body else url
            return self.answer("post", tag, url, kwargs)

    def rebind():
        v.requests = Standin(RECORDINGS["A"])
        v.requests = Standin(RECORDINGS["B"])

    def answered(out, tag, verb, url, **kwargs):
        # The stand-in that answered recorded this call, the other did not.
        assert out["tag"] == tag, out
        mine = RECORDINGS[out["from"]].seen
        other = RECORDINGS["B" if out["from"] == "A" else "A"].seen
        assert mine[tag] == (verb, url, kwargs), mine[tag]
        assert tag not in other
        return out["from"]
"""


def test_requests_rebound_while_the_client_sends():
    run_case(textwrap.dedent(REBINDING) + """
client = v.VantroClient("http://server:1")


def sender(t):
    n = [0]

    def send():
        n[0] += 1
        uri = "t%d/%d" % (t, n[0])
        url = "http://server:1/" + uri
        which = n[0] % 3
        if which == 0:
            return answered(client._get(uri, {"q": t}), url, "get", url, params={"q": t})
        if which == 1:
            return answered(client._post(uri, {"b": t}), url, "post", url, json={"b": t})
        return answered(client._post_form(uri, {"f": [t, "x"]}), url, "post", url,
                        data={"f": "[%d,x]" % t})
    return send


rebind()
race([sender(t) for t in range(4)], [rebind] * 2)
""")


def test_requests_and_os_rebound_while_the_proxy_client_sends():
    run_case(textwrap.dedent(REBINDING) + """
import types

os.environ["JAVA_HOME"] = "/opt/java"
os.environ["PLOTDATA_SERVER_JVM_ARGS"] = "-Xmx1g"
os.environ.pop("PLOTDATA_SERVER_CLASSPATH", None)
COMMAND = ["/opt/java/bin/java", "-Xmx1g", "-cp", "plotdata-server.jar",
           "corvane.vis.pipe.PipeWrapper"]
real_os = os


def rebind_os():
    v.os = types.SimpleNamespace(getenv=real_os.getenv, environ=real_os.environ,
                                 path=real_os.path)


proxy = v.ProxyClient("http://proxy:2")


def sender(t):
    n = [0]

    def send():
        n[0] += 1
        data = "t%d/%d" % (t, n[0])
        body = {"method": "query", "params": {"command": COMMAND, "input": data}}
        return answered(proxy._post_proxy(data), data, "post", "http://proxy:2/", json=body)
    return send


rebind()
race([sender(t) for t in range(4)], [rebind, rebind, rebind_os])
""")


def test_list_to_str_rebound_while_the_encoders_call_it():
    # The encoders look list_to_str up at each nested list; a binding made
    # meanwhile takes effect at the next look-up.
    run_case("""
        original = v.list_to_str

        def rebind():
            v.list_to_str = lambda arr: "P%d" % len(arr)  # a new function each time
            v.list_to_str = original

        def work():
            out = v.prepare_data_payload({"a": [1, 2], "b": 3})
            assert out["a"] in ("[1,2]", "P2") and out["b"] == "3", out
            text = original([1, [2, 3], [4]])
            assert text in ("[1,[2,3],[4]]", "[1,P2,[4]]", "[1,[2,3],P1]", "[1,P2,P1]"), text
            return "own" if out["a"] == "[1,2]" else "rebound"

        race([work] * 4, [rebind] * 2)
    """)


# ---------------------------------------------------------------------------
# Downloads onto one target, into one new directory, at once

DOWNLOADS = r"""
    logged = []

    class Keep(logging.Handler):
        def emit(self, record):
            logged.append((record.levelname, record.getMessage()))

    logging.getLogger().addHandler(Keep())

    THREADS = 8
    CHUNK = 65536

    def body(i):
        return (b"%02d" % i) * (CHUNK + 1000 * i)  # two chunks and a bit, each its own

    def broken(i):
        return i % 4 == 3  # declares one byte more than it sends

    GOOD = {body(i) for i in range(THREADS) if not broken(i)}
    OLD = b"the old content"

    class Stream:
        status_code = 200

        def __init__(self, data, declared):
            self.data = data
            self.headers = {"Content-Length": str(declared)}

        def iter_content(self, chunk_size):
            for at in range(0, len(self.data), chunk_size):
                time.sleep(0)  # a switch between chunks
                yield self.data[at:at + chunk_size]

    class Requests:
        codes = requests.codes

        def get(self, url, params=None, stream=False):
            assert stream is True
            i = int(params["n"])
            return Stream(body(i), len(body(i)) + (1 if broken(i) else 0))

    class View:
        # Stands for a module, one object at each binding.
        def __init__(self, module):
            self.module = module

        def __getattr__(self, name):
            return getattr(self.module, name)

    real_os, real_logging = os, logging

    def rebind():
        v.requests = Requests()
        v.os = View(real_os)
        v.logging = View(real_logging)

    rebind()
    client = v.VantroClient("http://server:1")
    root = tempfile.mkdtemp()
    rounds = [0]

    def download_round():
        r = rounds[0] = rounds[0] + 1
        if EXISTING:
            directory = os.path.join(root, "r%d" % r)
            os.mkdir(directory)
            target = os.path.join(directory, "out.bin")
            with open(target, "wb") as f:
                f.write(OLD)
        else:
            directory = os.path.join(root, "r%d" % r, "new", "deeper")
            target = os.path.join(directory, "out.bin")
        del logged[:]
        results = [None] * THREADS
        start = threading.Barrier(THREADS + 1)
        running = [True]

        def download(i):
            start.wait()
            try:
                results[i] = client._get_stream("3/Blob", {"n": str(i)}, target)
            except BaseException:
                results[i] = traceback.format_exc()

        read_failures = []

        def read():
            # What any reader finds at the target: the old body or one whole
            # new one, never a part.
            start.wait()
            try:
                while running[0]:
                    try:
                        with open(target, "rb") as f:
                            content = f.read()
                    except FileNotFoundError:
                        assert not EXISTING
                        continue
                    assert content in GOOD or (EXISTING and content == OLD), len(content)
            except BaseException:
                read_failures.append(traceback.format_exc())

        threads = [threading.Thread(target=download, args=(i,)) for i in range(THREADS)]
        reader = threading.Thread(target=read)
        for t in threads + [reader]:
            t.start()
        for t in threads:
            t.join()
        running[0] = False
        reader.join()
        assert read_failures == [], read_failures
        for i, result in enumerate(results):
            assert result == (None if broken(i) else {"saved_to": target}), (i, result)
        with open(target, "rb") as f:
            assert f.read() in GOOD
        assert os.listdir(directory) == ["out.bin"], os.listdir(directory)
        failures = list(logged)
        assert len(failures) == sum(map(broken, range(THREADS))), failures
        for level, message in failures:
            assert level == "ERROR" and message.startswith(
                "Cannot write to file %s: Incomplete body: " % target), message
        return None
"""


@pytest.mark.parametrize("existing", [False, True], ids=["into-a-new-directory",
                                                         "onto-an-existing-file"])
def test_downloads_onto_one_target_at_once_leave_one_whole_body(existing):
    # The race's one worker runs the rounds; each round's eight downloads
    # and its reader are threads of their own.  The module's requests, os
    # and logging are rebound meanwhile, to objects that stand for the same.
    run_case("EXISTING = %r\n" % existing + textwrap.dedent(DOWNLOADS) + """
race([download_round], [rebind], iterations=20)
""")


# ---------------------------------------------------------------------------
# Job progress tracked by several threads with one task

def test_job_progress_tracked_by_several_threads_reports_each_own_sequence():
    run_case("""
        class NoSleep:
            def sleep(self, seconds):
                assert seconds == 1

        v.time = NoSleep()

        def rebind_time():
            v.time = NoSleep()  # a new object each time

        def records(t):
            # Rising, falling, completing; different for each thread.
            ps = [0.0, 0.1 * (t % 3), 0.05, 0.3 + 0.01 * t, 0.3, 0.7, 1.0]
            statuses = ["CREATED"] + ["RUNNING"] * (len(ps) - 2) + ["DONE"]
            return [{"jobs": [{"progress": p, "status": s, "exception": None,
                               "stacktrace": "", "poll": n}]}
                    for n, (p, s) in enumerate(zip(ps, statuses))]

        SCRIPTS = {}

        class Client(v.VantroClient):
            def _get(self, uri, data):
                assert data == {}
                return next(SCRIPTS[uri])

        class Task:
            def __init__(self):
                self.seen = []

            def sync(self, key, progress):
                data = progress["data"]
                self.seen.append((key, progress["type"], data["progress"], data["msg"],
                                  data["done"]))

        client = Client("http://server:1")
        THREADS = 6
        WINDOWS = [(0.0, 1.0), (0.25, 0.75), (0.5, 0.5), (0.9, 0.1), (0, 100), (0.2, 0.4)]

        def track(t, key, task):
            SCRIPTS["3/Jobs/" + key] = iter(records(t))
            lo, hi = WINDOWS[t]
            out = client._track_job_progress({"job": {"key": {"name": key}}}, task, lo, hi,
                                             job_key=key)
            assert out == records(t)[-1]["jobs"][0], out

        def alone(t):
            task = Task()
            track(t, "alone-%d" % t, task)
            return [entry[1:] for entry in task.seen]

        EXPECTED = [alone(t) for t in range(THREADS)]
        shared = Task()

        def tracker(t):
            n = [0]

            def run():
                n[0] += 1
                track(t, "t%d-%d" % (t, n[0]), shared)
                return None
            return run

        verdict = race([tracker(t) for t in range(THREADS)], [rebind_time], iterations=2000,
                       report=False)

        def each_thread_alone():
            by_key = {}
            for entry in shared.seen:
                by_key.setdefault(entry[0], []).append(entry[1:])
            assert len(by_key) == sum(verdict["calls"]), (len(by_key), verdict["calls"])
            for key, reports in by_key.items():
                t = int(key[1:].split("-")[0])
                assert reports == EXPECTED[t], (key, reports, EXPECTED[t])

        checked(verdict, each_thread_alone)
    """)


# ---------------------------------------------------------------------------
# The crashes of the module before it was made safe without the GIL

def test_list_and_dict_changed_by_another_thread_while_encoded():
    # One thread grows and shrinks a list and a dictionary; the others render
    # and encode them.  The module read the list's items and the dictionary's
    # entries through borrowed references, which the other thread freed.
    run_case("""
        arr = [item() for _ in range(50)]
        data = {"k%d" % i: fresh() for i in range(20)}

        def change():
            arr.append(item())
            arr.append(item())
            del arr[:3]
            if len(arr) > 200:
                arr.clear()
            k = "k%d" % random.randrange(20)
            data.pop(k, None)
            data[k] = fresh()

        def render():
            all_items_fresh(v.list_to_str(arr))
            return None

        def encode():
            try:
                out = v.prepare_data_payload(data)
            except RuntimeError as e:
                assert str(e) in DICT_ERRORS, e
                return "raised"
            assert set(out.values()) <= {"xxx"}, out
            return "value"

        race([render, render, encode, encode], [change] * 2)
    """)


def test_qualname_set_while_other_threads_repr_the_function():
    # repr() formatted the function's __qualname__ through a borrowed
    # reference while another thread's assignment freed it.
    run_case(r"""
        f = v.VantroClient._get
        REPR = re.compile(r"<function q\d+ at 0x[0-9a-fA-F]+>\Z")
        f.__qualname__ = "q0"

        def set_qualname():
            f.__qualname__ = "q%d" % random.randrange(1000)

        def show():
            assert REPR.match(repr(f)), repr(f)
            return None

        race([show] * 4, [set_qualname] * 2)
    """)
