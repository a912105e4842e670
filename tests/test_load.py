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

EXT_ROOT = os.path.dirname(os.path.dirname(importlib.util.find_spec("corvanecore.vantro").origin))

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
    (host / "systemutils.py").write_text(textwrap.dedent(systemutils))
    (host / "messages.py").write_text(textwrap.dedent(messages))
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


# What every function of the module shows, in a fixed order.  The names,
# parameters and annotations are made at first need rather than at load, so
# the same account must come out whatever a fresh module is first asked.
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


# The module loads its function bodies (corvanecore._vantro_core) at the
# first call of any of its functions, not when it is imported.

def test_import_leaves_the_core_unloaded_until_the_first_call(tmp_path):
    code = """
    import sys
    import corvanecore.vantro as v
    core = "corvanecore._vantro_core"
    print(core in sys.modules)
    v.VantroClient._get.__signature__, v.list_to_str.__defaults__
    print(core in sys.modules)
    print(v.list_to_str([1, 2]))
    print(core in sys.modules)
    """
    out = load_with(tmp_path, code)
    assert out.stdout.split() == ["False", "False", "[1,2]", "True"], out.stderr


@pytest.mark.parametrize("setup, error", [
    # The core cannot be imported: the error of that import.
    ("""
    class Block:
        def find_spec(self, name, path=None, target=None):
            if name == "corvanecore._vantro_core":
                raise ImportError("core blocked")
    sys.meta_path.insert(0, Block())
    """, "ImportError: core blocked"),
    # Something else under the core's name: no capsule, or the wrong one.
    ("""
    fake = types.ModuleType("corvanecore._vantro_core")
    sys.modules[fake.__name__] = fake
    """, "AttributeError"),
    ("""
    fake = types.ModuleType("corvanecore._vantro_core")
    fake._api = 5
    sys.modules[fake.__name__] = fake
    """, "ValueError"),
])
def test_a_core_that_cannot_load_fails_each_call_and_nothing_else(tmp_path, setup, error):
    code = "import sys, types\n" + textwrap.dedent(setup) + """
import corvanecore.vantro as v
for call in (lambda: v.list_to_str([1]), lambda: v.VantroClient("http://h")._get("u", {})):
    try:
        call()
    except Exception as e:
        print(type(e).__name__ + ": " + str(e))
print(v.list_to_str.__qualname__, v.VantroClient._get.__defaults__)
try:
    v.list_to_str(5)
except TypeError as e:
    print("TypeError")
"""
    out = load_with(tmp_path, code)
    lines = out.stdout.splitlines()
    assert out.returncode == 0, out.stderr
    assert len(lines) == 4 and all(line.startswith(error) for line in lines[:2]), out.stdout
    # The arguments are checked before the core is needed.
    assert lines[2:] == ["list_to_str None", "TypeError"]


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


def test_the_core_imported_first_by_someone_else(tmp_path):
    code = """
    import corvanecore._vantro_core
    import corvanecore.vantro as v
    print(v.prepare_data_payload({"a": [1, [2]]}))
    """
    out = load_with(tmp_path, code)
    assert out.stdout.splitlines() == ["{'a': '[1,[2]]'}"], out.stderr


def test_a_core_from_another_directory_is_refused(tmp_path):
    # Another build's core earlier on the import path than the module's own.
    other = tmp_path / "other" / "corvanecore"
    other.mkdir(parents=True)
    core = importlib.util.find_spec("corvanecore._vantro_core").origin
    shutil.copy(core, str(other / os.path.basename(core)))
    code = """
    import sys
    sys.path.insert(1, %r)
    import corvanecore.vantro as v
    for _ in range(2):
        try:
            v.list_to_str([1])
        except ImportError as e:
            print(e)
    """ % str(tmp_path / "other")
    out = load_with(tmp_path, code)
    assert out.stdout.splitlines() == [
        "corvanecore._vantro_core does not match corvanecore.vantro"] * 2, out.stderr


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
