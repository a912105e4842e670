"""A module's functions under the collector: what their traversal reports
when its visitor fails, and what they do once their module's namespace was
cleared.  Each case runs in a child interpreter with a module of its own,
so that a crash fails one test and nothing here touches the suite's module."""

import sys
import textwrap

import pytest

from conftest import IN_SUBPROCESS, run_isolated
from leak_hunt import in_a_child

pytestmark = [IN_SUBPROCESS, in_a_child]

FRESH_MODULE = """
import gc, sys
import importlib.util
FOUND = importlib.util.find_spec("corvanecore.vantro")

def fresh():
    # A module of its own, outside sys.modules: each load makes one.
    m = importlib.util.module_from_spec(FOUND)
    FOUND.loader.exec_module(m)
    return m
"""


def child(code):
    proc = run_isolated(FRESH_MODULE + textwrap.dedent(code))
    assert proc.returncode == 0, "exit %d\n%s" % (proc.returncode, proc.stderr[-3000:])
    return proc.stdout.splitlines()


@pytest.mark.skipif(sys.version_info >= (3, 15) and hasattr(sys, "gettotalrefcount"),
                    reason="this debug interpreter aborts when list.append cannot grow a list")
def test_failed_visits_raise_memory_error_and_lose_nothing():
    # gc.get_referents appends each object that a traversal (a function's,
    # its module's) visits to one list: with a failing allocation the append
    # fails and the visitor returns non-zero, which the traversal must hand
    # back at once.  The
    # referents of other objects first (a tuple of k items) move the list's
    # growth over each of the function's visits.
    out = child("""
    import _testcapi
    m = fresh()
    functions = (m.VantroClient._get, m.VantroClient._track_job_progress)  # no defaults, some
    for f in functions:
        f.note = "kept"                     # the instance __dict__
        f.__signature__                     # the cached signature
    m.note = "kept"
    # The module's traversal visits its state's references first.
    for f in functions + (m,):
        expected = gc.get_referents(f)
        # None's count moves with anything; the function's own objects must not.
        owned = [o for o in expected if o is not None]
        counts = [sys.getrefcount(o) for o in owned]
        failed, wrong = 0, []
        for k in range(40):
            filler = tuple(range(1000, 1000 + k))
            for n in range(4):
                got = None
                _testcapi.set_nomemory(n, n + 1)
                try:
                    got = gc.get_referents(filler, f)
                except MemoryError:
                    pass
                _testcapi.remove_mem_hooks()
                if got is None:
                    failed += 1
                elif got[k:] != expected:
                    wrong.append((k, n))
                got = None
        same = [sys.getrefcount(o) for o in owned] == counts
        print(f.__name__, failed > 0, wrong, same)
        print(gc.get_referents(f) == expected, f.note)
    print(list(functions[1].__signature__.parameters)[:2], m.list_to_str(["a", [1]]))
    """)
    assert out == ["_get True [] True", "True kept",
                   "_track_job_progress True [] True", "True kept",
                   "corvanecore.vantro True [] True", "True kept",
                   "['self', 'entity'] [a,[1]]"], out


# The module's m_clear, as the collector calls it when a cycle through the
# module is garbage: reached through the module definition, where ctypes
# can call it (PyModuleDef: the base, then m_name, m_doc, m_size, m_methods,
# m_slots, m_traverse, m_clear).
CLEAR = """
import ctypes
PTR = ctypes.sizeof(ctypes.c_void_p)
get_def = ctypes.pythonapi.PyModule_GetDef
get_def.restype, get_def.argtypes = ctypes.c_void_p, [ctypes.py_object]

def clear(m):
    # PyObject_HEAD (object.__basicsize__: two pointers, more on a
    # free-threaded build), m_init, m_index, m_copy
    base = object.__basicsize__ + PTR * 3
    slot = get_def(m) + base + PTR * 6
    address = ctypes.c_void_p.from_address(slot).value
    return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(address)(m)
"""


@pytest.mark.skipif(not hasattr(sys, "getrefcount") or sys.implementation.name != "cpython",
                    reason="calls the module's m_clear through CPython's C API")
def test_functions_after_their_module_was_cleared_raise_name_error():
    out = child(CLEAR + textwrap.dedent("""
    m = fresh()
    client = m.VantroClient("http://model-server:54321")
    payload, to_str, handle = m.prepare_data_payload, m.list_to_str, client._handle
    print(payload({"cols": ["a", 1]}))
    print(clear(m))
    for call in (lambda: payload({"cols": ["a", 1]}),
                 lambda: client._get("3/Frames", {})):
        try:
            call()
        except NameError as e:
            print("NameError:", e)
    # What reads no global still works, and so do the attributes.
    print(to_str(["a", 1]), repr(payload).startswith("<function "),
          list(payload.__signature__.parameters))
    # The module, its functions and the client go without a crash.
    del m, client, payload, to_str, handle
    gc.collect()
    print("freed")
    """))
    assert out == ["{'cols': '[a,1]'}", "0",
                   "NameError: name 'list_to_str' is not defined",
                   "NameError: name 'requests' is not defined",
                   "[a,1] True ['data']", "freed"], out
