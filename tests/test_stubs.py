"""The typing stubs match the module, and type checkers find them where the
module is installed: in the stub-only partial package `corvanecore-stubs`
beside it, with nothing on MYPYPATH."""

import ast
import inspect
import os
import subprocess
import sys

import pytest

from conftest import ROOT, STANDINS
from leak_hunt import in_a_child

STUB = os.path.join(ROOT, "corvanecore", "vantro.pyi")

needs_mypy = pytest.mark.skipif(
    sys.version_info < (3, 8),
    reason="mypy 1.x runs on Python 3.8 or later; this is Python %d.%d" % sys.version_info[:2])


def stub_tree():
    with open(STUB) as f:
        return ast.parse(f.read())


def stub_only(cls):
    """A class that only the stub defines (a protocol of what the module
    needs of the host), named with a leading underscore."""
    return cls.name.startswith("_")


def stub_functions():
    """The stub's functions and methods, by qualified name, without those of
    stub-only classes."""
    found = {}
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = node
        elif isinstance(node, ast.ClassDef) and not stub_only(node):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found["%s.%s" % (node.name, item.name)] = item
    return found


def runtime_functions(vantro):
    out = {}
    for name in ("prepare_data_payload", "list_to_str", "prepare_data_payload_proxy"):
        out[name] = getattr(vantro, name)
    for cls in (vantro.VantroClient, vantro.ProxyClient):
        for name, value in vars(cls).items():
            if isinstance(value, staticmethod):
                value = value.__func__
            if callable(value):
                out["%s.%s" % (cls.__name__, name)] = value
    return out


def stub_parameter(name):
    """(name, kind) of a stub parameter: a double-underscore name is
    positional-only."""
    if name.startswith("__") and not name.endswith("__"):
        return name[2:], "posonly"
    return name, "any"


def test_stub_covers_every_function_with_the_same_parameters(vantro):
    stubs = stub_functions()
    runtime = runtime_functions(vantro)
    assert set(stubs) == set(runtime)
    kind = {inspect.Parameter.POSITIONAL_ONLY: "posonly",
            inspect.Parameter.POSITIONAL_OR_KEYWORD: "any"}
    for name, node in stubs.items():
        stub_params = [stub_parameter(p.arg) for p in node.args.args]
        params = inspect.signature(runtime[name]).parameters.values()
        assert stub_params == [(p.name, kind[p.kind]) for p in params], name
        n_defaults = sum(p.default is not inspect.Parameter.empty for p in params)
        assert len(node.args.defaults) == n_defaults, name


def test_every_class_and_function_of_the_stub_has_a_docstring(vantro):
    """Classes (the module's and the stub's own protocol), their methods and
    the module functions say what they do; the module's classes are all
    there."""
    documented, undocumented = set(), []
    for node in stub_tree().body:
        if not isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            continue
        members = [node] + [m for m in getattr(node, "body", [])
                            if isinstance(node, ast.ClassDef) and isinstance(m, ast.FunctionDef)]
        for m in members:
            name = m.name if m is node else "%s.%s" % (node.name, m.name)
            doc = ast.get_docstring(m)
            (documented.add(name) if doc and doc.strip() else undocumented.append(name))
    assert undocumented == []
    classes = {"VantroClientException", "VantroClient", "ProxyClient"}
    assert classes <= documented
    assert set(runtime_functions(vantro)) <= documented


def test_the_task_protocol_names_what_the_module_calls(vantro):
    """The protocol of _track_job_progress's task has the one method the
    module calls, with the keywords it passes."""
    (protocol,) = [n for n in stub_tree().body if isinstance(n, ast.ClassDef) and stub_only(n)]
    (sync,) = [m for m in protocol.body if isinstance(m, ast.FunctionDef)]
    assert sync.name == "sync"
    assert [a.arg for a in sync.args.args] == ["self"]
    assert [a.arg for a in sync.args.kwonlyargs] == ["key", "progress"]
    (method,) = [m for n in stub_tree().body if isinstance(n, ast.ClassDef) and n.name == "VantroClient"
                 for m in n.body if isinstance(m, ast.FunctionDef) and m.name == "_track_job_progress"]
    task = [a for a in method.args.args if a.arg == "task"][0]
    assert protocol.name in ast.dump(task.annotation)


@pytest.fixture(scope="module")
def stub_package(vantro):
    """The directory where the stub package of the module under test lies:
    beside the directory that holds the module, as the wheel installs it
    (and as a development build lays it out)."""
    site = os.path.dirname(os.path.dirname(os.path.abspath(vantro.__file__)))
    return os.path.join(site, "corvanecore-stubs")


def test_stub_package_is_partial_and_beside_the_module(vantro, stub_package):
    with open(os.path.join(stub_package, "py.typed")) as f:
        assert f.read() == "partial\n"
    with open(os.path.join(stub_package, "vantro.pyi")) as f, open(STUB) as source:
        assert f.read() == source.read()
    # The host owns `corvanecore`: neither a marker in its directory nor a
    # package stub that would stand in for the whole of it.
    assert not os.path.exists(os.path.join(os.path.dirname(vantro.__file__), "py.typed"))
    assert sorted(os.listdir(stub_package)) == ["py.typed", "vantro.pyi"]


def run_tool(args, cwd, vantro):
    """Runs a mypy tool in a fresh interpreter: the host stand-ins on the
    path as a host has its own package, nothing on MYPYPATH."""
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    # Absolute: the tool runs in another directory.
    path = [STANDINS] + [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    # An editable install loads the module through an import hook from its
    # build directory, where type checkers do not look: name that directory.
    # An installed wheel or a development build on PYTHONPATH needs nothing.
    site = os.path.dirname(os.path.dirname(os.path.abspath(vantro.__file__)))
    if site not in [os.path.abspath(p) for p in sys.path]:
        path.append(site)
    env["PYTHONPATH"] = os.pathsep.join(path)
    proc = subprocess.Popen([sys.executable, "-m"] + args, cwd=cwd, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True)
    out = proc.communicate(timeout=600)[0]
    return proc.returncode, out


# Uses of the module, each line either right (mypy --strict is clean on it)
# or marked `# wrong` (mypy must report that line).
USAGE = """\
from typing import Any, Dict, List, Optional
from corvanecore import vantro
c = vantro.VantroClient()
d = vantro.VantroClient("http://127.0.0.1:1")
text: str = c._get_empty("3/Ping")
answer: Any = c._get("3/Frames", {"row_count": 10})
c._post_form("3/Parse", None)
s: str = vantro.list_to_str([1, [2, 3], "a"])
payload: Dict[Any, Any] = vantro.prepare_data_payload({"a": 1})
proxy_payload: Dict[Any, Any] = vantro.prepare_data_payload_proxy({"params": {}})
cmd: List[Optional[str]] = vantro.ProxyClient.make_command_args(None, None, "a.jar", "Main")
p = vantro.ProxyClient("http://127.0.0.1:2")
p._post_proxy("{}")
class Task:
    def sync(self, key: Optional[str], progress: Dict[str, Any]) -> None: ...
record: Any = c._track_job_progress({"job": {}}, Task(), 0.25, 0.75, job_key="k")
c._track_job_progress({"job": {}}, None, 0, 1)
c._track_job_progress({"job": {}}, object(), 0.25, 0.75)  # wrong
c._track_job_progress({"job": {}}, None, "0.25")  # wrong
c._track_job_progress({"job": {}}, job_key=7)  # wrong
n: int = vantro.list_to_str([1])  # wrong
vantro.prepare_data_payload(data=5)  # wrong
vantro.prepare_data_payload(5)  # wrong
vantro.list_to_str((1, 2))  # wrong
vantro.list_to_str(None)  # wrong
c._get(None, None)  # wrong
c._get("x", [("a", 1)])  # wrong
c._track_job(None)  # wrong
vantro.ProxyClient.make_command_args(1, None, "a.jar")  # wrong
vantro.ProxyClient()  # wrong
c.no_such_method()  # wrong
size: int = vantro.prepare_data_payload({})  # wrong
"""


@in_a_child
@needs_mypy
def test_mypy_strict_flags_wrong_uses_and_only_those(tmp_path, vantro):
    (tmp_path / "usage.py").write_text(USAGE)
    rc, out = run_tool(["mypy", "--strict", "--no-incremental", "--cache-dir",
                        str(tmp_path / "cache"), "usage.py"], str(tmp_path), vantro)
    wrong = {i for i, line in enumerate(USAGE.splitlines(), 1) if line.endswith("# wrong")}
    flagged = {int(line.split(":")[1]) for line in out.splitlines()
               if line.startswith("usage.py:") and ": error:" in line}
    assert flagged == wrong, out
    assert rc == 1, out


@in_a_child
@needs_mypy
def test_stubtest_finds_the_stub_and_agrees_with_the_module(tmp_path, vantro):
    rc, out = run_tool(["mypy.stubtest", "corvanecore.vantro"], str(tmp_path), vantro)
    assert rc == 0 and "Success" in out, out
