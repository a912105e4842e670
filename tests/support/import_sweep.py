"""The allocation-failure sweep of the import itself, in a process of its own:

    python tests/support/import_sweep.py

prints one line of JSON: the number of injection points, the findings, and
on a debug interpreter the growth of the counts over the repeats; or, where
the interpreter itself cannot survive a failed allocation of the import
(see interpreter_fault), the reason (`skipped`), and nothing is swept.

With the standard modules and the host modules imported first, each
allocation of `import corvanecore.vantro` fails once in turn
(`_testcapi.set_nomemory(n, n + 1)` for n = 0, 1, 2, ...), the module
taken out of sys.modules before each run so that every import makes a
module afresh (each load makes a module of its own).  After each run: the
import gave a module that works, or raised with a MemoryError in its chain
(memory_sweep.memory_in_chain, which takes the interpreter's own lost-error
SystemErrors only where plain code shows them) and left no module in
sys.modules; and the next import, with no failure, gives a module that
works.  The sweep ends as tests/support/memory_sweep.py's does, at the first run
that passes while a window of allocations from n on fails.  On a debug
interpreter the sweep runs again, three times to warm up and three times
counted, and a reference total or block count that grows in each counted
run is a finding."""

import json
import os
import sys
from importlib import import_module

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
for extra in (HERE, os.path.join(ROOT, "standins")):
    if extra not in sys.path:
        sys.path.insert(0, extra)

import _testcapi  # noqa: E402

# What the load imports, imported first: the sweep fails the module's own
# allocations and the import system's, not those of loading these.
import json as _json  # noqa: E402,F401
import logging  # noqa: E402,F401
import random  # noqa: E402,F401
import time  # noqa: E402,F401
import typing  # noqa: E402,F401

import requests  # noqa: E402,F401
import urllib3.exceptions  # noqa: E402,F401

import corvanecore.messages  # noqa: E402,F401
import corvanecore.systemutils  # noqa: E402,F401

from fault_standins import Answer  # noqa: E402
from memory_sweep import (INTERPRETERS_OWN, LIMIT, PROBE, Case, describe,  # noqa: E402
                          forget_memory_tracebacks, in_the_standard_library,
                          interpreter_aborts_on_lost_errors, interpreter_loses_errors,
                          list_new_frees_stale_items, lost_errors_abort, memory_in_chain,
                          repeated_growth, stale_lists_fault, system_error_in_chain,
                          what_the_call_makes)

NAME = "corvanecore.vantro"
PACKAGE = sys.modules["corvanecore"]


def forget():
    """Takes the module out of sys.modules and its package, so that the
    next import loads it afresh."""
    sys.modules.pop(NAME, None)
    if "vantro" in vars(PACKAGE):
        delattr(PACKAGE, "vantro")


def attempt(start, stop):
    """One import with allocations start+1 .. stop failing (start None:
    none).  Returns (module, error)."""
    forget()
    module = error = None
    if start is None:
        try:
            module = import_module(NAME)
        except BaseException as e:
            error = e
        return module, error
    nomemory, unhook = _testcapi.set_nomemory, _testcapi.remove_mem_hooks
    nomemory(start, stop)
    try:
        module = import_module(NAME)
    except BaseException as e:
        error = e
    unhook()
    return module, error


def import_lock_failed(error):
    """The import system's own error for a failed allocation of a module's
    lock, with no MemoryError (the interpreter's _thread.allocate_lock)."""
    return (type(error) is RuntimeError and error.args == ("can't allocate lock",)
            and in_the_standard_library(error.__traceback__))


def lost_while_finding(error):
    """A SystemError for an error that the import system lost while it
    looked for the module with its finders (3.10 loses one there when an
    allocation fails: "_PyEval_EvalFrameDefault returned NULL without
    setting an exception"): the search runs the finders' Python code
    alone, before any of the module's code is loaded or run."""
    if type(error) is not SystemError or len(error.args) != 1:
        return False
    message = error.args[0]
    if not isinstance(message, str) or not (
            message.endswith(" returned NULL without setting an exception")
            or message == "error return without exception set"):
        return False
    searching, tb, innermost = False, error.__traceback__, None
    while tb is not None:
        code = tb.tb_frame.f_code
        searching = searching or (code.co_name == "_find_spec"
                                  and code.co_filename == "<frozen importlib._bootstrap>")
        innermost, tb = code, tb.tb_next
    return searching and innermost.co_filename.startswith("<frozen importlib.")


def works(module):
    """What a loaded module does, in a form to compare: its public names,
    functions of both kinds, a class and its exception, the namespace."""
    client = module.VantroClient("http://model-server:54321")
    try:
        trace = {"stacktrace": "Frame x not found"}
        client._handle(Answer(404, trace, json.dumps(trace)))
    except module.VantroClientException as e:
        refused = repr(e.args)
    else:
        refused = "not raised"
    return (sorted(k for k in vars(module) if not k.startswith("__")),
            module.list_to_str([1, [2, "a,b"], None]),
            module.prepare_data_payload({"seed": None, "cols": ["a", 1]}),
            module.ProxyClient.make_command_args_hdfs("-Xmx1g", "/opt", "c.jar", "0.5")[:3],
            client.address, refused,
            # The package's attribute is the import system's last step (3.6
            # sets it after the load, where a failed allocation may leave it
            # unset): absent is no fault of the module, another object is.
            sys.modules.get(NAME) is module and getattr(PACKAGE, "vantro", module) is module)


def outcome(module, error):
    if error is not None:
        return ("raised", type(error).__name__, str(error))
    try:
        return ("loaded",) + works(module)
    except BaseException as e:
        return ("loaded, then raised", type(e).__name__, str(e), describe(e))


def sweep(findings):
    """Fails each allocation of the import in turn; returns the number of
    injection points."""
    expected = outcome(*attempt(None, None))
    if expected[0] != "loaded":
        findings.append("the import without failures gave %r" % (expected,))
        return 0
    for n in range(LIMIT):
        module, error = attempt(n, n + 1)
        hit = error is not None and (memory_in_chain(error) or import_lock_failed(error)
                                     or lost_while_finding(error))
        problems = []
        if error is not None and not lost_while_finding(error) and system_error_in_chain(error):
            hit = False
            problems.append("allocation %d failed: raised a SystemError\n%s"
                            % (n, describe(error)))
        if error is not None:
            if not hit:
                problems.append("allocation %d failed: raised with no MemoryError in the chain"
                                "\n%s" % (n, describe(error)))
            left = sys.modules.get(NAME)
            # The import system's own last steps (the from-list) may fail
            # after the load succeeded: the module is whole then, and stays.
            if left is not None and outcome(left, None)[:-1] != expected[:-1]:
                problems.append("allocation %d failed: the import raised and left a module "
                                "that does %r in sys.modules\n%s"
                                % (n, outcome(left, None), describe(error)))
            left = None
        else:
            got = outcome(module, None)
            if got != expected:
                problems.append("allocation %d failed: the import gave a module that does %r, "
                                "not %r" % (n, got, expected))
        forget_memory_tracebacks(error)
        module = error = None
        again = outcome(*attempt(None, None))
        if again != expected:
            problems.append("after allocation %d failed, the import again gave %r"
                            % (n, again))
        findings += problems
        if hit or problems:
            continue
        module, error = attempt(n, n + PROBE)
        window_hit = error is not None and memory_in_chain(error)
        forget_memory_tracebacks(error)
        module = error = None
        if not window_hit:
            return n
    findings.append("no end after %d injection points" % LIMIT)
    return LIMIT


def interpreter_fault():
    """Why this interpreter itself cannot survive the sweep of the import,
    or None: it stops on its own assertion where its release build loses an
    error (memory_sweep.interpreter_aborts_on_lost_errors), or its
    PyList_New frees a list with stale items on a failed allocation
    (memory_sweep.list_new_frees_stale_items) and the import makes lists
    with items (the import system's own Python code does, on the
    free-threaded 3.13)."""
    if interpreter_aborts_on_lost_errors():
        return lost_errors_abort()
    if not list_new_frees_stale_items():
        return None
    lists = what_the_call_makes(Case(lambda: lambda: import_module(NAME), reset=forget))[1]
    if not lists:
        return None
    return stale_lists_fault(lists) + INTERPRETERS_OWN


def main():
    fault = interpreter_fault()
    if fault:
        print(json.dumps({"skipped": fault}))
        return
    interpreter_loses_errors()
    findings = []
    points = sweep(findings)
    growth = None
    if hasattr(sys, "gettotalrefcount") and not findings:
        growth = repeated_growth(lambda: sweep([]) and 0, findings)[1]
    print(json.dumps({"points": points, "findings": findings, "growth": growth}))


if __name__ == "__main__":
    main()
