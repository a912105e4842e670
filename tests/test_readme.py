"""The README's examples are run as written: every ```python block is a
doctest (`>>>` lines and the output they show), run in order in one
namespace against the stand-in servers, whose addresses replace the ones the
README names.  A block that raises, or shows a result the module does not
give, fails the test; so does a ```python block without `>>>` lines, which
could not be checked.  The ```json block of the proxy request is compared
with the body that the proxy received."""

import contextlib
import doctest
import json
import logging
import os
import re

import pytest

from conftest import ROOT
from loopback import closed_address
from model_server import (ModelServer, broken_body, bytes_answer, job_entity, job_lifecycle,
                          job_record, json_answer, text_answer)
from proxy_server import ProxyServer, answer, failure

README = os.path.join(ROOT, "README.md")

# The addresses the README's examples use, and what stands in for each.
MODEL_ADDRESS = "http://127.0.0.1:54321"
PROXY_ADDRESS = "http://127.0.0.1:9000"
NOWHERE_ADDRESS = "http://127.0.0.1:9"
ADDRESS = re.compile(r"http://127\.0\.0\.1:(?:54321|9000|9)\b")

FENCE = re.compile(r"^```(\w*)[^\n]*\n(.*?)^```$", re.M | re.S)


def fenced_blocks(text, language):
    """(first line number, 1-based, of the block's content; content) of each
    fenced block in `language`."""
    return [(text.count("\n", 0, m.start(2)) + 1, m.group(2))
            for m in FENCE.finditer(text) if m.group(1) == language]


def readme_text():
    with open(README) as f:
        return f.read()


# ---------------------------------------------------------------------------
# What the stand-in servers answer: the answers the README's comments name


EXPORT = b"sepal_len,species\n5.1,setosa\n"

JOBS = {
    "parse-iris": job_lifecycle("parse-iris", progress=(0.5, 1.0)),
    "parse-broken": job_lifecycle("parse-broken", progress=(0.3, 0.6),
                                  exception="ParseError: line 3 has 4 columns, expected 5"),
    # the worked example of _track_job_progress
    "gbm-2": [job_record("gbm-2", "RUNNING", 0.0), job_record("gbm-2", "RUNNING", 0.5),
              job_record("gbm-2", "RUNNING", 0.4), job_record("gbm-2", "DONE", 1.0, None, "")],
    "gbm-3": [job_record("gbm-3", "RUNNING", 0.2),
              job_record("gbm-3", "FAILED", 0.2, "MLI failed",
                         "IllegalStateException: Not enough data to create 5 folds")],
}


def start_parse(rec, handler):
    files = rec.form()["files"]
    return json_answer(job_entity("parse-broken" if files == ["[broken.csv]"] else "parse-iris"))


def start_model(rec, handler):
    fields = rec.json()
    key = {"tiny": "gbm-3"}.get(fields["frame"], "gbm-2" if fields.get("trees") == 200 else "gbm-1")
    return json_answer(job_entity(key))


def script_model_server(server):
    for key, records in JOBS.items():
        server.add_job(key, records)
    server.on("POST", "/3/Parse", start_parse)
    server.on("POST", "/3/ModelBuilders/gbm", start_model)
    server.on("GET", "/3/Frames/iris/summary",
              json_answer({"frame_id": "iris", "rows": 150, "columns": 5}))
    server.on("GET", "/3/Frames/nosuch/summary",
              json_answer({"stacktrace": "Frame nosuch not found"}, 404))
    server.on("GET", "/3/Frames/nosuch",
              json_answer({"stacktrace": ["Frame nosuch not found", "at FrameStore.get"]}, 404))
    server.on("GET", "/3/About", json_answer({"version": "1.4.2"}))
    server.on("POST", "/3/Cache/clear", json_answer({}))
    server.on("DELETE", "/3/Frames/iris", json_answer({"deleted": "iris"}))
    server.on("GET", "/3/Crash", text_answer("Internal Server Error", 500))
    server.on("POST", "/3/ModelMetrics", json_answer(
        {"stacktrace": "IllegalArgumentException: Response cannot be constant: y",
         "http_status": 400}, 400))
    server.on("GET", "/3/Frames/iris/export", bytes_answer(EXPORT))
    server.on("GET", "/3/Frames/big/export", broken_body(1000000, 300000))


PROXY_ANSWERS = {
    '{"chart": "pdp", "feature": "age"}': answer({"error": None, "output": "pdp of age"}),
    '{"chart": "nonesuch"}': answer({"error": {"message": "unknown chart: nonesuch", "code": 2}}),
    '{"rows": 100000000}': failure("  too many processes\n", 503),
    '{"list": "hdfs://namenode/data"}': answer({"error": None, "output": "2 files"}),
}


def proxy_script(rec):
    return PROXY_ANSWERS.get(rec.input, failure("no answer scripted for this input", 400))


class CountingTime:
    """The module's `time`: counts the one-second waits instead of waiting."""

    def __init__(self):
        self.sleeps = []

    def sleep(self, seconds):
        self.sleeps.append(seconds)


# ---------------------------------------------------------------------------
# Running the examples


@pytest.fixture
def host_state(vantro, monkeypatch, tmp_path):
    """A clean host for the examples, put back afterwards: the working
    directory, the environment, the host's settings and the module's
    `time`."""
    from corvanecore.systemutils import config

    monkeypatch.chdir(str(tmp_path))
    environ = dict(os.environ)
    for name in ("JAVA_HOME", "PLOTDATA_SERVER_JVM_ARGS", "PLOTDATA_SERVER_CLASSPATH",
                 "MLI_JVM_ARGS", "MLI_CLASSPATH"):
        os.environ.pop(name, None)
    settings = dict(vars(config))
    clock = CountingTime()
    monkeypatch.setattr(vantro, "time", clock)
    yield clock
    vars(config).clear()
    vars(config).update(settings)
    os.environ.clear()
    os.environ.update(environ)


@contextlib.contextmanager
def bare_root_logger():
    """The root logger without handlers (pytest's own are back for each test
    call), so that the examples' logging.basicConfig takes effect; put back
    afterwards."""
    root = logging.getLogger()
    handlers, level = root.handlers[:], root.level
    root.handlers = []
    try:
        yield
    finally:
        root.handlers = handlers
        root.setLevel(level)


def readme_doctest(text, addresses):
    """The README's Python blocks as one doctest, with the stand-ins'
    addresses put in; line numbers are the README's."""
    parser = doctest.DocTestParser()
    examples = []
    for first_line, block in fenced_blocks(text, "python"):
        block = ADDRESS.sub(lambda m: addresses[m.group(0)], block)
        found = parser.get_examples(block, README)
        assert found, "README.md line %d: a python block without >>> examples" % first_line
        for example in found:
            example.lineno += first_line - 1
        examples.extend(found)
    return doctest.DocTest(examples, {}, "README.md", README, 0, None)


def test_python_blocks_run_as_shown(vantro, host_state):
    with ModelServer() as model, ProxyServer(proxy_script) as proxy, bare_root_logger():
        script_model_server(model)
        addresses = {MODEL_ADDRESS: model.address, PROXY_ADDRESS: proxy.address,
                     NOWHERE_ADDRESS: closed_address()}
        test = readme_doctest(readme_text(), addresses)
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        report = []
        result = runner.run(test, out=report.append, clear_globs=False)

    assert result.failed == 0, "".join(report)
    assert result.attempted > 50

    # What the comments say about the requests sent.
    first = model.requests[0]
    assert (first.method, first.path, first.query) == \
        ("GET", "/3/Frames/iris/summary", {"row_count": ["2"]})
    # One wait before every poll of a job.
    polls = [r for r in model.requests if r.path.startswith("/3/Jobs/")]
    assert host_state.sleeps == [1] * len(polls)
    # The proxy request in the README is the one the proxy received.
    ((_, shown),) = fenced_blocks(readme_text(), "json")
    assert json.loads(shown) in [r.json() for r in proxy.received]


def test_blocks_are_found_with_their_line_numbers():
    text = "intro\n```python\n>>> 1 + 1\n2\n```\n\n```sh\nls\n```\n```python\n>>> x = 3\n```\n"
    assert fenced_blocks(text, "python") == [(3, ">>> 1 + 1\n2\n"), (11, ">>> x = 3\n")]
    assert fenced_blocks(text, "sh") == [(8, "ls\n")]


@pytest.mark.thread_unsafe(
    reason="a doctest runner swaps sys.stdout and makes a pdb.Pdb, which sets readline's "
           "completer delimiters: state of the whole process (on the free-threaded 3.13 eight "
           "threads running a plain doctest at once free readline's old delimiters twice)")
def test_a_wrong_result_fails(tmp_path):
    text = "```python\n>>> 1 + 1\n3\n```\n"
    test = readme_doctest(text, {})
    report = []
    result = doctest.DocTestRunner().run(test, out=report.append)
    assert result.failed == 1
    assert "line 2" in "".join(report)


def test_a_block_without_examples_is_refused():
    with pytest.raises(AssertionError, match="line 2: a python block without >>> examples"):
        readme_doctest("```python\nx = 1\n```\n", {})
