"""The reference-leak hunt: `pytest --hunt-leaks` on a debug build of
CPython (one with sys.gettotalrefcount).

Each test that is not marked `no_leak_hunt` runs WARMUPS + RUNS times
unreported before its reported run.  Every run is the whole test, fixtures
of function scope set up afresh and torn down (what a test leaves in them,
such as a stand-in server's recorded requests, goes with them); fixtures of
wider scope stay up across the runs.  After each run the interpreter's
caches are cleared, threads the run started are given a moment to end, the
cyclic garbage is collected, and three counts are read: the total of
references, the allocated memory blocks and the open file descriptors.  The
warm-up runs fill caches that fill once; over the counted runs, a count
that grows in every run is a leak, and the test's reported run fails with
the growth per run.  A test that passes once but fails when run again
fails too, naming the run: it must be made repeatable or marked
`no_leak_hunt(reason=...)`.
"""

import array
import gc
import os
import re
import sys
import threading
import time

import pytest

DEFAULT_RUNS = "3:3"


# For tests whose module calls happen in a child interpreter: the counts of
# this process do not see them, and a child started seven times over is
# the slowest thing the hunt could do.
in_a_child = pytest.mark.no_leak_hunt(
    reason="calls the module in a child process, whose counts the hunt cannot see")

# For hypothesis's property tests: hypothesis keeps a little of every run
# for itself (a weak-keyed cache of ConjectureData whose values keep their
# keys alive; references that its examples leave), so the counts grow with
# no module code at all.  The same module paths run in the fixed cases.
property_test = pytest.mark.no_leak_hunt(
    reason="a hypothesis property test: hypothesis keeps some of every run, so the counts "
           "grow without the module")


def add_options(parser):
    group = parser.getgroup("leak hunt")
    group.addoption("--hunt-leaks", action="store_true", default=False,
                    help="run each test again and again on a debug build of CPython and fail "
                         "those whose references, memory blocks or open files keep growing")
    group.addoption("--leak-runs", default=DEFAULT_RUNS, metavar="WARMUPS:RUNS",
                    help="runs to warm up and runs counted for --hunt-leaks (default %s)"
                         % DEFAULT_RUNS)


def configure(config):
    config.addinivalue_line(
        "markers", "no_leak_hunt(reason): the leak hunt runs this test once, as the plain "
                   "suite does (it cannot repeat in one process, or its counts show nothing)")
    if not config.getoption("hunt_leaks"):
        return
    if not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError("--hunt-leaks needs a debug build of CPython "
                                "(sys.gettotalrefcount); this is %s" % sys.executable)
    from _pytest.fixtures import SubRequest

    if hasattr(SubRequest, "_schedule_finalizers"):
        # pytest 7 puts one more finalizer on the session or module for each
        # use of a fixture of that scope: each run would grow the counts.
        raise pytest.UsageError("--hunt-leaks needs a newer pytest than %s, which keeps a "
                                "finalizer of every use of a wider fixture" % pytest.__version__)
    m = re.fullmatch(r"(\d+):(\d+)", config.getoption("leak_runs"))
    if not m or int(m.group(2)) < 1:
        raise pytest.UsageError("--leak-runs takes WARMUPS:RUNS, RUNS at least 1, not %r"
                                % config.getoption("leak_runs"))
    config.pluginmanager.register(LeakHunt(int(m.group(1)), int(m.group(2))), "leak-hunt")


def _fd_count():
    return len(os.listdir("/proc/self/fd"))


def _interned():
    # Strings interned during a run live until the interpreter ends, and
    # count (twice in the total, as the table holds them) though they are
    # no leak.  Only 3.12 and later can say how many there are.
    size = getattr(sys, "getunicodeinternedsize", None)
    return size() if size is not None else 0


def _clear_caches():
    import linecache
    import urllib.parse

    re.purge()
    linecache.clearcache()
    urllib.parse.clear_cache()
    typing = sys.modules.get("typing")
    for cleanup in getattr(typing, "_cleanups", ()):
        cleanup()
    clear = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
    clear()


def _wider_fixtures(item):
    """The fixtures of wider scope that the item uses."""
    return [fixturedef for defs in item._fixtureinfo.name2fixturedefs.values()
            for fixturedef in defs if fixturedef.scope != "function"]


def _spent(finalizer):
    """Whether a finalizer is the finish of a fixture of function scope
    that has finished."""
    owner = getattr(getattr(finalizer, "func", None), "__self__", None)
    return getattr(owner, "scope", None) == "function" and owner.cached_result is None


def _drop_spent_finishes(fixtures):
    """A fixture of function scope built on one of wider scope leaves its
    own finish (and with it the request and the item's run) on the wider
    one's finalizers until that ends, one for each run.  Those of the runs
    have run already: they are dropped, and nothing else is."""
    for fixturedef in fixtures:
        fixturedef._finalizers[:] = [f for f in fixturedef._finalizers if not _spent(f)]


def _settle(before):
    """Waits for the threads a run started, such as a stand-in server's
    request handlers, whose frames would otherwise be counted; two seconds
    at most in all (a handler whose client leaked its connection waits for
    ever)."""
    deadline = time.monotonic() + 2.0
    for t in threading.enumerate():
        if t not in before and t is not threading.current_thread():
            t.join(max(0.0, deadline - time.monotonic()))


def _count(samples, at):
    """Puts the three counts, read after a cleanup, into samples[at:at+3]."""
    _clear_caches()
    for _ in range(3):
        gc.collect()
    interned = _interned()
    samples[at] = sys.gettotalrefcount() - 2 * interned
    samples[at + 1] = sys.getallocatedblocks() - interned
    samples[at + 2] = _fd_count()


# A count leaks when it grows in every counted run: a cache that fills or a
# collection that runs late makes a count jump in one run and not the next.
KINDS = ("references", "memory blocks", "file descriptors")


def verdict(deltas):
    """The leak message for the counted runs' deltas (one tuple of the three
    counts per run), or None."""
    grown = []
    for i, kind in enumerate(KINDS):
        per_run = [d[i] for d in deltas]
        if all(x >= 1 for x in per_run):
            grown.append("%s grew %s per run (sum %d)" % (kind, per_run, sum(per_run)))
    if not grown:
        return None
    return "leak: %s over %d counted runs" % ("; ".join(grown), len(deltas))


class LeakHunt:
    def __init__(self, warmups, runs):
        self.warmups = warmups
        self.runs = runs
        self.hunted = 0
        self.leaking = []
        self.unhunted = []
        self.verdicts = {}

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_protocol(self, item, nextitem):
        from _pytest.runner import runtestprotocol

        marker = item.get_closest_marker("no_leak_hunt")
        if marker is not None:
            self.unhunted.append((item.nodeid, marker.kwargs.get("reason", "")))
            return None
        ihook = item.ihook
        ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
        message = self.hunt(item, runtestprotocol)
        if message is not None:
            self.verdicts[item.nodeid] = message
        self.hunted += 1
        item._report_sections[:] = []
        runtestprotocol(item, nextitem=nextitem)
        ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
        return True

    def hunt(self, item, runtestprotocol):
        total = self.warmups + self.runs
        # The counts go into an array made before the first run, so that
        # keeping them allocates nothing that the next count would see.
        samples = array.array("q", [0]) * (3 * (total + 1))
        # What lives now (pytest, the loaded modules, wider fixtures) is
        # left out of the collections between the runs, which then take
        # microseconds instead of a tenth of a second on a debug build.
        gc.collect()
        if hasattr(gc, "freeze"):
            gc.freeze()
        _count(samples, 0)
        for i in range(total):
            threads = set(threading.enumerate())
            # Each run tears down only what this item set up (the next item is its
            # parent); the reported run after them tears down for real.
            reports = runtestprotocol(item, log=False, nextitem=item.parent)
            item._report_sections[:] = []
            _drop_spent_finishes(_wider_fixtures(item))
            failed = [r for r in reports if r.failed]
            if failed:
                if i == 0:
                    return None  # a failing test: its reported run shows why
                return ("fails when run again (run %d of %d of the leak hunt); make it "
                        "repeatable or mark it no_leak_hunt(reason=...):\n%s"
                        % (i + 1, total, failed[0].longreprtext))
            if any(r.skipped for r in reports):
                return None
            del reports, failed
            gc.collect()  # closes the connections of responses left in cycles
            _settle(threads)
            del threads
            _count(samples, 3 * (i + 1))
        deltas = [tuple(samples[3 * (i + 1) + k] - samples[3 * i + k] for k in range(3))
                  for i in range(self.warmups, total)]
        return verdict(deltas)

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_makereport(self, item, call):
        outcome = yield
        report = outcome.get_result()
        message = self.verdicts.pop(item.nodeid, None) if call.when == "call" else None
        if message is not None and report.passed:
            report.outcome = "failed"
            report.longrepr = "%s: %s" % (item.nodeid, message)
            if message.startswith("leak"):
                self.leaking.append(item.nodeid)

    def pytest_terminal_summary(self, terminalreporter):
        tr = terminalreporter
        tr.section("leak hunt")
        tr.write_line("%d tests run %d+%d more times each (warm-up + counted); %d leaking"
                      % (self.hunted, self.warmups, self.runs, len(self.leaking)))
        for nodeid in self.leaking:
            tr.write_line("LEAK " + nodeid)
        if self.unhunted:
            tr.write_line("%d run once (marked no_leak_hunt):" % len(self.unhunted))
            by_reason = {}
            for nodeid, reason in self.unhunted:
                by_reason.setdefault(reason, []).append(nodeid.split("[")[0])
            for reason, nodeids in by_reason.items():
                tr.write_line("  %d, %s:" % (len(nodeids), reason))
                for name in sorted(set(nodeids)):
                    tr.write_line("    %s (%d)" % (name, nodeids.count(name)))
