"""The pytest plugin of tools/tsan.sh (`-p vantro_tsan`, with tools/tsan on
sys.path), for the runs under ThreadSanitizer on the free-threaded build.

It deselects, in the 8-thread run, what adds time and no concurrency
there (VANTRO_TSAN_SUITE=whole keeps everything).  ThreadSanitizer
judges memory that threads of one process share, so what it can find
lies in the tests that call the module from several threads at once; it
makes the interpreter ten to twenty times slower, so what runs only in a
single-threaded child, or spends its time in Python code of its own, is
left out.

Left out, by reason (printed at the end of the run):

- files whose every case runs in a fresh interpreter of one thread: the
  allocation sweeps (which 3.13t cannot take: it frees a reused list that
  still holds stale pointers when PyList_New cannot allocate its items),
  the system-call sweeps under strace, the power-cut and allocation checks
  of the downloads, the loads of the module in fresh interpreters;
- the daemon threads at exit: children that exit while a daemon thread
  sleeps in a call (0.25 s after the main thread's last step), which the
  slowness of a ThreadSanitizer build on two busy cores lets the thread
  leave first, the plain-Python rendering's as well;
- the interpreter tests but the one whose subinterpreters encode on
  threads at once (the others use one subinterpreter after another, or
  embed an interpreter, which the TSan build's static libpython cannot be
  linked into without ThreadSanitizer's own flags);
- the deep-nesting cases of the hostile payloads: children of one thread,
  and their 256 KiB threads keep little stack under ThreadSanitizer, whose
  per-thread state (about 770 KiB of static TLS) glibc carves from the top
  of each thread's stack, so the recursion guard stops at once;
- the property tests (hypothesis): each thread encodes data of its own, so
  they share no more with each other than the fixed cases do, and nearly
  all of their time goes to hypothesis itself.
"""

import collections
import os

import pytest

SUITE = os.environ.get("VANTRO_TSAN_SUITE", "cut")

IN_A_CHILD = "every case runs in a fresh interpreter of one thread"
FILES = {
    "test_faults_memory.py": IN_A_CHILD,
    "test_faults_syscalls.py": IN_A_CHILD,
    "test_download_durability.py": IN_A_CHILD,
    "test_load.py": IN_A_CHILD,
    "test_threads_at_exit.py": "children timed to exit while a daemon thread is in a call, which "
                               "ThreadSanitizer's slowness lets the thread leave first",
}
# (file, test function): the reason, or None to keep it in a file left out.
TESTS = {
    ("test_interpreters.py", "test_own_gil_subinterpreters_encode_on_threads_at_once"): None,
    ("test_payload_hostile.py", "test_deep_nesting_raises_recursion_error"):
        "deep nesting in children of one thread (and TSan's TLS on each thread's stack)",
}
PARTLY = {"test_interpreters.py": "subinterpreters one after another, or an embedded interpreter"}
PROPERTY = "property test: each thread's data is its own, the time is hypothesis's"


def reason_left_out(item):
    name = os.path.basename(str(item.fspath))
    function = getattr(item, "originalname", None) or item.name.split("[")[0]
    if (name, function) in TESTS:
        return TESTS[(name, function)]
    if name in FILES:
        return FILES[name]
    if name in PARTLY:
        return PARTLY[name]
    if getattr(getattr(item, "obj", None), "is_hypothesis_test", False):
        return PROPERTY
    return None


LEFT_OUT = collections.Counter()


def pytest_collection_modifyitems(config, items):
    if SUITE == "whole":
        return
    kept, dropped = [], []
    for item in items:
        reason = reason_left_out(item)
        if reason is None:
            kept.append(item)
        else:
            dropped.append(item)
            LEFT_OUT[reason] += 1
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = kept


def pytest_terminal_summary(terminalreporter):
    if LEFT_OUT:
        terminalreporter.write_sep("-", "left out under ThreadSanitizer (VANTRO_TSAN_SUITE=whole keeps them)")
        for reason, n in sorted(LEFT_OUT.items(), key=lambda item: -item[1]):
            terminalreporter.write_line("%4d  %s" % (n, reason))
