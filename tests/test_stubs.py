"""The typing stubs match the module and pass the type checker."""

import ast
import inspect
import os
import subprocess
import sys

import pytest

from conftest import ROOT

STUB = os.path.join(ROOT, "corvanecore", "vantro.pyi")


def stub_functions():
    tree = ast.parse(open(STUB).read())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found[f"{node.name}.{item.name}"] = item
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
                out[f"{cls.__name__}.{name}"] = value
    return out


def test_stub_covers_every_function_with_the_same_parameters(vantro):
    stubs = stub_functions()
    runtime = runtime_functions(vantro)
    assert set(stubs) == set(runtime)
    for name, node in stubs.items():
        a = node.args
        stub_params = [(p.arg, "posonly") for p in a.posonlyargs] + [(p.arg, "any") for p in a.args]
        n_defaults = len(a.defaults)
        params = inspect.signature(runtime[name]).parameters.values()
        kind = {inspect.Parameter.POSITIONAL_ONLY: "posonly",
                inspect.Parameter.POSITIONAL_OR_KEYWORD: "any"}
        assert stub_params == [(p.name, kind[p.kind]) for p in params], name
        assert n_defaults == sum(p.default is not inspect.Parameter.empty for p in params), name


def test_stub_passes_mypy(tmp_path):
    pytest.importorskip("mypy")
    usage = tmp_path / "usage.py"
    usage.write_text(
        "from corvanecore import vantro\n"
        "c = vantro.VantroClient()\n"
        "r: str = c._get_empty('x')\n"
        "s: str = vantro.list_to_str([1, 2])\n"
        "cmd = vantro.ProxyClient.make_command_args(None, None, 'a.jar', 'Main')\n"
        "vantro.prepare_data_payload(data={})  # E: positional only\n")
    # The stub alone on the search path: next to it, the source directory of
    # the same name would read as a namespace package.
    stubs = tmp_path / "stubs" / "corvanecore"
    stubs.mkdir(parents=True)
    (stubs / "vantro.pyi").write_text(open(STUB).read())
    env = dict(os.environ, MYPYPATH=str(tmp_path / "stubs"))
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--ignore-missing-imports",
                          "--disable-error-code", "import-untyped",
                          "--cache-dir", str(tmp_path / "cache"), str(usage)],
                         capture_output=True, text=True, env=env, cwd=str(tmp_path))
    # The only complaint is the keyword given to a positional-only parameter.
    errors = [line for line in out.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "usage.py:6:" in errors[0], out.stdout
