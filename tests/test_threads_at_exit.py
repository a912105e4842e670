"""A daemon thread inside a call of the module when the interpreter exits.

Before 3.14 the interpreter ends a daemon thread that wakes during
finalisation with pthread_exit, which unwinds the thread's stack through
every frame on it; from 3.14 it parks the thread for good.  Either way the
process must end as it does with the plain-Python rendering of the module
(bench/plain_vantro.py): the same exit status and the same output, with no
abort and no crash on the way.  Each case starts a daemon thread whose call
waits in Python code the module calls back (a value's __str__, time.sleep,
requests, the body's chunks), and exits the main thread while it waits; a
module-level object whose finaliser sleeps keeps the finalisation going
while the thread wakes."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import IN_SUBPROCESS, STANDINS
from leak_hunt import in_a_child
from plain_module import lay_out_plain_package

PROLOGUE = r"""
import sys, threading, time, types
from corvanecore import vantro

PAUSE = 0.3
inside = threading.Event()


class SlowDrop:
    # Dropped while the interpreter finalises its modules: finalisation is
    # still going on when the daemon thread wakes (after PAUSE, or after the
    # one-second sleep of a job poll).
    def __del__(self):
        time.sleep(1.5)


m = types.ModuleType("slowmod")
m.x = SlowDrop()
sys.modules["slowmod"] = m
del m


def pause():
    inside.set()
    time.sleep(PAUSE)


class Slow:
    def __str__(self):
        pause()
        return "x"


class Answer:
    status_code = 200
    headers = {}
    text = "{}"

    def json(self):
        return {"error": None}

    def iter_content(self, chunk_size):
        yield b"first chunk"
        pause()
        yield b"second chunk"


class Requests:
    # Stands in for `requests`: every request waits in the call.
    codes = __import__("requests").codes
    Response = object

    def get(self, *args, **kwargs):
        if not kwargs.get("stream"):
            pause()
        return Answer()

    def post(self, *args, **kwargs):
        pause()
        return Answer()


class Client(vantro.VantroClient):
    def _get(self, uri, data):
        return {"jobs": [{"status": "RUNNING", "progress": 0.5}]}


def entered():
    # Where the module itself sleeps (time.sleep of the job polls), the
    # thread is taken to be inside once it has made the call and a while
    # has passed.
    inside.set()
    time.sleep(PAUSE / 2)
"""

EPILOGUE = r"""
def run():
    call()
    print("returned", flush=True)


threading.Thread(target=run, daemon=True).start()
inside.wait(30)
time.sleep(0.05)
print("exiting", flush=True)
"""

ENTITY = '{"job": {"key": {"name": "j"}}}'

CASES = {
    "prepare_data_payload-in-str": "call = lambda: vantro.prepare_data_payload({'a': Slow()})",
    "list_to_str-in-str": "call = lambda: vantro.list_to_str([1, [Slow()]])",
    "prepare_data_payload_proxy-in-str":
        "call = lambda: vantro.prepare_data_payload_proxy({'a': Slow()})",
    "_track_job-in-sleep": """
def call():
    threading.Timer(0.1, entered).start()
    Client("http://127.0.0.1:1")._track_job(%s)
""" % ENTITY,
    "_track_job_progress-in-sleep": """
def call():
    threading.Timer(0.1, entered).start()
    Client("http://127.0.0.1:1")._track_job_progress(%s, None, 0, 1, "k")
""" % ENTITY,
    "_get-in-requests": """
vantro.requests = Requests()
call = lambda: vantro.VantroClient("http://127.0.0.1:1")._get("3/Frames", {})
""",
    "_get_stream-between-chunks": """
vantro.requests = Requests()
call = lambda: vantro.VantroClient("http://127.0.0.1:1")._get_stream("f", {}, sys.argv[1])
""",
    "_post_proxy-in-requests-post": """
vantro.requests = Requests()
call = lambda: vantro.ProxyClient("http://127.0.0.1:1")._post_proxy("{}")
""",
    "post_hdfs_connector_proxy-in-requests-post": """
vantro.requests = Requests()
call = lambda: vantro.ProxyClient("http://127.0.0.1:1").post_hdfs_connector_proxy("{}")
""",
}


@pytest.fixture(scope="module")
def plain_path(tmp_path_factory):
    """An import path on which corvanecore.vantro is the plain-Python
    rendering of the module, beside the host stand-ins."""
    return lay_out_plain_package(tmp_path_factory.mktemp("plain"))


def start_child(code, first_on_path, target):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        ([first_on_path] if first_on_path else []) + [STANDINS]
        + [p for p in sys.path if p and p != STANDINS])
    return subprocess.Popen([sys.executable, "-c", code, target], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True)


@pytest.fixture(scope="module")
def children(plain_path, tmp_path_factory):
    """Every case, with the module and with the plain rendering, started at
    once: each child spends its time waiting."""
    started = {}
    for case in CASES:
        code = PROLOGUE + textwrap.dedent(CASES[case]) + EPILOGUE
        target = str(tmp_path_factory.mktemp("target") / "body.bin")
        started[case] = (start_child(code, plain_path, target), start_child(code, None, target))
    yield started
    for pair in started.values():
        for child in pair:
            if child.returncode is None:  # not waited for by its test
                child.kill()
                child.communicate()


def finished(child):
    out, err = child.communicate(timeout=60)
    return child.returncode, out, err


@IN_SUBPROCESS
@in_a_child
@pytest.mark.parametrize("case", sorted(CASES))
def test_a_daemon_thread_in_a_call_at_exit_ends_as_in_plain_python(case, children):
    plain, module = (finished(child) for child in children[case])

    # The plain rendering shows what the interpreter does: the thread was
    # inside the call when the main thread finished, and never returned.
    assert plain[:2] == (0, "exiting\n"), plain
    assert module == plain
