"""The argument rules shared by every function: binding, counts, keywords
and the exact-type tests, word for word, and always before a body runs."""

from collections import OrderedDict

import pytest


class StrSub(str):
    pass


class DistinctName(str):
    """A keyword name equal in text to another but a distinct dict key."""

    __eq__ = object.__eq__
    __ne__ = object.__ne__
    __hash__ = str.__hash__


def client(vantro):
    return vantro.VantroClient("http://127.0.0.1:9")


# (callable factory, args, kwargs, message)
COUNT_CASES = [
    (lambda v: v.ProxyClient, (), {}, "__init__() takes exactly 2 positional arguments (1 given)"),
    (lambda v: v.VantroClient, ("a", "b"), {},
     "__init__() takes at most 2 positional arguments (3 given)"),
    (lambda v: client(v)._get, ("x",), {}, "_get() takes exactly 3 positional arguments (2 given)"),
    (lambda v: client(v)._get, ("x", {}, 1), {},
     "_get() takes exactly 3 positional arguments (4 given)"),
    (lambda v: v.VantroClient._get, (), {}, "_get() takes exactly 3 positional arguments (0 given)"),
    (lambda v: client(v)._delete, (), {}, "_delete() takes exactly 2 positional arguments (1 given)"),
    (lambda v: client(v)._get_stream, ("u", {}), {},
     "_get_stream() takes exactly 4 positional arguments (3 given)"),
    # a required parameter missing behind keywords counts its own position
    (lambda v: client(v)._get, (), {"data": {}},
     "_get() takes exactly 3 positional arguments (1 given)"),
    (lambda v: client(v)._get, ("x",), {"uri": "y"},
     "_get() takes exactly 3 positional arguments (2 given)"),
    (lambda v: v.VantroClient._track_job_progress, (), {},
     "_track_job_progress() takes at least 1 positional argument (0 given)"),
    (lambda v: client(v)._track_job_progress, (1, 2, 3, 4, 5, 6), {},
     "_track_job_progress() takes at most 6 positional arguments (7 given)"),
    (lambda v: v.ProxyClient.make_command_args, ("a", "b"), {},
     "make_command_args() takes at least 3 positional arguments (2 given)"),
    (lambda v: v.ProxyClient.make_command_args, ("a",) * 6, {},
     "make_command_args() takes at most 5 positional arguments (6 given)"),
    (lambda v: v.ProxyClient.make_command_args_hdfs, (), {},
     "make_command_args_hdfs() takes at least 3 positional arguments (0 given)"),
    # more arguments than any call lays out on the stack
    (lambda v: client(v)._get, ("x",) * 40, {},
     "_get() takes exactly 3 positional arguments (41 given)"),
    (lambda v: v.VantroClient._track_job_progress, (), {"k%d" % i: i for i in range(40)},
     "_track_job_progress() takes at least 1 positional argument (0 given)"),
]

KEYWORD_CASES = [
    (lambda v: client(v)._get, ("x", {}), {"extra": 1},
     "_get() got an unexpected keyword argument 'extra'"),
    (lambda v: client(v)._get, ("x", {}), {"uri": "y"},
     "_get() got multiple values for keyword argument 'uri'"),
    (lambda v: client(v)._get, ("x",), {"data": {}, "self": 1},
     "_get() got multiple values for keyword argument 'self'"),
    (lambda v: client(v)._get, ("x", {}), {"k%02d" % i: i for i in range(40)},
     "_get() got an unexpected keyword argument 'k00'"),
    (lambda v: client(v)._track_job_progress, (1, 2, 3, 4),
     dict([("entity", 1)] + [("k%02d" % i, i) for i in range(10)]),
     "_track_job_progress() got multiple values for keyword argument 'entity'"),
    (lambda v: client(v)._get, (),
     {DistinctName("uri"): "x", DistinctName("uri"): "y", "data": {}},
     "_get() got multiple values for keyword argument 'uri'"),
    (lambda v: v.VantroClient._get, (),
     {DistinctName("self"): 1, "uri": "x", "data": {}, DistinctName("self"): 2},
     "_get() got multiple values for keyword argument 'self'"),
    (lambda v: v.VantroClient, (), {"adress": "x"},
     "__init__() got an unexpected keyword argument 'adress'"),
    (lambda v: v.list_to_str, (), {"arr": []}, "list_to_str() takes no keyword arguments"),
    (lambda v: v.prepare_data_payload, ({},), {"data": {}},
     "prepare_data_payload() takes no keyword arguments"),
    (lambda v: v.prepare_data_payload_proxy, (), {}, 
     "prepare_data_payload_proxy() takes exactly one argument (0 given)"),
    (lambda v: v.list_to_str, ([], []), {}, "list_to_str() takes exactly one argument (2 given)"),
]

TYPE_CASES = [
    (lambda v: v.VantroClient, (1,), {}, "Argument 'address' has incorrect type (expected str, got int)"),
    (lambda v: v.VantroClient, (StrSub("x"),), {},
     "Argument 'address' has incorrect type (expected str, got StrSub)"),
    (lambda v: client(v)._get, ("x", OrderedDict()), {},
     "Argument 'data' has incorrect type (expected dict, got collections.OrderedDict)"),
    (lambda v: client(v)._post_form, ("x", OrderedDict()), {},
     "Argument 'data' has incorrect type (expected dict, got collections.OrderedDict)"),
    (lambda v: client(v)._post, ("x", []), {},
     "Argument 'data' has incorrect type (expected dict, got list)"),
    (lambda v: client(v)._get, (b"x", 1), {},
     "Argument 'uri' has incorrect type (expected str, got bytes)"),
    (lambda v: client(v)._get_stream, ("u", {}, 5), {},
     "Argument 'save_to' has incorrect type (expected str, got int)"),
    (lambda v: client(v)._track_job, ([],), {},
     "Argument 'entity' has incorrect type (expected dict, got list)"),
    (lambda v: v.ProxyClient, (5,), {}, "Argument 'address' has incorrect type (expected str, got int)"),
    (lambda v: v.ProxyClient.make_command_args, ({}, None, "j"), {},
     "Argument 'jvm_args' has incorrect type (expected str, got dict)"),
    (lambda v: v.ProxyClient("http://p")._post_proxy, (1,), {},
     "Argument 'data' has incorrect type (expected str, got int)"),
    (lambda v: v.list_to_str, ((1, 2),), {}, "Argument 'arr' has incorrect type (expected list, got tuple)"),
    (lambda v: v.prepare_data_payload, (OrderedDict(),), {},
     "Argument 'data' has incorrect type (expected dict, got collections.OrderedDict)"),
]


def ids(cases):
    return [c[3] for c in cases]


@pytest.mark.parametrize("factory, args, kwargs, message", COUNT_CASES + KEYWORD_CASES + TYPE_CASES,
                         ids=ids(COUNT_CASES + KEYWORD_CASES + TYPE_CASES))
def test_argument_errors_word_for_word(vantro, recorder, factory, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        factory(vantro)(*args, **kwargs)
    assert str(info.value) == message
    assert recorder.calls == []  # nothing was sent


def test_non_text_keyword_is_refused(vantro):
    # Only reachable through the C-level call protocol with a dict.
    import ctypes

    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    with pytest.raises(TypeError) as info:
        call(vantro.VantroClient, (), {1: 2})
    assert "keywords must be strings" in str(info.value)


def test_first_failing_type_in_parameter_order(vantro):
    with pytest.raises(TypeError, match="Argument 'uri'"):
        client(vantro)._get(1, 2)


@pytest.mark.parametrize("kwargs", [
    {"uri": "x", "data": {}},
    {"data": {}, "uri": "x"},
])
def test_keywords_bind_in_any_order(vantro, recorder, kwargs):
    client(vantro)._get(**kwargs)
    assert recorder.calls[0].args == ("http://127.0.0.1:9/x",)
    assert recorder.calls[0].kwargs == {"params": {}}


def test_self_by_keyword(vantro, recorder):
    c = client(vantro)
    vantro.VantroClient._get(self=c, uri="x", data=None)
    assert recorder.calls[0].kwargs == {"params": None}


@pytest.mark.parametrize("value", [None, "x"])
def test_none_and_exact_type_pass(vantro, value):
    assert vantro.VantroClient(value).address == value
    assert vantro.VantroClient(address=value).address == value


def test_untested_parameters_accept_anything(vantro, recorder):
    # `r` and every parameter of _track_job_progress carry no type test.
    recorder.response.status_code = 200
    c = client(vantro)
    r = type("R", (), {"status_code": 200, "json": lambda self: [1]})()
    assert c._handle(r) == [1]
    assert vantro.VantroClient._handle(c, r=r) == [1]
