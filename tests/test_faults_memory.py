"""Allocation failures: every public callable, on the paths the README
describes, with each allocation of the call failing once in turn.  Each case
is swept in a child process (tests/support/memory_sweep.py), so that a crash
fails its test and not the suite.  After every injected failure the call
returned the right result or raised an exception with a MemoryError in its
chain, the same call at once afterwards returned the right result, and a
download left the old or the whole new body in its target and nothing beside
it.  On a debug interpreter the child repeats the sweep and fails a case
whose reference total or memory blocks grow in every repeat."""

import json
import os
import subprocess
import sys

import pytest

from conftest import IN_SUBPROCESS, STANDINS, SUPPORT, _vantro
from leak_hunt import in_a_child
from plain_module import lay_out_plain_package

pytest.importorskip("_testcapi", reason="the interpreter has no _testcapi to fail allocations")

import memory_sweep  # noqa: E402

pytestmark = [IN_SUBPROCESS, in_a_child]

CASES = sorted(set(memory_sweep.build_cases(_vantro, memory_sweep.StandInRequests(),
                                            memory_sweep.LastRecord(), "/nonexistent"))
               - {"json.dumps"})
DOWNLOADS_THAT_WRITE = ["_get_stream-" + kind for kind in
                        ("new", "new-directory", "existing", "hard-linked", "symlinked")]
# A debug interpreter runs each sweep four times, and more slowly.
TIMEOUT = 600 if hasattr(sys, "gettotalrefcount") else 120

_swept = {}


def sweep(case):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([STANDINS] + [p for p in sys.path if p])
    return subprocess.run([sys.executable, memory_sweep.__file__, case], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=TIMEOUT)


def swept(case):
    """The child's report for `case`, run once per session; skips where the
    child found the interpreter unable to survive the case by itself."""
    if case not in _swept:
        proc = sweep(case)
        assert proc.returncode == 0 and proc.stdout, \
            "the sweep of %s ended the process (status %d):\n%s" % (
                case, proc.returncode, proc.stderr[-6000:])
        _swept[case] = json.loads(proc.stdout.splitlines()[-1])
    if _swept[case].get("skipped"):
        pytest.skip(_swept[case]["skipped"])
    return _swept[case]


@pytest.mark.parametrize("case", CASES)
def test_each_failed_allocation_is_reported_and_recovered_from(case):
    if case == "_get_empty":
        plain = sweep("json.dumps")
        if plain.returncode < 0:
            pytest.skip("this interpreter's own json.dumps, which _get_empty calls, ends the "
                        "process on a failed allocation (signal %d)" % -plain.returncode)
    report = swept(case)

    assert report["findings"] == []
    assert report["points"] >= 1


@pytest.mark.parametrize("case", DOWNLOADS_THAT_WRITE)
def test_failed_allocations_leave_no_temporary_file(case):
    assert swept(case)["known"] == []


# The same sweep over the plain-Python module of the same surface
# (bench/plain_vantro.py, as corvanecore/vantro.py beside the stand-ins):
# where that ends the process too, the interpreter's own import fails on
# the failed allocation, not the module.
PLAIN_IMPORT_SWEEP = r"""
import importlib, sys, _testcapi
import json, logging, random, time, typing, requests, urllib3.exceptions
import corvanecore, corvanecore.systemutils, corvanecore.messages
for n in range(5000):
    sys.modules.pop("corvanecore.vantro", None)
    vars(corvanecore).pop("vantro", None)
    _testcapi.set_nomemory(n, n + 1)
    try:
        importlib.import_module("corvanecore.vantro")
    except BaseException:
        pass
    _testcapi.remove_mem_hooks()
"""


def plain_import_sweep(tmp_path):
    plain = lay_out_plain_package(tmp_path / "plain")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([plain] + [p for p in sys.path if p])
    return subprocess.run([sys.executable, "-c", PLAIN_IMPORT_SWEEP], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=TIMEOUT)


def test_each_failed_allocation_of_the_import_is_reported_and_recovered_from(tmp_path):
    # tests/support/import_sweep.py: each allocation of `import
    # corvanecore.vantro` fails once in turn; a failed import leaves no
    # module behind and the next one loads a module that works.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([STANDINS] + [p for p in sys.path if p])
    proc = subprocess.run([sys.executable, os.path.join(SUPPORT, "import_sweep.py")],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=TIMEOUT)
    if proc.returncode < 0:
        plain = plain_import_sweep(tmp_path)
        if plain.returncode < 0:
            pytest.skip("this interpreter's own import of a plain-Python module of the same "
                        "surface ends the process on a failed allocation (signal %d)"
                        % -plain.returncode)
    assert proc.returncode == 0 and proc.stdout, \
        "the import sweep ended the process (status %d):\n%s" % (proc.returncode,
                                                                 proc.stderr[-6000:])
    report = json.loads(proc.stdout.splitlines()[-1])
    if report.get("skipped"):
        pytest.skip(report["skipped"])

    assert report["findings"] == []
    assert report["points"] >= 100  # the load's own allocations were reached
