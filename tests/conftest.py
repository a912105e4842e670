"""Shared fixtures: the host stand-ins on the import path, the module, a
stand-in model server, and a recording stand-in for `requests`."""

import glob
import os
import subprocess
import sys
import sysconfig
import textwrap
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDINS = os.path.join(ROOT, "standins")
# The tests' helper modules: the fault sweeps and their stand-ins, the leak
# hunt, the payload references, what the download tests share.  The
# children that the tests start inherit both folders through PYTHONPATH.
SUPPORT = os.path.join(ROOT, "tests", "support")
for extra in (SUPPORT, STANDINS):
    if extra not in sys.path:
        sys.path.insert(0, extra)

from model_server import ModelServer  # noqa: E402
from recording_requests import RecordingRequests  # noqa: E402

import leak_hunt  # noqa: E402


import corvanecore.vantro as _vantro  # noqa: E402

# The module's public names in binding order, taken before any test rebinds
# (and so may reorder) them.
NAMESPACE_AT_LOAD = [k for k in vars(_vantro) if not k.startswith("__")]


def pytest_addoption(parser):
    leak_hunt.add_options(parser)


def pytest_configure(config):
    leak_hunt.configure(config)
    # A development build named on PYTHONPATH must be the build under test:
    # an editable install's import hook in the same environment would load
    # its own build instead.
    for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep):
        if entry and glob.glob(os.path.join(entry, "corvanecore", "vantro*.so")):
            named = os.path.realpath(os.path.join(entry, "corvanecore"))
            if os.path.dirname(os.path.realpath(_vantro.__file__)) != named:
                raise pytest.UsageError(
                    "PYTHONPATH names the build in %s, but corvanecore.vantro was loaded from %s "
                    "(an editable install?): use one environment for each "
                    "(docs/development.md, Working on the C++)"
                    % (named, _vantro.__file__))


def pytest_report_header(config):
    return f"corvanecore.vantro from {_vantro.__file__}"


# Whether the GIL is on as the suite starts: False on a free-threaded build
# run as it chooses (tools/test-free-threaded.sh, tools/wheels.sh,
# tools/tsan.sh), where a module imported in this process that has not
# declared that it runs without the GIL turns it on for good, with a
# RuntimeWarning that pytest.importorskip hides.  Such a run fails: once the
# tests are collected (before any runs) or at its end.
GIL_AT_START = getattr(sys, "_is_gil_enabled", lambda: True)()
GIL_TURNED_ON = ("the GIL was turned on %s by a module imported here that has not declared "
                 "that it runs without it: the tests would run as with a GIL")


def gil_turned_on():
    return not GIL_AT_START and sys._is_gil_enabled()


def pytest_collection_finish(session):
    if gil_turned_on():
        raise pytest.UsageError(GIL_TURNED_ON % "during the collection")


def pytest_sessionfinish(session, exitstatus):
    if gil_turned_on():
        reporter = session.config.pluginmanager.get_plugin("terminalreporter")
        if reporter is not None:
            reporter.write("\n")
            reporter.write_sep("!", GIL_TURNED_ON % "during the run", red=True)
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


@pytest.fixture(scope="session")
def vantro():
    return _vantro


@pytest.fixture
def server():
    with ModelServer() as s:
        yield s


# tools/test-threads.sh runs each test in several threads at once, with one
# set of fixtures for all of them; a test marked so runs in one thread there
# (the marker is registered in pyproject.toml, so a plain run accepts it).
IN_SUBPROCESS = pytest.mark.thread_unsafe(
    reason="starts subprocesses, whose cases run in interpreters of their own, not on the "
           "test's threads; fork and preexec_fn are unsafe in a parent with threads")


# A free-threaded build (3.13t and later).
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def settled_refcounts(objects, expected, wait=2.0):
    """The reference counts of `objects`; on a free-threaded build read
    again for up to `wait` seconds until they are `expected`.  There, while
    other threads run the cyclic collector, some references that this
    thread has dropped are released a moment later (the objects holding
    them, such as the keyword dicts of calls made here, stay alive with no
    referrer for a few milliseconds): the plain-Python surface of
    bench/plain_vantro.py shows the same in the same test, and with the
    collector off neither does.  A leak stays."""
    counts = refcounts(objects)
    deadline = time.monotonic() + wait
    while FREE_THREADED and counts != expected and time.monotonic() < deadline:
        time.sleep(0.005)
        counts = refcounts(objects)
    return counts


@pytest.fixture
def recorder(vantro):
    # Bound once for all the threads of a test, not through monkeypatch,
    # which would keep the test to one thread.
    import requests

    rec = RecordingRequests(requests)
    saved = vantro.requests
    vantro.requests = rec
    yield rec
    vantro.requests = saved


def run_isolated(code, env=None, stack_limit=None, timeout=120):
    """Runs `code` in a fresh interpreter with the stand-ins importable, so a
    crash fails one test instead of ending the suite.  `stack_limit` (bytes)
    lowers the soft stack limit the interpreter starts with; a child still
    running after `timeout` seconds is killed and the test fails.  Returns
    the completed process."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(
        [STANDINS] + [p for p in sys.path if p and p != STANDINS])
    full_env.update(env or {})

    def limit_stack():
        import resource
        resource.setrlimit(resource.RLIMIT_STACK,
                           (stack_limit, resource.getrlimit(resource.RLIMIT_STACK)[1]))

    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=timeout,
                          preexec_fn=limit_stack if stack_limit is not None else None)
