"""The encoders in an InterpreterPoolExecutor (CPython 3.14+): the same
tasks on one worker interpreter and on two, beside two threads of one
interpreter.

    PYTHONPATH=build/dev/pkg python bench/bench_interpreters.py [--tasks N] [--repeat N]

Each task encodes a sizeable payload built once in each worker (200,000
ints through list_to_str, a 20,000-entry request through
prepare_data_payload and prepare_data_payload_proxy) and returns the
lengths of the results, so that little crosses between interpreters.  The
pool's workers are started and have imported the module before the clock
starts.  Each figure is the best of --repeat runs of all the tasks.  Every
result is checked against the main interpreter's.  Target: two workers
finish the tasks at least 1.6x as fast as one (the machine needs two idle
cores for that).  Exits non-zero when the target is missed, and on an
interpreter without InterpreterPoolExecutor.
"""

import argparse
import os
import sys
import time
import warnings

# charset_normalizer's compiled module does not load in a subinterpreter
# with a GIL of its own; requests then warns that it goes without it.
warnings.filterwarnings("ignore", message="Unable to find acceptable character detection")

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(os.path.dirname(HERE), "standins")
TARGET = 1.6

_payload = None


def payload():
    """The task's input, built once in each interpreter."""
    global _payload
    if _payload is None:
        ints = list(range(-100000, 100000))
        request = {"f%d" % i: ([i, [i, "x"]] if i % 3 == 0 else (None if i % 3 == 1 else i))
                   for i in range(20000)}
        _payload = ints, request
    return _payload


def warm_up():
    import corvanecore.vantro  # noqa: F401

    payload()


def task(i):
    import corvanecore.vantro as v

    ints, request = payload()
    return (len(v.list_to_str(ints)), len(v.prepare_data_payload(request)),
            len(v.prepare_data_payload_proxy(request)), i)


def timed(make_pool, workers, tasks, repeat):
    with make_pool(max_workers=workers, initializer=warm_up) as pool:
        # Every worker started and warmed: more warm-up tasks than workers,
        # each long enough that none takes them all.
        list(pool.map(task, range(workers * 2)))
        best = None
        for _ in range(repeat):
            start = time.perf_counter()
            results = list(pool.map(task, range(tasks)))
            spent = time.perf_counter() - start
            best = spent if best is None else min(best, spent)
    return best, results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tasks", type=int, default=16)
    parser.add_argument("--repeat", type=int, default=5)
    options = parser.parse_args()

    import concurrent.futures

    pool_type = getattr(concurrent.futures, "InterpreterPoolExecutor", None)
    if pool_type is None:
        sys.exit("bench_interpreters.py needs concurrent.futures.InterpreterPoolExecutor "
                 "(CPython 3.14+); this is %s" % sys.version.split()[0])
    import corvanecore.vantro

    expected = [task(i) for i in range(options.tasks)]
    print("Python %s, %s" % (sys.version.split()[0], corvanecore.vantro.__file__))
    print("%d tasks, best of %d" % (options.tasks, options.repeat))
    figures = {}
    for label, make_pool, workers in (
            ("1 interpreter worker", pool_type, 1),
            ("2 interpreter workers", pool_type, 2),
            ("2 threads, one interpreter", concurrent.futures.ThreadPoolExecutor, 2)):
        try:
            spent, results = timed(make_pool, workers, options.tasks, options.repeat)
        except Exception as e:
            cause = e.__cause__ or e.__context__
            sys.exit("%s: %s: %s%s" % (label, type(e).__name__, e,
                                       " (%s: %s)" % (type(cause).__name__, cause) if cause else ""))
        if results != expected:
            sys.exit("%s: results differ from the main interpreter's" % label)
        figures[label] = spent
        print("%-28s %8.3f s   %6.2fx" % (label, spent, figures["1 interpreter worker"] / spent))
    speedup = figures["1 interpreter worker"] / figures["2 interpreter workers"]
    ok = speedup >= TARGET
    print("target: 2 workers at least %gx as fast as 1: %.2fx, %s"
          % (TARGET, speedup, "ok" if ok else "MISSED"))
    return 0 if ok else 1


if __name__ == "__main__":
    # The workers find this file and the host stand-ins through PYTHONPATH,
    # which an interpreter reads at its start: start again with them on it.
    path = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    if HERE not in path or STANDINS not in path:
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([HERE, STANDINS] + [p for p in path if p])
        os.execve(sys.executable, [sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)
    # Run as a script, the functions live in __main__, which the workers'
    # __main__ is not: take them from the module of the same file.
    import bench_interpreters

    sys.exit(bench_interpreters.main())
