"""The encoders on 1, 2 and 4 threads of one free-threaded interpreter,
each beside the fastest plain-Python code that gives the same result.

    PYTHONPATH=build/dev-ft/pkg python3.13t bench/bench_threads.py [--tasks N] [--repeat N]
        [--entries N]

Every thread builds its own input (200,000 ints for list_to_str, a request
of --entries entries (20,000) of every common kind for prepare_data_payload
and prepare_data_payload_proxy), so that the threads share no argument, warms
up, and checks its first result against the main thread's.  In each run the
threads start together at a barrier and each makes --tasks calls; a run
takes from the barrier to the last thread's finish.  The runs of 1, 2 and 4
threads, module and plain Python, take turns, one of each per round, for
--repeat rounds.  The throughput is the tasks of all threads per second of
the best run, the speed-up its ratio to one thread's.  Targets, for the
module only: 2 threads at least 1.8x the throughput of one, 4 threads at
least 3.2x; a target whose threads outnumber the usable cores
(os.sched_getaffinity) is not applicable.  The plain-Python figures show
what the interpreter itself scales to on the same work, and have no target.

Exits non-zero when a target is missed and when importing the module turned
the GIL on.  With the GIL (a default build, any Python before 3.13, or a
free-threaded one started with PYTHON_GIL=1), it measures the same for
information, sets no target and exits 0.
"""

import argparse
import os
import random
import sys
import threading
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "standins"))

THREADS = (1, 2, 4)
TARGETS = {2: 1.8, 4: 3.2}
SEED = 20240611


def gil_enabled():
    """Whether the GIL is on at this moment (always, before 3.13)."""
    probe = getattr(sys, "_is_gil_enabled", None)
    return True if probe is None else probe()


def free_threaded_build():
    import sysconfig

    return bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


# The GIL as the interpreter started, then after importing the module: an
# extension that does not declare that it runs without the GIL turns it on
# when it loads, with a RuntimeWarning that names it.
GIL_AT_START = gil_enabled()
with warnings.catch_warnings(record=True) as IMPORT_WARNINGS:
    warnings.simplefilter("always")
    import corvanecore.vantro as vantro  # noqa: E402
GIL_AFTER_IMPORT = gil_enabled()

# The plain-Python expressions and the request's makers, shared with the
# single-thread benchmark.
from bench_payload import (  # noqa: E402
    key_reference,
    large_request,
    py_list_to_str,
    py_prepare_data_payload,
    py_prepare_data_payload_proxy,
)


# ---------------------------------------------------------------------------
# Inputs, built in the thread that uses them: an object belongs to the
# thread that made it, whose reference counting on it needs no atomics.

def make_ints():
    rng = random.Random(SEED)
    return [rng.randrange(-10**9, 10**9) for _ in range(200000)]


ENTRIES = 20000  # --entries


def make_request():
    """ENTRIES entries of every common kind (ints, texts, bools, floats, None,
    short lists), one in sixteen of them a key reference."""
    rng = random.Random(SEED)
    request = large_request(rng, ENTRIES)
    for i in range(0, ENTRIES, 16):
        request["field_%d" % i] = key_reference("Frame", "frame_%d.hex" % i)
    return request


def cases():
    """(label, input maker, module function, plain-Python function)."""
    entries = "{:,} entries".format(ENTRIES)
    return [
        ("list_to_str, 200,000 ints", make_ints, vantro.list_to_str, py_list_to_str),
        ("prepare_data_payload, " + entries, make_request, vantro.prepare_data_payload,
         py_prepare_data_payload),
        ("prepare_data_payload_proxy, " + entries, make_request,
         vantro.prepare_data_payload_proxy, py_prepare_data_payload_proxy),
    ]


# ---------------------------------------------------------------------------
# Timing

WARM_UP = 3


class Crew:
    """`threads` threads that each build their own input, warm up, check
    their first result against `expected`, and then, at each run(), make
    `tasks` calls starting together at a barrier.  Nothing is shared while
    the clock runs: each thread keeps its input and its (start, end) times
    to itself."""

    def __init__(self, label, make, fn, expected, threads, tasks):
        self.label = "%s, %d threads" % (label, threads)
        self.threads = threads
        self.start = threading.Barrier(threads + 1)  # the threads and the main one
        self.done = threading.Barrier(threads + 1)
        self.stopping = False
        self.outcome = [None] * threads  # True, False (a wrong result) or the error
        self.spans = [[] for _ in range(threads)]  # replaced by each thread's own list
        # Daemons: after a failure, the other crews' threads are left waiting.
        self.pool = [threading.Thread(target=self._work, args=(i, make, fn, expected, tasks))
                     for i in range(threads)]
        for t in self.pool:
            t.daemon = True
        for t in self.pool:
            t.start()
        self._meet(self.start)  # every thread ready
        if not all(r is True for r in self.outcome):
            self._fail()

    def _work(self, index, make, fn, expected, tasks):
        try:
            data = make()
            first = fn(data)
            for _ in range(WARM_UP - 1):
                fn(data)
            self.outcome[index] = first == expected
            del first
            spans = self.spans[index] = []
            self.start.wait()
            while True:
                self.start.wait()
                if self.stopping:
                    return
                begin = time.perf_counter()
                for _ in range(tasks):
                    fn(data)
                spans.append((begin, time.perf_counter()))
                self.done.wait()
        except threading.BrokenBarrierError:
            return  # another thread failed, and says why
        except BaseException as e:
            self.outcome[index] = e
            self.start.abort()
            self.done.abort()

    def _meet(self, barrier):
        try:
            barrier.wait()
        except threading.BrokenBarrierError:
            self._fail()

    def _fail(self):
        self.start.abort()
        self.done.abort()
        for t in self.pool:
            t.join()
        for r in self.outcome:
            if isinstance(r, BaseException):
                sys.exit("%s: %s: %s" % (self.label, type(r).__name__, r))
        sys.exit("%s: a thread's result differs from the main thread's" % self.label)

    def run(self):
        """One run: seconds from the barrier to the last thread's finish."""
        self._meet(self.start)
        self._meet(self.done)
        return (max(s[-1][1] for s in self.spans) - min(s[-1][0] for s in self.spans))

    def close(self):
        self.stopping = True
        self._meet(self.start)
        for t in self.pool:
            t.join()


def throughputs(label, make, fns, expected, tasks, repeat):
    """Tasks per second on 1, 2 and 4 threads for each of `fns`, the best of
    `repeat` runs.  The runs take turns, one of each crew per round, so
    that a burst of other load on the machine falls on all of them alike."""
    crews = [[Crew(label, make, fn, expected, n, tasks) for n in THREADS] for fn in fns]
    best = [[None] * len(THREADS) for _ in fns]
    for _ in range(repeat):
        for f, row in enumerate(crews):
            for i, crew in enumerate(row):
                spent = crew.run()
                if best[f][i] is None or spent < best[f][i]:
                    best[f][i] = spent
    for row in crews:
        for crew in row:
            crew.close()
    return [[n * tasks / spent for n, spent in zip(THREADS, row)] for row in best]


def usable_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def load():
    try:
        return "%.2f %.2f %.2f" % os.getloadavg()
    except (AttributeError, OSError):
        return "unknown"


def main():
    global ENTRIES
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tasks", type=int, default=20, help="calls per thread in each run")
    parser.add_argument("--repeat", type=int, default=7, help="runs of each; the best counts")
    parser.add_argument("--entries", type=int, default=ENTRIES,
                        help="entries of the dictionary encoders' request")
    options = parser.parse_args()
    ENTRIES = options.entries

    free_threaded = free_threaded_build()
    if free_threaded and not GIL_AT_START and GIL_AFTER_IMPORT:
        for w in IMPORT_WARNINGS:
            print("%s: %s" % (w.category.__name__, w.message), file=sys.stderr)
        sys.exit("FAILED: importing %s turned the GIL on (sys._is_gil_enabled() is True)"
                 % vantro.__file__)
    with_targets = not GIL_AFTER_IMPORT
    cores = usable_cores()

    print("Python %s%s, %s" % (sys.version.split()[0], " (free-threaded build)"
                               if free_threaded else "", vantro.__file__))
    if hasattr(sys, "_is_gil_enabled"):
        print("sys._is_gil_enabled() after importing the module: %s" % GIL_AFTER_IMPORT)
    else:
        print("no sys._is_gil_enabled() before 3.13: the GIL is on")
    if not with_targets:
        print("The GIL is on (%s): the figures are for information, with no target."
              % ("started with it" if free_threaded else "a build with the GIL"))
    print("%d usable cores (of %s); load average %s" % (cores, os.cpu_count(), load()))
    print("%d tasks per thread, best of %d" % (options.tasks, options.repeat))
    print()
    print("%-44s %7s %17s %19s" % ("", "", "module", "plain Python"))
    print("%-44s %7s %10s %8s %10s %8s" % ("case", "threads", "tasks/s", "speed-up",
                                           "tasks/s", "speed-up"))

    verdicts = []
    for label, make, ours, theirs in cases():
        data = make()
        expected = ours(data)
        if expected != theirs(data):
            sys.exit("different results for %s" % label)
        del data
        ours_rates, theirs_rates = throughputs(label, make, (ours, theirs), expected,
                                               options.tasks, options.repeat)
        for i, n in enumerate(THREADS):
            up = (ours_rates[i] / ours_rates[0], theirs_rates[i] / theirs_rates[0])
            print("%-44s %7d %10.1f %7.2fx %10.1f %7.2fx"
                  % (label if n == 1 else "", n, ours_rates[i], up[0], theirs_rates[i], up[1]))
            if n in TARGETS:
                verdicts.append((label, n, up[0]))
        sys.stdout.flush()
        del expected

    print()
    if gil_enabled() != GIL_AFTER_IMPORT:
        sys.exit("FAILED: the GIL turned %s during the run" % ("on" if gil_enabled() else "off"))
    print("load average at the end %s" % load())
    if not with_targets:
        print("no targets with the GIL")
        return 0
    missed = 0
    for label, n, up in verdicts:
        target = TARGETS[n]
        if cores < n:
            verdict = "not applicable (%d usable cores)" % cores
        elif up >= target:
            verdict = "ok"
        else:
            verdict = "MISSED"
            missed += 1
        print("target: %s, %d threads at least %gx one's: %.2fx, %s"
              % (label, n, target, up, verdict))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
