"""Job tracking: VantroClient._track_job and _track_job_progress against the
stand-in model server, with an instant clock bound into the module."""

import logging

import pytest

from conftest import IN_SUBPROCESS, refcounts, run_isolated, settled_refcounts
from leak_hunt import in_a_child
from corvanecore.systemutils import InvalidDataError
from model_server import job_entity, job_lifecycle, job_record, json_answer

MSG = "Preparing model interpretation... "
CONSTANT = "Cannot pass in constant response column to MLI"
NFOLD = "Not enough data to create nfold CV for MLI"
METHODS = ["_track_job", "_track_job_progress"]


class Clock:
    """Stands in for `time` inside the module: sleeping returns at once."""

    def __init__(self, events=None):
        self.sleeps = []
        self.events = events if events is not None else []

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.events.append("sleep")


class Task:
    """The host's task: records every report."""

    def __init__(self):
        self.syncs = []

    def sync(self, *args, **kwargs):
        assert not args
        self.syncs.append(kwargs)


@pytest.fixture
def clock(vantro, monkeypatch):
    c = Clock()
    monkeypatch.setattr(vantro, "time", c)
    return c


@pytest.fixture
def client(vantro, server):
    return vantro.VantroClient(server.address)


def track(client, method, key, **kwargs):
    return getattr(client, method)(job_entity(key), **kwargs)


def running(p, status="RUNNING"):
    return job_record("k", status, p)


def synced_progress(task):
    return [s["progress"]["data"]["progress"] for s in task.syncs]


def progress_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.INFO]


def reference_error(expression):
    """What the interpreter itself raises for `expression`."""
    try:
        expression()
    except Exception as e:  # noqa: BLE001 - any error is the reference
        return e
    raise AssertionError("the reference expression did not raise")


# ---------------------------------------------------------------------------
# Waiting for the job


@pytest.mark.parametrize("method", METHODS)
def test_polls_once_a_second_until_the_job_ends(client, server, clock, method):
    records = job_lifecycle("job-1", progress=(0.0, 0.5, 1.0))
    server.add_job("job-1", records)

    result = track(client, method, "job-1")

    assert result == records[-1]
    assert clock.sleeps == [1] * len(records)
    assert all(type(s) is int for s in clock.sleeps)
    assert [(r.method, r.path, r.query, r.body) for r in server.requests] == \
        [("GET", "/3/Jobs/job-1", {}, b"")] * len(records)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("status", ["DONE", None, "running", "Running", "FAILED", "CANCELLED"])
def test_any_status_but_created_or_running_ends_the_wait(client, server, clock, method, status):
    record = job_record("k", status, 0.3, exception=None, stacktrace="")
    server.add_job("k", [record, job_record("k", "RUNNING", 0.4)])

    assert track(client, method, "k") == record
    assert clock.sleeps == [1]


@pytest.mark.parametrize("method", METHODS)
def test_lookups_happen_at_each_poll(vantro, monkeypatch, method):
    """`_get` is reached through the object, with a new empty dict each time,
    and `time` through the module's namespace at each poll."""
    first, second = Clock(), Clock()
    monkeypatch.setattr(vantro, "time", first)
    answers = iter([running(0.1), running(0.2), job_record("k", "DONE", 1.0, None, "")])
    seen = []

    def fake_get(uri, data):
        assert data == {}
        seen.append((uri, data))
        data["dirty"] = True  # must not leak into the next poll
        monkeypatch.setattr(vantro, "time", second)
        return {"jobs": [next(answers)]}

    client = vantro.VantroClient("http://unused")
    client._get = fake_get
    getattr(client, method)({"job": {"key": {"name": "a b/c"}}})

    assert [uri for uri, _ in seen] == ["3/Jobs/a b/c"] * 3
    assert len({id(data) for _, data in seen}) == 3  # `seen` keeps all three alive
    assert first.sleeps == [1] and second.sleeps == [1, 1]


@pytest.mark.parametrize("method", METHODS)
def test_failed_poll_propagates(client, server, clock, vantro, method):
    server.on("GET", "/3/Jobs/k", json_answer({"stacktrace": "job k vanished"}, 404))

    with pytest.raises(vantro.VantroClientException) as info:
        track(client, method, "k")

    assert info.value.args == ("job k vanished",)
    assert clock.sleeps == [1]


# ---------------------------------------------------------------------------
# Failed jobs


@pytest.mark.parametrize("method, exception, stacktrace, error, message", [
    # _track_job searches the exception text
    ("_track_job", "x: Response cannot be constant!", "", InvalidDataError, CONSTANT),
    ("_track_job", "Not enough data to create folds", "", InvalidDataError, NFOLD),
    ("_track_job", "Not enough data to create; Response cannot be constant", "",
     InvalidDataError, CONSTANT),
    ("_track_job", "not enough data to create", "", "client", "Job failed: not enough data to create"),
    ("_track_job", "boom\nsecond line", "Response cannot be constant", "client",
     "Job failed: boom\nsecond line"),
    # _track_job_progress searches the stacktrace
    ("_track_job_progress", "Response cannot be constant", "at Frame.check", "client",
     "Job failed: Response cannot be constant\nat Frame.check"),
    ("_track_job_progress", "boom", "at Not enough data to create", InvalidDataError, NFOLD),
    ("_track_job_progress", "boom", "Not enough data to create\nResponse cannot be constant",
     InvalidDataError, CONSTANT),
    ("_track_job_progress", "boom", "", "client", "Job failed: boom\n"),
    ("_track_job_progress", "", "line 1\nline 2", "client", "Job failed: \nline 1\nline 2"),
])
def test_failure_translation(client, server, clock, vantro, method, exception, stacktrace, error,
                             message):
    server.add_job("k", job_lifecycle("k", (0.5, 0.9), exception=exception,
                                      stacktrace=stacktrace))
    error = vantro.VantroClientException if error == "client" else error

    with pytest.raises(Exception) as info:
        track(client, method, "k")

    assert type(info.value) is error
    assert info.value.args == (message,)


# ---------------------------------------------------------------------------
# Progress reports


def test_worked_mapping(client, server, clock, caplog):
    caplog.set_level(logging.INFO)
    records = [running(0.0), running(0.5), running(0.4), job_record("k", "DONE", 1.0, None, "")]
    server.add_job("k", records)
    task = Task()

    result = track(client, "_track_job_progress", "k", task=task, min=0.25, max=0.75,
                   job_key="host-key")

    assert result == records[-1]
    assert task.syncs == [
        {"key": "host-key",
         "progress": {"type": "vantro", "data": {"progress": p, "msg": MSG, "done": False}}}
        for p in [0.25, 0.5, 0.5, 0.75]]
    assert [list(s["progress"]) for s in task.syncs] == [["type", "data"]] * 4
    assert progress_lines(caplog) == ["Vantro process is 50% done...",
                                      "Vantro process is 75% done..."]
    assert {(r.name, r.levelname) for r in caplog.records} == {("root", "INFO")}


def mapped(p, lo, hi):
    return p * (hi - lo) + lo


@pytest.mark.parametrize("polls, window, reported, percents", [
    pytest.param([(0.3, "RUNNING"), (0.7, "RUNNING"), (1.0, "DONE")], {}, [0.0, 0.0, 0],
                 ["0", "0", "0"], id="default window"),
    pytest.param([(0.125, "RUNNING"), (0.375, "RUNNING"), (0.625, "DONE")], {"max": 1},
                 [0.125, 0.375, 0.625], ["12", "38", "62"], id="ties to even"),
    pytest.param([(1.0, "RUNNING"), (1.0, "DONE")], {"min": 0.2, "max": 0.6},
                 [mapped(1.0, 0.2, 0.6), 0.6], ["60", "60"], id="one while running"),
    pytest.param([(0.5, "RUNNING"), (0.8, "DONE")], {"min": 0, "max": 1}, [0.5, 0.8],
                 ["50", "80"], id="done below one after a rise"),
    pytest.param([(0.8, "RUNNING"), (0.5, "DONE")], {"min": 0, "max": 1}, [0.8, 0.8], ["80"],
                 id="done below one after a fall"),
    pytest.param([(1.0, "RUNNING"), (1.0, "done")], {"min": 0, "max": 0.5}, [0.5, 0.5],
                 ["50"], id="done in other case is no completion"),
    pytest.param([(1, "DONE")], {"min": 0.1, "max": 0.3}, [0.3], ["30"],
                 id="integer one completes"),
    pytest.param([(0.25, "RUNNING"), (0.5, "RUNNING"), (1.0, "DONE")], {"min": 0.8, "max": 0.2},
                 [mapped(0.25, 0.8, 0.2), mapped(0.5, 0.8, 0.2), 0.2], ["65", "50", "20"],
                 id="min above max"),
    pytest.param([(0.0, "CREATED"), (0.0, "RUNNING"), (1.0, "FINISHED")], {"max": 1},
                 [0, 0, 1.0], ["100"], id="no rise until the end"),
])
def test_progress_rules(client, server, clock, caplog, polls, window, reported, percents):
    caplog.set_level(logging.INFO)
    records = [job_record("k", status, p, None, "") for p, status in polls]
    server.add_job("k", records)
    task = Task()

    assert track(client, "_track_job_progress", "k", task=task, **window) == records[-1]

    got = synced_progress(task)
    assert got == reported
    assert [type(x) for x in got] == [type(x) for x in reported]
    assert progress_lines(caplog) == [f"Vantro process is {p}% done..." for p in percents]


class Falsy:
    def __bool__(self):
        return False

    def sync(self, **kwargs):
        raise AssertionError("a false task receives no report")


@pytest.mark.parametrize("task", [None, Falsy()], ids=["none", "false"])
def test_false_task_gets_no_reports(client, server, clock, caplog, task):
    caplog.set_level(logging.INFO)
    server.add_job("k", [running(0.5), job_record("k", "DONE", 1.0, None, "")])

    track(client, "_track_job_progress", "k", task=task, max=1)

    assert progress_lines(caplog) == ["Vantro process is 50% done...",
                                      "Vantro process is 100% done..."]


def test_task_truth_is_tested_at_each_poll(client, server, clock):
    class Flaky(Task):
        calls = 0

        def __bool__(self):
            self.calls += 1
            return self.calls % 2 == 1

    server.add_job("k", [running(0.1), running(0.2), running(0.3), job_record("k", "DONE", 1.0)])
    task = Flaky()
    track(client, "_track_job_progress", "k", task=task, max=1)

    assert synced_progress(task) == [0.1, 0.3]


def test_messages_and_log_calls(vantro, monkeypatch, client, server):
    """VantroProgress gets keywords in the order progress, msg, done; the
    first message exists before the first poll; dump() runs after every
    poll; logging.info gets one pre-formatted argument."""
    events = []
    monkeypatch.setattr(vantro, "time", Clock(events))

    class Message:
        def __init__(self, *args, **kwargs):
            assert not args
            events.append(("message", list(kwargs.items())))
            self.progress = kwargs["progress"]

        def dump(self):
            events.append(("dump", self.progress))
            return ("dumped", self.progress)

    class Logging:
        def info(self, *args, **kwargs):
            events.append(("info", args, kwargs))

    monkeypatch.setattr(vantro, "VantroProgress", Message)
    monkeypatch.setattr(vantro, "logging", Logging())
    server.add_job("k", [running(0.5), running(0.5), job_record("k", "DONE", 1.0, None, "")])
    task = Task()

    track(client, "_track_job_progress", "k", task=task, min=0, max=2)

    assert events == [
        ("message", [("progress", 0), ("msg", MSG), ("done", False)]),
        "sleep",
        ("info", ("Vantro process is 100% done...",), {}),
        ("message", [("progress", 1.0), ("msg", MSG), ("done", False)]),
        ("dump", 1.0),
        "sleep",
        ("dump", 1.0),
        "sleep",
        ("info", ("Vantro process is 200% done...",), {}),
        ("message", [("progress", 2), ("msg", MSG), ("done", False)]),
        ("dump", 2),
    ]
    assert [s["progress"]["data"] for s in task.syncs] == [("dumped", 1.0), ("dumped", 1.0),
                                                           ("dumped", 2)]


class Num:
    """A number that records the arithmetic done with it."""

    def __init__(self, name, value, log):
        self.name, self.value, self.log = name, value, log

    def __sub__(self, other):
        self.log.append(f"{self.name} - {other.name}")
        return Num("width", self.value - other.value, self.log)

    def __rmul__(self, other):
        self.log.append(f"{other!r} * {self.name}")
        return Num("scaled", other * self.value, self.log)

    def __add__(self, other):
        self.log.append(f"{self.name} + {other.name}")
        return Num("mapped", self.value + other.value, self.log)

    def __mul__(self, other):
        self.log.append(f"{self.name} * {other!r}")
        return self.value * other


def test_window_arithmetic_order(client, server, clock, caplog):
    caplog.set_level(logging.INFO)
    log = []
    server.add_job("k", [running(0.5), job_record("k", "DONE", 0.5, None, "")])
    task = Task()

    track(client, "_track_job_progress", "k", task=task, min=Num("min", 0.2, log),
          max=Num("max", 0.6, log))

    assert log == ["max - min", "0.5 * width", "scaled + min", "mapped * 100"]
    assert progress_lines(caplog) == ["Vantro process is 40% done..."]


# ---------------------------------------------------------------------------
# Bad input and garbage answers


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("entity", [
    None, {}, {"job": {}}, {"job": {"key": {}}}, {"job": []}, {"job": {"key": "k"}},
    {"job": {"key": {"name": 7}}}, {"job": {"key": {"name": None}}},
])
def test_bad_entity(client, server, clock, method, entity):
    expected = reference_error(lambda: "3/Jobs/" + entity["job"]["key"]["name"])

    with pytest.raises(type(expected)) as info:
        getattr(client, method)(entity)

    assert str(info.value) == str(expected)
    assert clock.sleeps == [] and server.requests == []


class Entity(dict):
    pass


def test_entity_of_a_dict_subclass_is_refused(client, server, clock):
    with pytest.raises(TypeError) as info:
        client._track_job(Entity(job_entity("k")))

    assert str(info.value) == \
        "Argument 'entity' has incorrect type (expected dict, got Entity)"
    assert server.requests == []


GARBAGE = [
    ({}, lambda a: a["jobs"]),
    ({"jobs": []}, lambda a: a["jobs"][0]),
    ({"jobs": {}}, lambda a: a["jobs"][0]),
    ({"jobs": "x"}, lambda a: a["jobs"][0]["status"]),
    ([], lambda a: a["jobs"]),
    ("text", lambda a: a["jobs"]),
    (None, lambda a: a["jobs"]),
    (17, lambda a: a["jobs"]),
    ({"jobs": [None]}, lambda a: a["jobs"][0]["status"]),
]


@pytest.mark.parametrize("answer, reference", GARBAGE + [
    ({"jobs": [{}]}, lambda a: a["jobs"][0]["status"]),
    ({"jobs": [{"status": "DONE"}]}, lambda a: a["jobs"][0]["exception"]),
    ({"jobs": [{"status": "FAILED", "exception": 5}]}, lambda a: "Response cannot be constant" in 5),
    ({"jobs": [{"status": "FAILED", "exception": ["x"]}]}, lambda a: "Job failed: " + ["x"]),
])
def test_garbage_answers_to_track_job(client, server, clock, answer, reference):
    server.on("GET", "/3/Jobs/k", json_answer(answer))
    expected = reference_error(lambda: reference(answer))

    with pytest.raises(type(expected)) as info:
        track(client, "_track_job", "k")

    assert str(info.value) == str(expected)


DONE_NO_TRACE = {"progress": 1.0, "status": "DONE", "exception": None}


@pytest.mark.parametrize("answer, reference", GARBAGE[:-1] + [
    ({"jobs": [None]}, lambda a: a["jobs"][0]["progress"]),
    ({"jobs": [{"status": "DONE"}]}, lambda a: a["jobs"][0]["progress"]),
    ({"jobs": [{"progress": 1.0}]}, lambda a: a["jobs"][0]["status"]),
    ({"jobs": [DONE_NO_TRACE]}, lambda a: a["jobs"][0]["stacktrace"]),
    ({"jobs": [{"progress": None, "status": "DONE"}]}, lambda a: None > 0.0),
    ({"jobs": [{"progress": "1", "status": "DONE"}]}, lambda a: "1" > 0.0),
    ({"jobs": [dict(DONE_NO_TRACE, exception="x", stacktrace=None)]},
     lambda a: "Response cannot be constant" in None),
    ({"jobs": [dict(DONE_NO_TRACE, exception=3, stacktrace="t")]}, lambda a: "Job failed: " + 3),
])
def test_garbage_answers_to_track_job_progress(client, server, clock, answer, reference):
    server.on("GET", "/3/Jobs/k", json_answer(answer))
    expected = reference_error(lambda: reference(answer))

    with pytest.raises(type(expected)) as info:
        track(client, "_track_job_progress", "k", task=Task())

    assert str(info.value) == str(expected)


def test_host_failures_propagate(client, server, clock):
    server.add_job("k", [running(0.5), job_record("k", "DONE", 1.0, None, "")])

    class Broken(Task):
        def sync(self, **kwargs):
            raise RuntimeError("host task gone")

    with pytest.raises(RuntimeError, match="host task gone"):
        track(client, "_track_job_progress", "k", task=Broken())
    assert clock.sleeps == [1]


DELETED = object()  # the module's name is removed: the lookup raises NameError


class Sleepless:
    """A `time` without sleep."""


class BrokenSleep:
    def sleep(self, seconds):
        raise InterruptedError("woken")


class InfoRaises:
    def info(self, line):
        raise RuntimeError("log full")


class Widthless:
    """A window bound whose difference cannot be scaled."""

    def __sub__(self, other):
        return self

    def __rmul__(self, other):
        raise ArithmeticError("cannot scale")


class Unaddable:
    """A window bound whose scaled width cannot be offset by it."""

    def __rsub__(self, other):
        return 1.0

    def __radd__(self, other):
        raise ArithmeticError("cannot offset")


class DumpRaises:
    def __init__(self, **kwargs):
        pass

    def dump(self):
        raise ValueError("cannot dump")


class SecondMessageRaises:
    made = 0

    def __init__(self, **kwargs):
        type(self).made += 1
        if type(self).made > 1:
            raise ValueError("second message")

    def dump(self):
        return {}


@pytest.mark.parametrize("name, value, window, error", [
    ("time", DELETED, {}, NameError),
    ("time", Sleepless(), {}, AttributeError),
    ("time", BrokenSleep(), {}, InterruptedError),
    ("logging", DELETED, {}, NameError),
    ("logging", object(), {}, AttributeError),
    ("logging", InfoRaises(), {}, RuntimeError),
    ("VantroProgress", DELETED, {}, NameError),
    ("VantroProgress", lambda **kwargs: 1 / 0, {}, ZeroDivisionError),
    ("VantroProgress", SecondMessageRaises, {}, ValueError),
    ("VantroProgress", DumpRaises, {}, ValueError),
    (None, None, {"max": "1"}, TypeError),
    (None, None, {"max": Widthless()}, ArithmeticError),
    (None, None, {"min": Unaddable()}, ArithmeticError),
], ids=["no-time", "no-sleep", "sleep-raises", "no-logging", "no-info", "info-raises",
        "no-progress-type", "first-message", "later-message", "dump", "window-text", "scaling",
        "offset"])
def test_failing_step_ends_the_tracking_with_its_error(vantro, monkeypatch, client, server, clock,
                                                       name, value, window, error):
    """Every step of a poll (the sleep, the progress line, a new message, its
    dump, the window arithmetic) may fail: its error ends the tracking."""
    SecondMessageRaises.made = 0
    if value is DELETED:
        monkeypatch.delattr(vantro, name)
    elif name is not None:
        monkeypatch.setattr(vantro, name, value)
    server.add_job("k", [running(0.5), job_record("k", "DONE", 1.0, None, "")])

    with pytest.raises(error):
        track(client, "_track_job_progress", "k", task=Task(), **window)


def test_task_without_sync_raises_attribute_error(client, server, clock):
    server.add_job("k", [running(0.5), job_record("k", "DONE", 1.0, None, "")])
    with pytest.raises(AttributeError):
        track(client, "_track_job_progress", "k", task=object())


class Incomparable:
    """A status that refuses to be compared."""

    def __eq__(self, other):
        raise LookupError("no comparing")

    __hash__ = object.__hash__


@pytest.mark.parametrize("progress", [1.0, 0.5], ids=["complete", "partial"])
@pytest.mark.parametrize("method", METHODS)
def test_status_that_cannot_be_compared_propagates(vantro, client, clock, method, monkeypatch,
                                                   progress):
    """Compared for completion (progress 1.0) or only for the end of the
    wait (any other progress): either comparison's error comes out."""
    record = {"status": Incomparable(), "progress": progress, "exception": None,
              "stacktrace": ""}
    monkeypatch.setattr(type(client), "_get", lambda self, url, data: {"jobs": [record]})

    with pytest.raises(LookupError):
        track(client, method, "k")


def test_references_stay_balanced(vantro, monkeypatch):
    """Repeated calls, returning and raising, leave every count as it was."""
    monkeypatch.setattr(vantro, "time", Clock())
    done = {"status": "DONE", "progress": 1.0, "exception": None, "stacktrace": ""}
    failed = {"status": "FAILED", "progress": 0.5, "exception": "e", "stacktrace": "t"}
    answers = {"ok": {"jobs": [done]}, "bad": {"jobs": [failed]}}
    client = vantro.VantroClient("http://unused")
    client._get = lambda uri, data: answers[uri[len("3/Jobs/"):]]
    entities = {k: job_entity(k) for k in answers}
    task, key, lo, hi = Task(), "key", 0.1, 0.9

    def run():
        for method in METHODS:
            for k in answers:
                try:
                    getattr(client, method)(entities[k], *(() if method == "_track_job" else
                                                          (task, lo, hi, key)))
                except vantro.VantroClientException:
                    pass
        task.syncs.clear()

    watched = [done, failed, answers["ok"], entities["ok"], task, key, lo, hi]
    run()
    before = refcounts(watched)
    for _ in range(200):
        run()
    assert settled_refcounts(watched, before) == before


@IN_SUBPROCESS
@in_a_child
def test_hostile_status_cannot_crash():
    """A status whose comparison empties the record and the answer while the
    method still uses them."""
    proc = run_isolated("""
        import corvanecore.vantro as vantro

        class Clock:
            def sleep(self, s):
                pass

        vantro.time = Clock()
        answer = {}

        class Status:
            def __eq__(self, other):
                record.clear()
                answer.clear()
                return False

        record = {"status": Status(), "progress": 0.5, "exception": None, "stacktrace": ""}
        answer["jobs"] = [record]
        client = vantro.VantroClient("http://unused")
        client._get = lambda uri, data: answer
        for method in ("_track_job", "_track_job_progress"):
            record.update(status=Status(), progress=0.5, exception=None, stacktrace="")
            answer["jobs"] = [record]
            try:
                getattr(client, method)({"job": {"key": {"name": "k"}}})
            except KeyError as e:
                print(method, "KeyError", e)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["_track_job KeyError 'exception'",
                                        "_track_job_progress KeyError 'exception'"]
