"""ProxyClient's Java command-line builders: make_command_args ("-cp" form)
and make_command_args_hdfs ("-jar" form)."""

import types

import pytest

from conftest import refcounts, settled_refcounts

L = "/opt/jdk/bin/java"
OPTS = "-Xmx2g -Dlog.level=warn"  # two options, one element
CP = "/opt/extra:/opt/more libs"
JAR = "helper.jar"
MAIN = "corvane.Main"
P = "--port 0"


@pytest.fixture(autouse=True)
def java_home(monkeypatch):
    monkeypatch.setenv("JAVA_HOME", "/opt/jdk")


# (jvm_args, class_path, param) -> expected list, for every row of the
# builders' tables; "" counts as not given, like None.
CP_ROWS = [
    ((OPTS, CP, P), [L, OPTS, "-cp", CP + ":" + JAR, MAIN, P]),
    ((OPTS, CP, None), [L, OPTS, "-cp", CP + ":" + JAR, MAIN]),
    ((OPTS, None, P), [L, OPTS, "-cp", JAR, MAIN, P]),
    ((OPTS, None, None), [L, OPTS, "-cp", JAR, MAIN]),
    ((None, CP, P), [L, "-cp", CP + ":" + JAR, MAIN, P]),
    ((None, CP, None), [L, "-cp", CP + ":" + JAR, MAIN]),
    ((None, None, P), [L, "-cp", JAR, MAIN, P]),
    ((None, None, None), [L, "-cp", JAR, MAIN]),
    (("", "", ""), [L, "-cp", JAR, MAIN]),
    ((OPTS, "", ""), [L, OPTS, "-cp", JAR, MAIN]),
    (("", CP, P), [L, "-cp", CP + ":" + JAR, MAIN, P]),
]

JAR_ROWS = [
    ((OPTS, CP, P), [L, OPTS, "-jar", CP + ":" + JAR, P]),
    ((OPTS, CP, None), [L, OPTS, "-jar", CP + ":" + JAR]),
    ((OPTS, None, P), [L, OPTS, "-jar", JAR, P]),
    ((OPTS, None, None), [L, OPTS, "-jar", JAR]),
    ((None, CP, P), [L, "-jar", CP + ":" + JAR, P]),
    ((None, CP, None), [L, "-jar", CP + ":" + JAR]),
    ((None, None, P), [L, "-jar", JAR, P]),
    ((None, None, None), [L, "-jar", JAR]),
    (("", "", ""), [L, "-jar", JAR]),
    (("", CP, ""), [L, "-jar", CP + ":" + JAR]),
]


@pytest.mark.parametrize("given,expected", CP_ROWS)
def test_make_command_args_rows(vantro, given, expected):
    jvm_args, class_path, param = given
    assert vantro.ProxyClient.make_command_args(jvm_args, class_path, JAR, MAIN, param) == expected


@pytest.mark.parametrize("given,expected", JAR_ROWS)
def test_make_command_args_hdfs_rows(vantro, given, expected):
    jvm_args, class_path, param = given
    assert vantro.ProxyClient.make_command_args_hdfs(jvm_args, class_path, JAR, param) == expected


def test_keywords_and_defaults(vantro):
    P_ = vantro.ProxyClient
    assert P_.make_command_args(jar_name=JAR, class_path=None, jvm_args=None) == [L, "-cp", JAR, None]
    assert P_.make_command_args(None, None, JAR, param=P) == [L, "-cp", JAR, None, P]
    assert P_.make_command_args_hdfs(param=P, jar_name=JAR, class_path=CP, jvm_args=OPTS) == [
        L, OPTS, "-jar", CP + ":" + JAR, P]


@pytest.mark.parametrize("setting,first", [
    ("/opt/jdk", "/opt/jdk/bin/java"),
    ("/usr/lib/jvm/java 17", "/usr/lib/jvm/java 17/bin/java"),
    ("", "/bin/java"),
    (None, "$JAVA_HOME/bin/java"),
])
def test_launcher_path_follows_java_home(vantro, monkeypatch, setting, first):
    if setting is None:
        monkeypatch.delenv("JAVA_HOME")
    else:
        monkeypatch.setenv("JAVA_HOME", setting)
    assert vantro.ProxyClient.make_command_args(None, None, JAR, MAIN)[0] == first
    assert vantro.ProxyClient.make_command_args_hdfs(None, None, JAR)[0] == first


def test_java_home_is_read_at_each_call(vantro, monkeypatch):
    build = vantro.ProxyClient.make_command_args_hdfs
    assert build(None, None, JAR)[0] == L
    monkeypatch.setenv("JAVA_HOME", "/srv/java")
    assert build(None, None, JAR)[0] == "/srv/java/bin/java"


def test_os_is_looked_up_at_each_call(vantro, monkeypatch):
    seen = []

    def expandvars(text):
        seen.append(text)
        return "launcher"

    fake_os = types.SimpleNamespace(path=types.SimpleNamespace(expandvars=expandvars))
    monkeypatch.setattr(vantro, "os", fake_os)
    assert vantro.ProxyClient.make_command_args(None, None, JAR, MAIN) == ["launcher", "-cp", JAR, MAIN]
    assert vantro.ProxyClient.make_command_args_hdfs(None, None, JAR) == ["launcher", "-jar", JAR]
    assert seen == ["$JAVA_HOME/bin/java"] * 2


def test_os_without_path_raises_attribute_error(vantro, monkeypatch):
    monkeypatch.setattr(vantro, "os", types.SimpleNamespace())
    for build in (lambda: vantro.ProxyClient.make_command_args(None, None, JAR, MAIN),
                  lambda: vantro.ProxyClient.make_command_args_hdfs(None, None, JAR)):
        with pytest.raises(AttributeError, match="path"):
            build()


def test_elements_are_the_callers_objects(vantro):
    jvm_args, class_path, jar, main, param = "-Xms1g  -Xmx1g", " a b ", "x y.jar", "M a", "'q' \"r\" $S;"
    cmd = vantro.ProxyClient.make_command_args(jvm_args, class_path, jar, main, param)
    assert cmd == [L, jvm_args, "-cp", " a b :x y.jar", main, param]
    assert cmd[1] is jvm_args and cmd[4] is main and cmd[5] is param
    cmd = vantro.ProxyClient.make_command_args_hdfs(None, None, jar)
    assert cmd[2] is jar


def test_every_call_returns_a_new_list(vantro):
    build = vantro.ProxyClient.make_command_args
    first, second = build(OPTS, CP, JAR, MAIN, P), build(OPTS, CP, JAR, MAIN, P)
    assert first == second and first is not second
    first.append("changed")
    assert build(OPTS, CP, JAR, MAIN, P) == second


def test_none_jar_name(vantro):
    P_ = vantro.ProxyClient
    assert P_.make_command_args(None, None, None, MAIN) == [L, "-cp", None, MAIN]
    assert P_.make_command_args_hdfs(None, "", None) == [L, "-jar", None]
    for call in (lambda: P_.make_command_args(None, CP, None, MAIN),
                 lambda: P_.make_command_args_hdfs(OPTS, CP, None, P)):
        with pytest.raises(TypeError) as e:
            call()
        # The interpreter's own text for str + None (3.6 words it differently).
        assert str(e.value) == concatenation_error(CP, None)


def concatenation_error(left, right):
    try:
        left + right
    except TypeError as e:
        return str(e)
    raise AssertionError("no TypeError")


def test_static_through_class_and_instance(vantro):
    client = vantro.ProxyClient("http://127.0.0.1:9")
    assert client.make_command_args is vantro.ProxyClient.make_command_args
    assert client.make_command_args(None, CP, JAR, MAIN, P) == vantro.ProxyClient.make_command_args(
        None, CP, JAR, MAIN, P)
    assert client.make_command_args_hdfs(OPTS, CP, JAR) == [L, OPTS, "-jar", CP + ":" + JAR]


class Text(str):
    pass


@pytest.mark.parametrize("call,message", [
    (lambda b: b.make_command_args({}, None, JAR, MAIN),
     "Argument 'jvm_args' has incorrect type (expected str, got dict)"),
    (lambda b: b.make_command_args(None, ["a"], JAR, MAIN),
     "Argument 'class_path' has incorrect type (expected str, got list)"),
    (lambda b: b.make_command_args(None, None, Text(JAR), MAIN),
     "Argument 'jar_name' has incorrect type (expected str, got Text)"),
    (lambda b: b.make_command_args(None, None, JAR, 3),
     "Argument 'class_name' has incorrect type (expected str, got int)"),
    (lambda b: b.make_command_args(None, None, JAR, MAIN, b"p"),
     "Argument 'param' has incorrect type (expected str, got bytes)"),
    (lambda b: b.make_command_args_hdfs(None, None, JAR, 0.5),
     "Argument 'param' has incorrect type (expected str, got float)"),
    (lambda b: b.make_command_args_hdfs(1, None, JAR),
     "Argument 'jvm_args' has incorrect type (expected str, got int)"),
    (lambda b: b.make_command_args(None, None),
     "make_command_args() takes at least 3 positional arguments (2 given)"),
    (lambda b: b.make_command_args_hdfs(None, None, JAR, P, "x"),
     "make_command_args_hdfs() takes at most 4 positional arguments (5 given)"),
    (lambda b: b.make_command_args_hdfs(None, None, JAR, class_name=MAIN),
     "make_command_args_hdfs() got an unexpected keyword argument 'class_name'"),
])
def test_argument_errors_come_before_anything_is_built(vantro, monkeypatch, call, message):
    def expandvars(text):
        raise AssertionError("launcher path computed")

    fake_path = types.SimpleNamespace(expandvars=expandvars)
    monkeypatch.setattr(vantro, "os", types.SimpleNamespace(path=fake_path))
    with pytest.raises(TypeError) as e:
        call(vantro.ProxyClient)
    assert str(e.value) == message


def test_reference_counts_stay_put(vantro):
    args = ["-Xmx1g", "/cp", "j.jar", "Main", "p"]
    before = refcounts(args)
    for _ in range(2000):
        vantro.ProxyClient.make_command_args(*args)
        vantro.ProxyClient.make_command_args_hdfs(args[0], args[1], args[2], args[4])
        try:
            vantro.ProxyClient.make_command_args(None, args[1], None, args[3])
        except TypeError:
            pass
    assert settled_refcounts(args, before) == before

