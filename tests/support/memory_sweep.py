"""The allocation-failure sweep of one case, in a process of its own:

    python tests/support/memory_sweep.py CASE [--module plain]

prints one line of JSON: the number of injection points, the number of
calls made, the findings, and apart from them (`known`) the empty
temporary files that a MemoryError left beside a download's target, which
a test of their own checks.  Where the interpreter itself cannot survive a
failed allocation on the case's path (see interpreter_fault), the line
holds the reason instead (`skipped`), and nothing is swept.

Each allocation that the case's call makes fails once in turn
(`_testcapi.set_nomemory(n, n + 1)` for n = 0, 1, 2, ...).  After each run
the call must have returned the right result or raised an exception with a
MemoryError in its chain (`__cause__`, `__context__`), and the same call
made again at once must return the right result.  The sweep ends at the
first run that passes while every allocation from n on fails
(`set_nomemory(n, n + 8)`): the call then makes no more than n
allocations.  (A window, not every allocation from n on: the interpreter
stops the process when it cannot make a MemoryError for good.)
On a debug interpreter (sys.gettotalrefcount) the sweep then runs three times
to warm up and three times counted, and a reference total or block count
that grows in each counted run is a finding (the rule of regrtest -R and
of tests/support/leak_hunt.py).

Everything a run needs (responses, arguments, files) is made before the
injection starts, and the hooks go the moment the call returns or raises:
3.15's debug interpreter aborts when `list.append` cannot grow a list, so no
code that records anything may run while allocations fail.  `requests` is
an in-process stand-in whose methods allocate next to nothing; `time.sleep`
returns at once.  `--module plain` runs the same cases against the
plain-Python surface in bench/plain_vantro.py, to tell the interpreter's
behaviour from the module's.
"""

import array
import gc
import json
import logging
import os
import re
import shutil
import sys
import tempfile
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
for extra in (HERE, os.path.join(ROOT, "standins"), os.path.join(ROOT, "bench")):
    if extra not in sys.path:
        sys.path.insert(0, extra)

import _testcapi  # noqa: E402

import requests  # noqa: E402
from urllib3.exceptions import NewConnectionError  # noqa: E402

from fault_standins import (NOT_JSON, content, OLD, TEMPORARY_NAME, Answer, LastRecord,  # noqa: E402
                            StandInRequests)

from corvanecore.systemutils import config  # noqa: E402

LIMIT = 100000  # injection points before a sweep counts as endless
WARMUPS, REPEATS = 3, 3  # sweeps before and while counting, on a debug build
PROBE = 8  # allocations that fail together in the run that ends a sweep
CHUNKS = [b"first chunk;" * 40, b"", b"second chunk;" * 70, bytearray(b"last")]
NEW = b"".join(bytes(c) for c in CHUNKS)
class Task:
    def __init__(self):
        self.last = None

    def sync(self, key, progress):
        self.last = progress


class Sleepless:
    """The module's `time`: sleep returns at once."""

    sleep = staticmethod(abs)


def key_reference(name):
    return {"name": name, "type": "Key<Frame>", "__meta": {"schema_name": "FrameKeyV3"}}


def job(name, status, progress=0.0, exception=None, stacktrace=None):
    return Answer(200, {"jobs": [{"key": {"name": name}, "status": status, "progress": progress,
                                  "exception": exception, "stacktrace": stacktrace}]})


class Case:
    """One call to sweep.  `prepare()` makes what a run needs and returns
    the call; `project(value)` what of its result is compared; `state(value,
    error)` the problems with the files a download left, and apart from them
    the empty temporary files left after a MemoryError; `reset()` puts the
    files back; `module_lists` names the lists with items that the module's
    own C code makes on the call."""

    def __init__(self, prepare, project=None, state=None, reset=None):
        self.prepare = prepare
        self.project = project or (lambda value: value)
        self.state = state
        self.reset = reset or (lambda: None)
        # Where the module's own code makes a list with items (PyList_New)
        # on this call, which no trace of Python code sees.
        self.module_lists = ()


def build_cases(vantro, fake, logged, work):
    address = "http://model-server:54321"
    client = vantro.VantroClient(address)
    proxy = vantro.ProxyClient("http://kintra:9000")
    ok_body = {"frames": [{"name": "iris", "rows": 150}], "ok": True}
    cases = {}

    def answering(*answers):
        def prepare_answers():
            fake.failure = None
            fake.next = iter(answers).__next__
        return prepare_answers

    def verb(call, *answers):
        prepared = answering(*(answers or (Answer(200, ok_body),)))

        def prepare():
            prepared()
            return call
        return Case(prepare)

    def plain(call):
        return Case(lambda: call)

    # The payload encoders
    form = {"frame": key_reference("iris"), "trees": 50, "drop_columns": ["id", ["ts", 3]],
            "seed": None, "balance": False, "ratio": 0.125, "name": "gbm"}
    nested = [1, [2, [3, "x"]], "a,b", None, 2.5, [], True, 10 ** 30]
    proxy_body = {"method": "query", "params": {"command": ["java"], "input": "{}"}, "rows": 10,
                  "ratio": 0.5, "sample": True, "skip": None, "cols": ["a", 1],
                  "frame": key_reference("iris")}
    cases["prepare_data_payload"] = plain(lambda: vantro.prepare_data_payload(form))
    cases["list_to_str"] = plain(lambda: vantro.list_to_str(nested))
    cases["prepare_data_payload_proxy"] = plain(
        lambda: vantro.prepare_data_payload_proxy(proxy_body))
    # Renderings past the builder's inline room, grown twice, with a wide text
    long_list = list(range(100, 400)) + ["\u0394\u03b5\u03bb\u03c4\u03b1", [1.5] * 50]
    cases["list_to_str-long"] = plain(lambda: vantro.list_to_str(long_list))
    cases["prepare_data_payload-long"] = plain(
        lambda: vantro.prepare_data_payload({"cols": long_list}))
    cases["prepare_data_payload_proxy-long"] = plain(
        lambda: vantro.prepare_data_payload_proxy({"cols": long_list}))

    # The constructors
    cases["VantroClient"] = Case(lambda: lambda: vantro.VantroClient(address),
                                 project=lambda c: c.address)
    cases["ProxyClient"] = Case(lambda: lambda: vantro.ProxyClient("http://kintra:9000"),
                                project=lambda c: c.address)

    # The verbs, and _handle's refusals through _get
    cases["_get"] = verb(lambda: client._get("3/Frames", {"row_count": 2}))
    cases["_get_empty"] = verb(lambda: client._get_empty("3/About"))
    # What _get_empty calls, without the module: where the interpreter's
    # own json.dumps cannot survive a failed allocation, _get_empty cannot.
    cases["json.dumps"] = plain(lambda: json.dumps(ok_body))
    cases["_post_form"] = verb(lambda: client._post_form("3/Parse", form))
    cases["_post"] = verb(lambda: client._post("3/ModelBuilders/gbm", {"frame": "iris"}))
    cases["_post_empty"] = verb(lambda: client._post_empty("3/Cache/clear"))
    cases["_delete"] = verb(lambda: client._delete("3/Frames/iris"))
    cases["_handle"] = plain(lambda: client._handle(Answer(200, ok_body)))
    # Refused arguments: the binding's errors
    # (The lists are made here: the call makes none of its own.)
    pairs, one = [("row_count", 2)], [1]
    cases["_get-wrong-type"] = plain(lambda: client._get("3/Frames", pairs))
    cases["_get-too-few-arguments"] = plain(lambda: client._get("3/Frames"))
    cases["_get-unknown-keyword"] = plain(lambda: client._get("3/Frames", {}, extra=1))
    cases["list_to_str-keyword"] = plain(lambda: vantro.list_to_str(arr=one))
    cases["_handle-plain-text"] = verb(lambda: client._get("3/Crash", {}),
                                       Answer(500, NOT_JSON, "Internal Server Error"))
    constant = "IllegalArgumentException: Response cannot be constant: y"
    cases["_handle-constant-response"] = verb(
        lambda: client._get("3/ModelMetrics", {}),
        Answer(400, {"stacktrace": constant}, json.dumps({"stacktrace": constant})))
    few = "IllegalStateException: Not enough data to create 5 folds"
    cases["_handle-not-enough-data"] = verb(
        lambda: client._get("3/ModelMetrics", {}),
        Answer(412, {"stacktrace": few}, json.dumps({"stacktrace": few})))
    trace = ["Frame nosuch not found", "at FrameStore.get"]
    cases["_handle-stacktrace"] = verb(
        lambda: client._get("3/Frames/nosuch", {}),
        Answer(404, {"stacktrace": trace}, json.dumps({"stacktrace": trace})))

    # The job loops
    started = {"job": {"key": {"name": "gbm-2"}}}
    cases["_track_job"] = verb(
        lambda: client._track_job(started),
        job("gbm-2", "CREATED"), job("gbm-2", "RUNNING", 0.5), job("gbm-2", "DONE", 1.0))
    cases["_track_job-failed"] = verb(
        lambda: client._track_job(started), job("gbm-2", "RUNNING"),
        job("gbm-2", "FAILED", 0.5, "ParseError: line 3 has 4 columns, expected 5"))
    cases["_track_job-failed-constant"] = verb(
        lambda: client._track_job(started),
        job("gbm-2", "FAILED", 0.5, "IllegalArgumentException: " + constant))
    task = Task()

    def progress_project(record):
        return record, task.last
    cases["_track_job_progress"] = verb(
        lambda: client._track_job_progress(started, task, 0.25, 0.75, job_key="mli-7"),
        job("gbm-2", "RUNNING", 0.0, stacktrace=""), job("gbm-2", "RUNNING", 0.5, stacktrace=""),
        job("gbm-2", "RUNNING", 0.4, stacktrace=""), job("gbm-2", "DONE", 1.0, stacktrace=""))
    cases["_track_job_progress"].project = progress_project
    cases["_track_job_progress-failed"] = verb(
        lambda: client._track_job_progress(started, task, 0.0, 1.0, job_key="mli-8"),
        job("gbm-2", "RUNNING", 0.5, stacktrace=""),
        job("gbm-2", "FAILED", 0.5, "MLI failed", "IllegalStateException: at Frame.split"))
    cases["_track_job_progress-failed-few"] = verb(
        lambda: client._track_job_progress(started, None, 0.0, 1.0),
        job("gbm-2", "FAILED", 0.5, "MLI failed", few))

    # The downloads
    def download_case(kind):
        directory = os.path.join(work, kind)
        target = os.path.join(directory, "out.bin")
        real = os.path.join(directory, "real.bin")
        link = os.path.join(directory, "link.bin")
        save_to = {"symlinked": link, "directory": directory + "/"}.get(kind, target)
        uri = "3/Frames/nosuch/export" if kind == "refused" else "3/Frames/iris/export"
        status = 404 if kind == "refused" else 200
        written = real if kind == "symlinked" else target
        before = {}

        def reset():
            shutil.rmtree(directory, ignore_errors=True)
            if kind == "new-directory":
                return
            os.mkdir(directory)
            if kind in ("existing", "hard-linked"):
                with open(target, "wb") as f:
                    f.write(OLD)
            if kind == "hard-linked":
                os.link(target, link)
            if kind == "symlinked":
                with open(real, "wb") as f:
                    f.write(OLD)
                os.symlink("real.bin", link)
            before["names"] = sorted(os.listdir(directory))
            before["inode"] = os.stat(written).st_ino if os.path.exists(written) else None

        def prepare():
            fake.failure = None
            fake.next = iter([Answer(status, chunks=CHUNKS,
                                     headers={"Content-Length": str(len(NEW))})]).__next__
            logged.last = None
            return lambda: client._get_stream(uri, {"format": "csv"}, save_to)

        def state(value, error):
            """The problems with what the run left, and apart from them the
            names of empty temporary files left after a MemoryError."""
            problems, known = [], []
            names = sorted(os.listdir(directory)) if os.path.isdir(directory) else []
            expected = before.get("names", [])
            for name in sorted(set(names) - set(expected) - {"out.bin"}):
                path = os.path.join(directory, name)
                if (TEMPORARY_NAME.match(name) and os.path.getsize(path) == 0
                        and error is not None and memory_in_chain(error)):
                    known.append(name)
                else:
                    problems.append("left beside the target: %s (%d bytes)"
                                    % (name, os.path.getsize(path)))
                os.remove(path)
            missing = sorted(set(expected) - set(names))
            if missing:
                problems.append("gone: %s" % missing)
            if kind in ("refused", "directory"):
                if names != expected:
                    problems.append("files made: %s" % names)
                return problems, known
            body = content(written)
            old = OLD if kind in ("existing", "hard-linked", "symlinked") else None
            if value is not None:
                if body != NEW:
                    problems.append("returned %r with %r in the target" % (value, body))
            elif error is None:
                if body != old:
                    problems.append("returned None with %r in the target" % (body,))
                record = logged.last
                if record is None or record.levelname != "ERROR" or \
                        not record.getMessage().startswith("Cannot write to file " + written):
                    problems.append("returned None and logged %r"
                                    % (record and record.getMessage(),))
            elif body not in (old, NEW):
                problems.append("raised with %r in the target" % (body,))
            if kind == "hard-linked":
                if os.stat(target).st_ino != before["inode"] or content(link) != body:
                    problems.append("the target is no longer the hard-linked file")
            if kind == "symlinked":
                if not os.path.islink(link) or os.readlink(link) != "real.bin":
                    problems.append("the symlink was replaced")
            return problems, known

        return Case(prepare, state=state, reset=reset)

    for kind in ("new", "new-directory", "existing", "hard-linked", "symlinked", "refused",
                 "directory"):
        cases["_get_stream-" + kind] = download_case(kind)

    # The proxy client
    cases["make_command_args"] = plain(lambda: vantro.ProxyClient.make_command_args(
        "-Xmx2g", "/opt/lib", "plotdata-server.jar", "corvane.vis.pipe.PipeWrapper", "p"))
    cases["make_command_args_hdfs"] = plain(lambda: vantro.ProxyClient.make_command_args_hdfs(
        "-Xmx1g", "/opt/hdfs", "corvane-lab-connectors.jar", "0.375"))
    cases["_post_proxy"] = verb(lambda: proxy._post_proxy('{"chart": "pdp"}'),
                                Answer(200, {"error": None, "output": "pdp of age"}))
    cases["_post_proxy-error"] = verb(
        lambda: proxy._post_proxy('{"chart": "nonesuch"}'),
        Answer(200, {"error": {"message": "unknown chart: nonesuch", "code": 2}}))
    cases["post_modexscore_proxy"] = verb(
        lambda: proxy.post_modexscore_proxy("/models/model-7.bin", '{"rows": 10}'),
        Answer(200, {"error": None, "output": [0.5]}))
    cases["post_modexscore_proxy-refused"] = verb(
        lambda: proxy.post_modexscore_proxy("/models/model-7.bin", "{}"),
        Answer(503, {"msg": "  too many processes\n"}, '{"msg": "  too many processes\\n"}'))
    cases["post_hdfs_connector_proxy"] = verb(
        lambda: proxy.post_hdfs_connector_proxy('{"list": "hdfs://namenode/data"}'),
        Answer(200, {"error": None, "output": "2 files"}))
    cases["post_hdfs_connector_proxy-none"] = verb(
        lambda: proxy.post_hdfs_connector_proxy("{}"), Answer(200, None, "null"))
    cases["ProxyClient._handle"] = plain(
        lambda: proxy._handle(Answer(200, {"error": None, "output": "2 files"})))
    cases["ProxyClient._handle-plain-text"] = verb(
        lambda: proxy._post_proxy("{}"), Answer(502, NOT_JSON, "Bad Gateway\n"))
    refused = NewConnectionError(None, "Failed to establish a new connection: refused")

    def unreachable():
        fake.next = None
        fake.failure = lambda: requests.exceptions.ConnectionError(refused)
        return lambda: proxy.post_hdfs_connector_proxy("{}")
    cases["post_hdfs_connector_proxy-unreachable"] = Case(unreachable)
    # Each of these makes a command line, a list of its size, in the
    # module's C code (proxy_client.cpp).
    for name in ("make_command_args", "make_command_args_hdfs", "_post_proxy", "_post_proxy-error",
                 "post_modexscore_proxy", "post_modexscore_proxy-refused",
                 "post_hdfs_connector_proxy", "post_hdfs_connector_proxy-none",
                 "ProxyClient._handle-plain-text", "post_hdfs_connector_proxy-unreachable"):
        cases[name].module_lists = ("the module's command line",)
    return cases


def interpreter_allocation_failure(error):
    """Errors that the interpreter itself raises for a failed allocation,
    with no MemoryError: the same happens in plain Python code."""
    # io's buffered files raise this when the allocation of their lock
    # fails (a plain open(path, "wb") does too); 3.13 and later need no
    # allocation for the lock.
    if type(error) is RuntimeError and error.args == ("can't allocate read lock",):
        return True
    # 3.11 to 3.13 (at least) lose the exception when an allocation fails
    # while the interpreter adds a frame to the traceback of an exception on
    # its way out, and then raise SystemError: "error return without
    # exception set", or, where C code called the Python function, "<function
    # ...> returned NULL without setting an exception".  bench's
    # plain_vantro.py gives them at the same steps (a raise, os.getenv).
    # Taken only where plain code here does the same.
    if type(error) is not SystemError or len(error.args) != 1:
        return False
    if lost_error(error.args[0]) in interpreter_loses_errors():
        return True
    # The same interpreters, while the standard library's own Python code
    # runs (logging making its record), also report a call of a Python
    # class or function that returned with an error set: the plain-Python
    # reference gives it at the same steps.  The module's own calls would
    # leave this sweep's frame innermost, not the library's.
    message = error.args[0]
    return (bool(interpreter_loses_errors()) and isinstance(message, str)
            and message.endswith((" returned a result with an exception set",
                                  " returned NULL without setting an exception"))
            and in_the_standard_library(error.__traceback__))


STDLIB = os.path.dirname(os.__file__) + os.sep


def in_the_standard_library(tb):
    """Whether the innermost frame of `tb` runs the standard library's code."""
    if tb is None:
        return False
    while tb.tb_next is not None:
        tb = tb.tb_next
    name = tb.tb_frame.f_code.co_filename
    return name.startswith(STDLIB) or name.startswith("<frozen ")


def lost_error(message):
    """The kind of lost-error SystemError that `message` is, or None."""
    if message == "error return without exception set":
        return "lost"
    if isinstance(message, str) and message.startswith("<function ") and \
            message.endswith(" returned NULL without setting an exception"):
        return "lost in a call from C"
    return None


def failing_once(n, step, caught=BaseException):
    """Runs step() with its allocation n + 1 failing; the exception of the
    kind `caught` that it raised, or None."""
    error = None
    _testcapi.set_nomemory(n, n + 1)
    try:
        step()
    except caught as e:
        error = e
    finally:
        _testcapi.remove_mem_hooks()
    return error


_loses_errors = []


def interpreter_loses_errors():
    """The kinds of lost-error SystemError (see lost_error) that this
    interpreter raises for a failed allocation in plain Python code: a raise
    one call down, the same called from C (map), os.getenv."""
    if not _loses_errors:
        def raising(*args):
            raise KeyError("stacktrace")

        def call_raising():
            return raising()

        found = set()
        for step in (call_raising, lambda: list(map(raising, [1])),
                     lambda: os.getenv("JAVA_HOME", "")):
            for n in range(100):
                error = failing_once(n, step)
                if type(error) is SystemError and len(error.args) == 1:
                    found.add(lost_error(error.args[0]))
        _loses_errors.append(found - {None})
    return _loses_errors[0]


_aborts = []


def interpreter_aborts_on_lost_errors():
    """Whether this interpreter stops on an assertion of its own where its
    release build loses an error (interpreter_loses_errors): the debug
    builds of 3.11 to 3.13 check at the eval loop's error exit that an
    exception is set, and the probe's plain code ends the process there.
    No case can be swept then.  The probe runs in a process of its own, on
    those builds alone."""
    if not _aborts:
        found = False
        if hasattr(sys, "gettotalrefcount") and (3, 11) <= sys.version_info < (3, 14):
            import subprocess
            proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--lost-errors"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  universal_newlines=True, timeout=300)
            found = proc.returncode == -6 and "Assertion" in proc.stderr  # SIGABRT
        _aborts.append(found)
    return _aborts[0]


def lost_errors_abort():
    return ("CPython %s stops on its own assertion that an exception is set where its release "
            "build loses the error of a failed allocation in plain Python code (a raise one "
            "call down, in a process of its own)" % release()) + INTERPRETERS_OWN


_drops_code = []


def make_function_drops_its_code():
    """Whether this interpreter releases a code object twice when
    MAKE_FUNCTION cannot allocate the function (the eval loop of 3.12 and
    3.13: the instruction releases the code it took from the stack, then
    the unwinding of the frame releases what is still on the stack again).
    The code object is freed while the constants of the function that makes
    it still hold it, and that function's next call makes a function of
    freed memory: the process crashes, with or without this module.  Plain
    code shows it: the probe's own nested function, each allocation of its
    making failing in turn, and the reference count of its code object.
    The probe holds a reference of its own throughout, so nothing is freed,
    and gives back what the interpreter took."""
    if not _drops_code:
        def outer():
            def inner():
                pass
            return inner

        code = outer().__code__
        before = sys.getrefcount(code)
        for n in range(PROBE):
            forget_memory_tracebacks(failing_once(n, outer, MemoryError))
        taken = before - sys.getrefcount(code)
        if taken > 0:
            import ctypes
            for _ in range(taken):
                ctypes.pythonapi.Py_IncRef(ctypes.py_object(code))
        _drops_code.append(taken > 0)
    return _drops_code[0]


LIST_NEW_PROBE = r"""
import os, sys, _testcapi
item, other = object(), None
before = sys.getrefcount(item)
sys.stdout.write("at the step\n")
sys.stdout.flush()
[item, item, item, item]      # made and dropped: the free list keeps the list
_testcapi.set_nomemory(0, 1)  # the next allocation fails: the item array below
try:
    [other, other, other, other]
except MemoryError:
    pass
_testcapi.remove_mem_hooks()
sys.stdout.write("released again: %d\n" % (before - sys.getrefcount(item)))
sys.stdout.flush()
os._exit(0)
"""

_stale_lists = []


def list_new_frees_stale_items():
    """Whether this interpreter frees a list with the items and item array
    of its last use when PyList_New cannot allocate the item array (the
    free-threaded build of 3.13: the list it took from its free list, or
    fresh from the allocator, still holds them, and the failure path
    releases it before it is cleared).  The old items are released again
    and the old array freed twice: the heap is corrupted, with or without
    this module, and the process crashes or hangs later.  Plain code shows
    it, in a process of its own, which the probe corrupts: a list of an
    object's references made and dropped, then a list of as many items
    whose array cannot be allocated; the object loses references, or (a
    debug build, which fills freed memory) the process dies at that step.
    With the GIL, PyList_New stores the missing array in the list before it
    releases it: the probe runs on the free-threaded builds alone."""
    if not _stale_lists:
        found = False
        if "t" in getattr(sys, "abiflags", ""):
            import subprocess
            proc = subprocess.run([sys.executable, "-I", "-c", LIST_NEW_PROBE],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  universal_newlines=True, timeout=120)
            released = re.search(r"^released again: (-?\d+)$", proc.stdout, re.M)
            found = (int(released.group(1)) > 0 if released
                     else proc.returncode < 0 and "at the step" in proc.stdout)
        _stale_lists.append(found)
    return _stale_lists[0]


# The C functions of the built-in types that make their list to a size they
# know beforehand (PyList_New), as Python code calls them: str.split (the
# parts of a path in posixpath.realpath) and its kin.
SIZED_LIST_METHODS = ("split", "rsplit", "splitlines")


def what_the_call_makes(case):
    """What one call of `case`, with no allocation failing, makes, by a
    trace of its opcodes and C calls (3.7 and later): the Python functions
    that execute MAKE_FUNCTION (a nested function, a lambda, a generator
    expression), and the places that make a list with items through
    PyList_New (a list display, a call with *args, str.split and its kin
    called from Python code, and the module's own lists of this case,
    `case.module_lists`)."""
    # Imported here, on the interpreters with a fault alone: elsewhere the
    # children import and allocate what they did before.
    import dis
    make_function = dis.opmap["MAKE_FUNCTION"]
    build_list = dis.opmap["BUILD_LIST"]
    extended = dis.opmap["EXTENDED_ARG"]
    functions, lists = set(), set()

    def where(frame):
        code = frame.f_code
        return "%s.%s" % (frame.f_globals.get("__name__", "?"),
                          getattr(code, "co_qualname", code.co_name))

    def tracer(frame, event, arg):
        frame.f_trace_opcodes = True
        if event == "opcode":
            code, i = frame.f_code.co_code, frame.f_lasti
            if code[i] == make_function:
                functions.add(where(frame))
            elif code[i] == build_list and (code[i + 1] > 0 or i >= 2 and code[i - 2] == extended):
                lists.add(where(frame))
        return tracer

    def profiler(frame, event, arg):
        if (event == "c_call" and getattr(arg, "__name__", None) in SIZED_LIST_METHODS
                and isinstance(getattr(arg, "__self__", None), (str, bytes, bytearray))):
            lists.add("%s (%s.%s)" % (where(frame), type(arg.__self__).__name__, arg.__name__))

    case.reset()
    call = case.prepare()
    sys.setprofile(profiler)
    sys.settrace(tracer)
    try:
        call()
    except BaseException:
        pass
    finally:
        sys.settrace(None)
        sys.setprofile(None)
    case.reset()
    return sorted(functions), sorted(lists) + list(case.module_lists)


def release():
    """The interpreter's version, and its kind where it is not the default."""
    kinds = [kind for kind, present in (
        ("free-threaded", "t" in getattr(sys, "abiflags", "")),
        ("debug", hasattr(sys, "gettotalrefcount"))) if present]
    return sys.version.split()[0] + (" (%s)" % ", ".join(kinds) if kinds else "")


# Closes each reason a child gives for skipping a case.
INTERPRETERS_OWN = ": a fault of the interpreter, which crashes on it with or without this module"


def interpreter_fault(case):
    """Why this interpreter itself cannot survive the sweep of `case`, or
    None.  Its MAKE_FUNCTION frees a code object on a failed allocation
    (make_function_drops_its_code) and the call runs Python code that makes
    a function: 3.13.15's os.path.expandvars, which the proxy client's
    command lines call, defines a function on each call (3.13.0's does
    not); so does json.dumps on every release.  Or its PyList_New frees a
    list with stale items (list_new_frees_stale_items) and the call makes
    a list with items: the download's os.path.realpath (str.split) and
    logging calls, the proxy client's command lines."""
    drops, stale = make_function_drops_its_code(), list_new_frees_stale_items()
    if not (drops or stale):
        return None
    makers, lists = what_the_call_makes(case)
    faults = []
    if drops and makers:
        faults.append("CPython %s frees a code object when MAKE_FUNCTION cannot allocate its "
                      "function (it releases the code twice; python/cpython gh-122752, fixed "
                      "in 3.14), and this call runs %s, which makes a function"
                      % (release(), ", ".join(makers)))
    if stale and lists:
        faults.append(stale_lists_fault(lists))
    if not faults:
        return None
    return "; ".join(faults) + INTERPRETERS_OWN


def stale_lists_fault(lists):
    return ("CPython %s frees a list that still holds the items and item array of its last "
            "use when PyList_New cannot allocate the item array (the list it reused is "
            "released before it is cleared: the old items are released again and the old "
            "array freed twice; python/cpython gh-152125), and this call makes lists with "
            "items in %s"
            % (release(), ", ".join(lists)))


def memory_in_chain(error):
    """Whether an allocation failure is in the chain of `error`
    (`__cause__`, `__context__`)."""
    seen, pending = set(), [error]
    while pending:
        e = pending.pop()
        if e is None or id(e) in seen:
            continue
        if isinstance(e, MemoryError) or interpreter_allocation_failure(e):
            return True
        seen.add(id(e))
        pending += [e.__cause__, e.__context__]
    return False


def system_error_in_chain(error):
    """Whether a SystemError other than the interpreter's own (see
    interpreter_allocation_failure) is in the chain of `error`: a result
    returned with an error set, an error return without one."""
    seen, pending = set(), [error]
    while pending:
        e = pending.pop()
        if e is None or id(e) in seen:
            continue
        if isinstance(e, SystemError) and not interpreter_allocation_failure(e):
            return True
        seen.add(id(e))
        pending += [e.__cause__, e.__context__]
    return False


def forget_memory_tracebacks(error):
    """Drops the tracebacks of the MemoryErrors in the chain of `error`.
    When its free list of MemoryErrors is empty, the interpreter (3.12 and
    later) raises one static MemoryError, whose traceback then grows by the
    frames of every raise: the debug counts would grow with it."""
    seen, pending = set(), [error]
    while pending:
        e = pending.pop()
        if e is None or id(e) in seen:
            continue
        seen.add(id(e))
        if isinstance(e, MemoryError):
            e.__traceback__ = None
        pending += [e.__cause__, e.__context__]


def outcome(case, value, error):
    """What a run gave, in a form to compare."""
    if error is not None:
        return ("raised", type(error).__name__, repr(error.args))
    return ("returned", repr(case.project(value)))


def run(case, start, stop):
    """One call, with allocations start+1 .. stop failing (start None:
    none).  Returns (value, error)."""
    call = case.prepare()
    nomemory, unhook = _testcapi.set_nomemory, _testcapi.remove_mem_hooks
    value = error = None
    if start is None:
        try:
            value = call()
        except BaseException as e:
            error = e
        return value, error
    nomemory(start, stop)
    try:
        value = call()
    except BaseException as e:
        error = e
    unhook()
    return value, error


def describe(error):
    return "".join(traceback.format_exception(type(error), error, error.__traceback__))[-3000:]


# CPython 3.8 to 3.10 make a code object's cache of global lookups at its
# 1,024th run.  When that allocation fails they end the frame with no
# exception set (SystemError: "... returned NULL without setting an error")
# and keep a pointer to the half of the cache they freed, which later runs
# and the code object's release use again: plain code shows it (a fresh
# function run 1,024 times, the last with its allocations failing).  A case
# whose call runs a function of the standard library many times
# (posixpath.islink, once per part of a path) meets it at whichever run of
# the sweep is that function's 1,024th.  So the case first runs that often
# with nothing failing, and every code object it runs has its cache before
# any allocation fails.
CACHE_RUNS = 1024 if (3, 8) <= sys.version_info < (3, 11) else 0


def sweep(case, findings, known, injected_check=True):
    """Runs the case with each allocation failing in turn; returns the
    number of injection points and of calls made."""
    for _ in range(CACHE_RUNS):
        case.reset()
        run(case, None, None)
    case.reset()
    value, error = run(case, None, None)
    expected = outcome(case, value, error)
    calls = 1
    for n in range(LIMIT):
        case.reset()
        value, error = run(case, n, n + 1)
        calls += 1
        got = outcome(case, value, error)
        hit = error is not None and memory_in_chain(error)
        problems = []
        if error is not None and system_error_in_chain(error):
            hit = False
            problems.append("allocation %d failed: raised a SystemError\n%s"
                            % (n, describe(error)))
        if not hit and got != expected:
            problems.append("allocation %d failed: gave %r, not %r%s"
                            % (n, got, expected, "\n" + describe(error) if error else ""))
        if case.state is not None:
            more, leftovers = case.state(value, error)
            problems += ["allocation %d failed: %s" % (n, p) for p in more]
            known += ["allocation %d failed: %s" % (n, k) for k in leftovers]
        forget_memory_tracebacks(error)
        value = error = None
        case.reset()
        value, error = run(case, None, None)
        calls += 1
        again = outcome(case, value, error)
        if again != expected:
            problems.append("after allocation %d failed, the call again gave %r, not %r"
                            % (n, again, expected))
        if case.state is not None:
            more, leftovers = case.state(value, error)
            problems += ["after allocation %d failed, the call again: %s" % (n, p)
                         for p in more + leftovers]
        value = error = None
        findings += problems
        if hit or problems:
            continue
        # No failure seen: the call may make no more than n allocations, or
        # it passed over this one failure.  A window of failures tells.
        case.reset()
        value, error = run(case, n, n + PROBE)
        calls += 1
        forget_memory_tracebacks(error)
        if error is None or not memory_in_chain(error):
            if outcome(case, value, error) != expected:
                findings.append("allocations %d to %d failed: gave %r, not %r%s"
                                % (n, n + PROBE, outcome(case, value, error), expected,
                                   "\n" + describe(error) if error else ""))
            return n, calls
    findings.append("no end after %d injection points" % LIMIT)
    return LIMIT, calls


def repeated_growth(once, findings):
    """Runs `once` WARMUPS times, then REPEATS times counting references and
    blocks after each, and adds a finding for a count that grew in every
    counted repeat.  Returns (the sum of what `once` returned, the growth
    of each counted repeat)."""
    total = 0
    for _ in range(WARMUPS):
        total += once() or 0
    # Kept in an array made beforehand: keeping them allocates nothing.
    samples = array.array("q", [0] * (2 * (REPEATS + 1)))
    samples[0], samples[1] = counts()
    for i in range(1, REPEATS + 1):
        total += once() or 0
        samples[2 * i], samples[2 * i + 1] = counts()
    growth = [[samples[2 * i + k] - samples[2 * i - 2 + k] for k in (0, 1)]
              for i in range(1, REPEATS + 1)]
    for k, what in enumerate(("references", "memory blocks")):
        if all(d[k] >= 1 for d in growth):
            findings.append("%s grew in every counted repeat of the sweep: %s"
                            % (what, [d[k] for d in growth]))
    return total, growth


def counts():
    """The reference total and the allocated blocks, less the strings
    interned meanwhile (they live until the interpreter ends), after the
    caches that fill on their own are emptied (as tests/support/leak_hunt.py)."""
    re.purge()
    clear = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
    clear()
    for _ in range(3):
        gc.collect()
    interned = getattr(sys, "getunicodeinternedsize", lambda: 0)()
    return sys.gettotalrefcount() - 2 * interned, sys.getallocatedblocks() - interned


def main():
    name = sys.argv[1]
    if name == "--lost-errors":  # interpreter_aborts_on_lost_errors's probe
        interpreter_loses_errors()
        return
    if "--module" in sys.argv and sys.argv[sys.argv.index("--module") + 1] == "plain":
        import plain_vantro as vantro
    else:
        import corvanecore.vantro as vantro
    os.environ["JAVA_HOME"] = "/usr/lib/jvm/java-17"
    os.environ["PLOTDATA_SERVER_JVM_ARGS"] = "-Xmx2g"
    os.environ["MLI_CLASSPATH"] = "/opt/mli"
    config.hdfs_app_jvm_args = "-Xmx1g"
    config.hdfs_app_classpath = ""
    logged = LastRecord()
    root = logging.getLogger()
    root.addHandler(logged)
    root.setLevel(logging.INFO)
    fake = StandInRequests()
    vantro.requests = fake
    vantro.time = Sleepless()
    if interpreter_aborts_on_lost_errors():
        print(json.dumps({"case": name, "skipped": lost_errors_abort()}))
        return
    interpreter_loses_errors()
    work = tempfile.mkdtemp(prefix="vantro-sweep-")
    try:
        case = build_cases(vantro, fake, logged, work)[name]
        fault = interpreter_fault(case)
        if fault:
            print(json.dumps({"case": name, "skipped": fault}))
            return
        findings, known = [], []
        points, calls = sweep(case, findings, known)
        growth = None
        if hasattr(sys, "gettotalrefcount") and not findings:
            def once():
                return sweep(case, [], [])[1]

            more, growth = repeated_growth(once, findings)
            calls += more
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps({"case": name, "points": points, "calls": calls, "findings": findings,
                      "known": known, "growth": growth}))


if __name__ == "__main__":
    main()
