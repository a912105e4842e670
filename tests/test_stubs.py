"""The typing stubs match the module and pass the type checker."""

import ast
import inspect
import io
import os
import subprocess
import sys
import tokenize

import pytest

from conftest import ROOT

STUB = os.path.join(ROOT, "corvanecore", "vantro.pyi")


POSONLY_MARK = "_positional_only_mark"


def stub_source():
    """The stub's text, with the `/` of a positional-only parameter list
    turned into a parameter named POSONLY_MARK, which every interpreter's
    parser reads (3.6 and 3.7 know no `/`)."""
    tokens = list(tokenize.generate_tokens(io.StringIO(open(STUB).read()).readline))
    out = []
    for i, tok in enumerate(tokens):
        if (tok.type == tokenize.OP and tok.string == "/"
                and tokens[i - 1].string in ("(", ",") and tokens[i + 1].string in (")", ",")):
            tok = tok._replace(type=tokenize.NAME, string=POSONLY_MARK)
        out.append(tok)
    return tokenize.untokenize(out)


def stub_parameters(node):
    """(name, "posonly" or "any") for each parameter, and the number of defaults."""
    names = [p.arg for p in node.args.args]
    if POSONLY_MARK in names:
        k = names.index(POSONLY_MARK)
        params = [(n, "posonly") for n in names[:k]] + [(n, "any") for n in names[k + 1:]]
    else:
        params = [(n, "any") for n in names]
    return params, len(node.args.defaults)


def stub_functions():
    tree = ast.parse(stub_source())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = stub_parameters(node)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found[f"{node.name}.{item.name}"] = stub_parameters(item)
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
    for name, (stub_params, n_defaults) in stubs.items():
        params = inspect.signature(runtime[name]).parameters.values()
        kind = {inspect.Parameter.POSITIONAL_ONLY: "posonly",
                inspect.Parameter.POSITIONAL_OR_KEYWORD: "any"}
        assert stub_params == [(p.name, kind[p.kind]) for p in params], name
        assert n_defaults == sum(p.default is not inspect.Parameter.empty for p in params), name


@pytest.mark.skipif(sys.version_info < (3, 8), reason="mypy 1.x runs on Python 3.8 and later, "
                    "this is Python %d.%d; the stub is checked there" % sys.version_info[:2])
def test_stub_passes_mypy(tmp_path):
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
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         universal_newlines=True, env=env, cwd=str(tmp_path))
    # The only complaint is the keyword given to a positional-only parameter.
    errors = [line for line in out.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "usage.py:6:" in errors[0], out.stdout
