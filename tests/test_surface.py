"""The module's importable surface: namespace, classes, function objects,
signatures, binding and the exception type."""

import inspect
import sys

import pytest
import requests

from conftest import IN_SUBPROCESS, run_isolated

NAMESPACE = [
    "Dict", "requests", "time", "logging", "os", "json", "random", "config",
    "VantroProgress", "NewConnectionError", "InvalidDataError", "VantroClientException",
    "VantroClient", "ProxyClient", "prepare_data_payload", "list_to_str",
    "prepare_data_payload_proxy",
]

S, D, L = "str", "dict", "list"
R = object()  # stands for requests.Response in the table below
E = inspect.Parameter.empty

# owner, name, [(parameter, annotation, default)], static
SURFACE = [
    ("VantroClient", "__init__", [("self", E, E), ("address", S, "http://localhost:54321")], False),
    ("VantroClient", "_handle", [("self", E, E), ("r", R, E)], False),
    ("VantroClient", "_get", [("self", E, E), ("uri", S, E), ("data", D, E)], False),
    ("VantroClient", "_delete", [("self", E, E), ("uri", S, E)], False),
    ("VantroClient", "_get_stream",
     [("self", E, E), ("uri", S, E), ("data", D, E), ("save_to", S, E)], False),
    ("VantroClient", "_get_empty", [("self", E, E), ("uri", S, E)], False),
    ("VantroClient", "_post_form", [("self", E, E), ("uri", S, E), ("data", D, E)], False),
    ("VantroClient", "_post", [("self", E, E), ("uri", S, E), ("data", D, E)], False),
    ("VantroClient", "_post_empty", [("self", E, E), ("uri", S, E)], False),
    ("VantroClient", "_track_job", [("self", E, E), ("entity", D, E)], False),
    ("VantroClient", "_track_job_progress",
     [("self", E, E), ("entity", E, None), ("task", E, None), ("min", E, 0), ("max", E, 0),
      ("job_key", E, None)], False),
    ("ProxyClient", "__init__", [("self", E, E), ("address", S, E)], False),
    ("ProxyClient", "_handle", [("self", E, E), ("r", R, E)], False),
    ("ProxyClient", "make_command_args",
     [("jvm_args", S, E), ("class_path", S, E), ("jar_name", S, E), ("class_name", S, None),
      ("param", S, None)], True),
    ("ProxyClient", "make_command_args_hdfs",
     [("jvm_args", S, E), ("class_path", S, E), ("jar_name", S, E), ("param", S, None)], True),
    ("ProxyClient", "_post_proxy", [("self", E, E), ("data", S, E)], False),
    ("ProxyClient", "post_modexscore_proxy",
     [("self", E, E), ("modexPath", S, E), ("data", S, E)], False),
    ("ProxyClient", "post_hdfs_connector_proxy", [("self", E, E), ("data", S, E)], False),
    (None, "prepare_data_payload", [("data", D, E)], False),
    (None, "list_to_str", [("arr", L, E)], False),
    (None, "prepare_data_payload_proxy", [("data", D, E)], False),
]


def lookup(vantro, owner, name):
    """The function object itself (unwrapped from staticmethod)."""
    if owner is None:
        return getattr(vantro, name)
    raw = vars(getattr(vantro, owner))[name]
    return raw.__func__ if isinstance(raw, staticmethod) else raw


def test_module_object(vantro):
    assert vantro.__name__ == "corvanecore.vantro"
    assert vantro.__doc__ is None
    assert sys.modules["corvanecore.vantro"] is vantro
    import builtins

    assert vantro.__builtins__ is builtins


def test_namespace_order():
    from conftest import NAMESPACE_AT_LOAD

    assert NAMESPACE_AT_LOAD == NAMESPACE


def test_imported_names_are_the_real_objects(vantro):
    import json
    import logging
    import os
    import random
    import time
    import typing

    import urllib3.exceptions
    from corvanecore import messages, systemutils

    assert vantro.Dict is typing.Dict
    assert vantro.requests is requests
    assert (vantro.time, vantro.logging, vantro.os, vantro.json, vantro.random) == (
        time, logging, os, json, random)
    assert vantro.config is systemutils.config
    assert vantro.InvalidDataError is systemutils.InvalidDataError
    assert vantro.VantroProgress is messages.VantroProgress
    assert vantro.NewConnectionError is urllib3.exceptions.NewConnectionError


def test_exception_type(vantro):
    exc = vantro.VantroClientException
    assert exc.__bases__ == (Exception,)
    assert type(exc) is type(Exception)
    assert exc.__doc__ == "Vantro Failure (MLI)"
    assert exc.__module__ == "corvanecore.vantro"
    assert exc.__qualname__ == "VantroClientException"
    assert set(vars(exc)) <= {"__module__", "__doc__", "__weakref__", "__dict__"}
    e = exc("a", 2)
    assert e.args == ("a", 2)


@pytest.mark.parametrize("cls_name, methods", [
    ("VantroClient", [n for o, n, _, _ in SURFACE if o == "VantroClient"]),
    ("ProxyClient", [n for o, n, _, _ in SURFACE if o == "ProxyClient"]),
])
def test_class_namespaces(vantro, cls_name, methods):
    cls = getattr(vantro, cls_name)
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__doc__ is None
    assert cls.__module__ == "corvanecore.vantro"
    assert cls.__qualname__ == cls_name
    own = [k for k in vars(cls) if k not in ("__module__", "__dict__", "__weakref__", "__doc__")]
    assert own == methods


@pytest.mark.parametrize("owner, name, params, static", SURFACE,
                         ids=[f"{o}.{n}" if o else n for o, n, _, _ in SURFACE])
def test_function_attributes(vantro, owner, name, params, static):
    f = lookup(vantro, owner, name)
    assert f.__name__ == name
    assert f.__qualname__ == (f"{owner}.{name}" if owner else name)
    assert f.__module__ == "corvanecore.vantro"
    assert f.__doc__ is None
    defaults = tuple(d for _, _, d in params if d is not E)
    assert f.__defaults__ == (defaults or None)
    expected_annotations = {
        p: (requests.Response if a is R else a) for p, a, _ in params if a is not E}
    assert f.__annotations__ == expected_annotations
    if owner is not None:
        assert isinstance(vars(getattr(vantro, owner))[name], staticmethod) == static


@pytest.mark.parametrize("owner, name, params, static", SURFACE,
                         ids=[f"{o}.{n}" if o else n for o, n, _, _ in SURFACE])
def test_signature(vantro, owner, name, params, static):
    sig = inspect.signature(lookup(vantro, owner, name))
    kind = (inspect.Parameter.POSITIONAL_ONLY if owner is None
            else inspect.Parameter.POSITIONAL_OR_KEYWORD)
    got = [(p.name, p.annotation, p.default, p.kind) for p in sig.parameters.values()]
    want = [(p, requests.Response if a is R else a, d, kind) for p, a, d in params]
    assert got == want


def test_defaults_are_exact_values(vantro):
    d = vantro.VantroClient._track_job_progress.__defaults__
    assert d == (None, None, 0, 0, None)
    assert type(d[2]) is int and type(d[3]) is int


def python_get(self, uri: "str", data: "dict"):
    """A Python function with _get's signature: each interpreter's inspect
    and pydoc word a signature in their own way (3.6 puts no space after
    the colon)."""


def test_methods_bind_like_functions(vantro):
    c = vantro.VantroClient()
    bound = c._get
    assert bound.__self__ is c
    assert bound.__func__ is vantro.VantroClient._get
    assert vantro.VantroClient.__dict__["_get"].__get__(None, vantro.VantroClient) is \
        vantro.VantroClient._get
    assert str(inspect.signature(bound)) == str(inspect.signature(python_get.__get__(c)))
    assert "'str'" in str(inspect.signature(bound))


def test_static_builders_bind_nothing(vantro, monkeypatch):
    p = vantro.ProxyClient("http://proxy")
    assert p.make_command_args is vantro.ProxyClient.make_command_args
    assert p.make_command_args_hdfs is vantro.ProxyClient.make_command_args_hdfs
    monkeypatch.setenv("JAVA_HOME", "/opt/jdk")
    args = (None, None, "x.jar", "Main")
    assert p.make_command_args(*args) == vantro.ProxyClient.make_command_args(*args)


def test_function_repr_and_help(vantro):
    f = vantro.VantroClient._get
    assert repr(f).startswith("<function VantroClient._get at 0x")
    import pydoc

    # pydoc words the signature as this interpreter words python_get's: with
    # the string annotations quoted up to 3.13, as written in the source
    # (unquoted) from 3.14.
    text = pydoc.render_doc(f, renderer=pydoc.plaintext)
    plain = pydoc.render_doc(python_get, renderer=pydoc.plaintext)
    title, body = text.split("\n", 1)
    want = plain.split("\n", 1)[1].replace("python_get(", "_get(", 1)
    assert body.split("\n")[:2] == want.split("\n")[:2]
    # The title names the module; from 3.14 pydoc calls any callable with
    # __get__ that is not a Python function (str.join too) a "method
    # descriptor", and names it.
    assert title.endswith(" in module corvanecore.vantro")
    if sys.version_info >= (3, 14):
        assert title.endswith("method descriptor _get in module corvanecore.vantro")


@pytest.mark.thread_unsafe(
    reason="sets and deletes an attribute of one shared function: in several threads one "
           "thread's delete comes before another's read or delete, as it does for a plain "
           "Python function changed so")
def test_function_dict_and_weakref(vantro):
    import weakref

    f = vantro.list_to_str
    assert weakref.ref(f)() is f
    f.custom = 1
    try:
        assert f.__dict__["custom"] == 1
    finally:
        del f.custom


def python_function():
    """A plain Python function, the reference for attribute rules."""


@pytest.mark.thread_unsafe(
    reason="sets, reads back and restores the attributes of two shared functions, the module's "
           "and a plain Python one: in several threads another thread's change comes between "
           "(for the plain function as for the module's), and a thread that saved another's "
           "value restores it, which later tests would meet")
@pytest.mark.parametrize("attribute, value", [
    ("__name__", "renamed"), ("__name__", 5), ("__name__", None),
    ("__qualname__", "Owner.renamed"), ("__qualname__", b"bytes"),
    ("__module__", "elsewhere"), ("__module__", 5), ("__module__", None),
    ("__doc__", "documented"), ("__doc__", 5), ("__doc__", None),
])
def test_function_attributes_are_set_as_a_python_function_sets_them(vantro, attribute, value):
    """The module's functions take new names, modules and docs, refuse
    non-text names with the same TypeError, and answer with None for a
    deleted __module__ or __doc__, as a Python function does."""
    f = vantro.list_to_str
    saved = getattr(f, attribute)

    def outcome(obj, action):
        try:
            action(obj)
        except TypeError as e:
            return ("refused", str(e))
        return ("set", getattr(obj, attribute))

    try:
        got = outcome(f, lambda o: setattr(o, attribute, value))
        expected = outcome(python_function, lambda o: setattr(o, attribute, value))
        assert got == expected
        if attribute in ("__module__", "__doc__"):
            got = outcome(f, lambda o: delattr(o, attribute))
            assert got == ("set", None)
    finally:
        setattr(f, attribute, saved)
        python_function.__name__ = python_function.__qualname__ = "python_function"
        python_function.__module__ = __name__
        python_function.__doc__ = "A plain Python function, the reference for attribute rules."


@pytest.mark.parametrize("attribute", ["__name__", "__qualname__"])
def test_function_names_cannot_be_deleted(vantro, attribute):
    with pytest.raises(TypeError, match="%s must be set to a string object" % attribute):
        delattr(vantro.list_to_str, attribute)
    assert getattr(vantro.list_to_str, attribute) == "list_to_str"


def test_function_read_through_its_class_is_itself(vantro):
    f = vars(vantro.VantroClient)["_get"]
    assert f.__get__(None, vantro.VantroClient) is f


@IN_SUBPROCESS
def test_signature_without_inspect_raises(vantro):
    """A function whose signature is asked for first while inspect cannot be
    imported raises the ImportError, and builds it once inspect is back."""
    f = vantro.VantroClient.__dict__["_delete"]
    fresh = run_isolated("""
        import sys
        import corvanecore.vantro as v
        sys.modules["inspect"] = None
        try:
            v.VantroClient._delete.__signature__
        except ImportError as e:
            print("ImportError")
        del sys.modules["inspect"]
        import inspect
        print(inspect.signature(v.VantroClient._delete))
    """)
    assert fresh.returncode == 0, fresh.stderr
    assert fresh.stdout.splitlines() == ["ImportError", str(inspect.signature(f))]


def test_function_objects_are_collected(vantro):
    """A bound method survives its client and releases it."""
    import gc
    import weakref

    c = vantro.VantroClient()
    m = c._get
    ref = weakref.ref(c)
    del c
    assert ref() is not None
    del m
    gc.collect()
    assert ref() is None


def test_instances_carry_attribute_dict(vantro):
    c = vantro.VantroClient("http://a")
    c.extra = 1
    c.address = "http://b"
    assert vars(c) == {"address": "http://b", "extra": 1}
    p = vantro.ProxyClient(address=None)
    assert vars(p) == {"address": None}


def test_second_initialisation_makes_a_module_of_its_own(vantro):
    """Made and executed again from its file, the module is a new one with a
    namespace of its own: its functions read that namespace, and the first
    module's functions keep reading theirs."""
    import importlib.machinery
    import importlib.util

    found = importlib.util.find_spec("corvanecore.vantro")
    loader = importlib.machinery.ExtensionFileLoader("corvanecore.vantro", found.origin)
    again = loader.create_module(found)
    loader.exec_module(again)
    assert again is not vantro
    assert again.VantroClient is not vantro.VantroClient
    assert type(again.list_to_str) is not type(vantro.list_to_str)
    from conftest import NAMESPACE_AT_LOAD

    assert [k for k in vars(again) if not k.startswith("__")] == NAMESPACE_AT_LOAD

    class Refusing:
        def get(self, *args, **kwargs):
            raise RuntimeError("the second module's requests")

    again.requests = Refusing()
    with pytest.raises(RuntimeError, match="the second module's requests"):
        again.VantroClient("http://127.0.0.1:9")._get("/x", None)
    # The first module still reads its own `requests`: the call reaches the
    # real one, which finds nothing listening.
    with pytest.raises(vantro.requests.exceptions.ConnectionError):
        vantro.VantroClient("http://127.0.0.1:9")._get("/x", None)
    assert again.list_to_str(["a", 1]) == vantro.list_to_str(["a", 1])


def test_functions_pickle_and_copy_by_reference(vantro):
    import copy
    import pickle

    for f in (vantro.list_to_str, vantro.VantroClient._get):
        assert pickle.loads(pickle.dumps(f)) is f
        assert copy.deepcopy(f) is f
