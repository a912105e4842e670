"""Loading: the order of the steps and what a failing step leaves behind.
Each case loads the module in a fresh interpreter against host modules
written for it."""

import importlib.util
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from leak_hunt import in_a_child

EXT_ROOT = os.path.dirname(os.path.dirname(importlib.util.find_spec("corvanecore.vantro").origin))
STANDINS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "standins")

# Every test here loads the module afresh in a child interpreter, whose
# counts the leak hunt cannot see.  Every case starts interpreters of its
# own; those that rename or remove the installed files share one copy of
# them per test, and a case that found no copy would import and change the
# environment's own installation.
pytestmark = [
    in_a_child,
    pytest.mark.thread_unsafe(reason="starts subprocesses, and some change the files of one installation"),
]

GOOD_SYSTEMUTILS = """
class _C:
    hdfs_app_jvm_args = ""
    hdfs_app_classpath = ""
config = _C()
class InvalidDataError(Exception):
    pass
"""
GOOD_MESSAGES = """
class VantroProgress:
    def __init__(self, progress, msg, done):
        pass
    def dump(self):
        return {}
"""


def load_with(tmp_path, code, systemutils=GOOD_SYSTEMUTILS, messages=GOOD_MESSAGES, extra=None):
    host = tmp_path / "host" / "corvanecore"
    host.mkdir(parents=True)
    for name, text in (("systemutils", systemutils), ("messages", messages)):
        if text is not None:  # None: the host lacks that module
            (host / (name + ".py")).write_text(textwrap.dedent(text))
    for name, text in (extra or {}).items():
        (tmp_path / "host" / name).write_text(textwrap.dedent(text))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path / "host"), EXT_ROOT])
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=60, cwd=str(tmp_path))


FAILING_IMPORT = """
import sys, traceback
try:
    import corvanecore.vantro
except BaseException as e:
    print(type(e).__name__ + ": " + str(e))
    print("init corvanecore.vantro" in "".join(traceback.format_tb(e.__traceback__)))
    print("corvanecore.vantro" in sys.modules)
else:
    print("loaded")
"""


@pytest.mark.parametrize("systemutils, messages, expected", [
    ("class InvalidDataError(Exception): pass", GOOD_MESSAGES,
     "ImportError: cannot import name config"),
    ("config = object()", GOOD_MESSAGES, "ImportError: cannot import name InvalidDataError"),
    (GOOD_SYSTEMUTILS, "", "ImportError: cannot import name VantroProgress"),
    (GOOD_SYSTEMUTILS, "raise RuntimeError('host broken')", "RuntimeError: host broken"),
    (None, GOOD_MESSAGES, "ModuleNotFoundError: No module named 'corvanecore.systemutils'"),
    (GOOD_SYSTEMUTILS, None, "ModuleNotFoundError: No module named 'corvanecore.messages'"),
])
def test_failing_host_import_ends_the_load(tmp_path, systemutils, messages, expected):
    out = load_with(tmp_path, FAILING_IMPORT, systemutils, messages)
    assert out.stdout.splitlines() == [expected, "True", "False"], out.stderr


HOST_PACKAGE_WITH_SUBMODULE = {
    # `config` is a submodule that only a from-import loads.
    "systemutils/__init__.py": "class InvalidDataError(Exception):\n    pass\n",
    "systemutils/config.py": "hdfs_app_jvm_args = ''\nhdfs_app_classpath = ''\n",
}
HOST_MODULE_GETATTR = {
    "systemutils.py": """
        class InvalidDataError(Exception):
            pass
        def __getattr__(name):
            if name == "config":
                return "made by __getattr__"
            raise AttributeError(name)
    """,
}
HOST_MODULE_REPLACED = {
    # A module that puts another object in its place in sys.modules.
    "systemutils.py": """
        import sys, types
        class InvalidDataError(Exception):
            pass
        stand = types.SimpleNamespace(config="from the replacement",
                                      InvalidDataError=InvalidDataError)
        sys.modules[__name__] = stand
    """,
}


@pytest.mark.parametrize("files, expected", [
    (HOST_PACKAGE_WITH_SUBMODULE, "module corvanecore.systemutils.config"),
    pytest.param(HOST_MODULE_GETATTR, "str made by __getattr__",
                 marks=pytest.mark.skipif(sys.version_info < (3, 7),
                                          reason="module __getattr__ came in Python 3.7")),
    (HOST_MODULE_REPLACED, "str from the replacement"),
])
def test_host_names_are_imported_as_a_from_import_would(tmp_path, files, expected):
    """`from corvanecore.systemutils import config` as the plain statement
    does it: a package's submodule, a module's __getattr__, and whatever the
    module left in sys.modules."""
    host = tmp_path / "host" / "corvanecore"
    for name, text in files.items():
        (host / name).parent.mkdir(parents=True, exist_ok=True)
        (host / name).write_text(textwrap.dedent(text))
    (host / "messages.py").write_text(textwrap.dedent(GOOD_MESSAGES))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path / "host"), EXT_ROOT])
    code = ("import corvanecore.vantro as v\n"
            "c = v.config\n"
            "print(type(c).__name__, getattr(c, '__name__', c))\n")
    out = subprocess.run([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, universal_newlines=True, timeout=60,
                         cwd=str(tmp_path))
    assert out.stdout.strip() == expected, out.stderr


def test_requests_without_response(tmp_path):
    code = "import requests\ndel requests.Response\n" + FAILING_IMPORT
    out = load_with(tmp_path, code)
    assert out.stdout.splitlines()[0].startswith("AttributeError"), out.stderr
    assert "Response" in out.stdout.splitlines()[0]


def test_missing_builtin_name(tmp_path):
    code = """
    import builtins, sys
    saved = builtins.staticmethod
    del builtins.staticmethod
    try:
        import corvanecore.vantro
    except NameError as e:
        builtins.staticmethod = saved
        print("NameError: " + str(e))
        print("corvanecore.vantro" in sys.modules)
    """
    out = load_with(tmp_path, code)
    assert out.stdout.splitlines()[1] == "False"
    assert out.stdout.splitlines()[0] == "NameError: name 'staticmethod' is not defined", out.stderr


def test_no_class_is_created_after_a_failed_import(tmp_path):
    # The host module records the partly filled module it receives while the
    # load is still running, then fails the load.  (The host imports it with
    # `from ... import`, which finds a module still loading on every
    # interpreter; 3.6 reads `import a.b as c` from the package's attribute,
    # which is set only once the load is complete, for any module.)
    messages = """
    from corvanecore import vantro as partial
    import builtins
    builtins.PARTIAL = partial
    raise ImportError("stop here")
    """
    code = """
    import builtins
    try:
        import corvanecore.vantro
    except ImportError as e:
        print(e)
    p = builtins.PARTIAL
    print([k for k in vars(p) if not k.startswith("__")])
    """
    out = load_with(tmp_path, code, messages=messages)
    lines = out.stdout.splitlines()
    assert lines[0] == "stop here", out.stderr
    assert lines[1] == str(["Dict", "requests", "time", "logging", "os", "json", "random", "config"])


def test_module_entered_before_its_imports(tmp_path):
    # A module imported during the load that imports the module back gets
    # the partly filled module, and the load then completes.
    messages = GOOD_MESSAGES + textwrap.dedent("""
    from corvanecore import vantro as partial
    SEEN = sorted(k for k in vars(partial) if not k.startswith("__"))
    """)
    code = """
    import corvanecore.vantro as v
    from corvanecore import messages
    print(messages.SEEN)
    print(hasattr(v, "VantroClient"))
    """
    out = load_with(tmp_path, code, messages=messages)
    assert out.stdout.splitlines() == [
        str(sorted(["Dict", "requests", "time", "logging", "os", "json", "random", "config"])),
        "True"], out.stderr


def test_globals_fall_back_to_builtins(tmp_path):
    # A name missing from the module's namespace is looked up among the
    # built-in names before NameError.
    code = """
    import builtins, corvanecore.vantro as v
    class Fake:
        @staticmethod
        def dumps(x):
            return "from builtins"
    del v.json
    builtins.json = Fake
    class R:
        status_code = 200
        def json(self):
            return 1
    v.requests = type("Q", (), {"get": staticmethod(lambda *a, **k: R()),
                                "codes": type("C", (), {"ok": 200})})
    print(v.VantroClient("http://h")._get_empty("x"))
    """
    out = load_with(tmp_path, code)
    assert out.stdout.strip() == "from builtins", out.stderr


# What every function of the module shows, in a fixed order: the same
# account must come out whatever a fresh module is first asked.
ACCOUNT = """
import inspect
import corvanecore.vantro as v
def account():
    fs = [v.list_to_str, v.prepare_data_payload, v.prepare_data_payload_proxy]
    for cls in (v.VantroClient, v.ProxyClient):
        fs += [getattr(cls, n) for n in sorted(vars(cls)) if not n.startswith("__")]
    for f in fs:
        print(f.__qualname__, inspect.signature(f), f.__defaults__,
              sorted((k, repr(a)) for k, a in f.__annotations__.items()))
    print(v.list_to_str([1, "a", 2.5]), v.prepare_data_payload({"k": [1, None]}))
"""

FIRST_USES = {
    "nothing": "pass",
    "a call": "v.list_to_str([1])",
    "a refused call": "try: v.VantroClient._get(None, 1)\nexcept TypeError: pass",
    "a call with keywords": "try: v.prepare_data_payload(data=5)\nexcept TypeError: pass",
    "the signature": "inspect.signature(v.VantroClient.__init__)",
    "the defaults": "v.VantroClient._get.__defaults__",
    "the annotations": "v.ProxyClient._handle.__annotations__",
    "the repr": "repr(v.ProxyClient._handle)",
    "the name": "v.VantroClient._get.__name__",
    "pickling": "import pickle; pickle.loads(pickle.dumps(v.list_to_str))",
}


@pytest.fixture(scope="module")
def reference_account(tmp_path_factory):
    out = load_with(tmp_path_factory.mktemp("ref"), ACCOUNT + "account()")
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.mark.parametrize("first", sorted(FIRST_USES))
def test_first_use_of_a_fresh_module(tmp_path, reference_account, first):
    out = load_with(tmp_path, ACCOUNT + FIRST_USES[first] + "\naccount()")
    assert out.returncode == 0, out.stderr
    assert out.stdout == reference_account


def test_annotations_keep_the_response_type_of_load_time(tmp_path):
    # As a def statement does: the annotation is the object that
    # requests.Response named when the module loaded, even when it is first
    # read after requests.Response has changed.
    code = """
    import requests
    import corvanecore.vantro as v
    loaded = requests.Response
    requests.Response = object()
    print(v.VantroClient._handle.__annotations__["r"] is loaded,
          v.ProxyClient._handle.__annotations__["r"] is loaded)
    """
    out = load_with(tmp_path, code)
    assert out.stdout.split() == ["True", "True"], out.stderr


# The module is one library: once imported, its code is mapped and needs
# no file of the installation again, however the files change afterwards.

CALL_EVERY_FUNCTION = """
import requests
r = requests.Response()
r.status_code, r._content = 200, b'{"ok": 1}'
client = v.VantroClient("http://127.0.0.1:9")
proxy = v.ProxyClient("http://127.0.0.1:9")
print(v.list_to_str([1, [2.5, "a"]]),
      v.prepare_data_payload({"a": [1, [2]], "b": None}),
      v.prepare_data_payload_proxy({"a": [1], "params": "p"}),
      client._handle(r), proxy._handle(r), client.address,
      v.ProxyClient.make_command_args("java", "-Xmx1g", "cp", "Main"),
      v.ProxyClient.make_command_args_hdfs("cp", "Main", "a", "b"),
      v.list_to_str.__signature__, sep="|")
"""


@pytest.fixture
def private_install(tmp_path):
    """A copy of the installed extension in a directory of its own, which a
    test may rename, remove or close after the import."""
    package = tmp_path / "site" / "corvanecore"
    package.mkdir(parents=True)
    origin = importlib.util.find_spec("corvanecore.vantro").origin
    shutil.copy(origin, str(package / os.path.basename(origin)))
    return package


def run_with_install(tmp_path, package, code):
    host = tmp_path / "host"
    host.mkdir()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([STANDINS, str(package.parent)])
    env["PRIVATE_COPY"] = str(package)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=60, cwd=str(host))


def reference_calls(tmp_path, package):
    out = run_with_install(tmp_path / "reference", package, "import corvanecore.vantro as v\n"
                           + CALL_EVERY_FUNCTION)
    assert out.returncode == 0 and out.stdout.count("|") == 8, out.stderr
    return out.stdout


@pytest.mark.parametrize("change", [
    "os.rename(so, so + '.old')",
    "os.remove(so)",
    "shutil.rmtree(package)",
    "os.rename(package, package + '-old'); os.mkdir(package)",
])
def test_every_function_works_after_the_installed_files_change(tmp_path, private_install, change):
    (tmp_path / "reference").mkdir()
    expected = reference_calls(tmp_path, private_install)
    code = """
    import os, shutil, sys
    import corvanecore.vantro as v
    so, package = v.__file__, os.path.dirname(v.__file__)
    if os.path.realpath(package) != os.path.realpath(os.environ["PRIVATE_COPY"]):
        sys.exit("loaded from %%s, not the private copy: nothing changed" %% package)
    %s
    """ % change
    out = run_with_install(tmp_path, private_install, textwrap.dedent(code) + CALL_EVERY_FUNCTION)
    assert out.returncode == 0, out.stderr
    assert out.stdout == expected


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                    reason="dropping rights needs a process that runs as root")
def test_every_function_works_after_the_process_drops_its_rights(tmp_path, private_install):
    (tmp_path / "reference").mkdir()
    expected = reference_calls(tmp_path, private_install)
    # Whatever else the calls need comes from the standard library, which a
    # host reads before it drops its rights (here it may sit in root's home).
    code = """
    import inspect, os, requests
    import corvanecore.vantro as v
    package = os.path.dirname(v.__file__)
    os.chmod(package, 0o700)
    os.setgid(65534)
    os.setuid(65534)
    try:
        os.listdir(package)
    except PermissionError:
        print("closed")
    """
    out = run_with_install(tmp_path, private_install, textwrap.dedent(code) + CALL_EVERY_FUNCTION)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "closed\n" + expected


def test_first_calls_from_many_threads_at_once(tmp_path):
    code = """
    import threading
    import corvanecore.vantro as v
    start = threading.Barrier(8)
    results = []
    def work(i):
        start.wait()
        results.append(v.list_to_str([i, [i, 2.5]]))
    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(sorted(results) == sorted("[%d,[%d,2.5]]" % (i, i) for i in range(8)))
    """
    out = load_with(tmp_path, code)
    assert out.stdout.split() == ["True"], out.stderr


def test_builtins_replaced_by_something_else_fails_the_import(tmp_path):
    code = """
    import sys, types, builtins
    sys.modules["builtins"] = types.SimpleNamespace(**vars(builtins))
    try:
        import corvanecore.vantro
    except ImportError as e:
        print(e)
    """
    out = load_with(tmp_path, code)
    assert out.stdout.splitlines() == ["sys.modules['builtins'] is not a module"], out.stderr
