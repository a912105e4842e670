"""prepare_data_payload and prepare_data_payload_proxy: the rules of each
entry, key references, the "params" entry, argument errors word for word,
and list_to_str looked up in the module's namespace at each use."""

import builtins
import collections
import copy
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import payload_reference as ref
from leak_hunt import property_test
from payload_strategies import floats, ints, nested, texts

ENCODERS = ["prepare_data_payload", "prepare_data_payload_proxy"]
FUNCTIONS = ENCODERS + ["list_to_str"]


def key_ref(name, schema="FrameKeyV3", meta_type=dict, value_type=dict):
    return value_type([("__meta", meta_type(schema_name=schema)), ("name", name)])


# ---------------------------------------------------------------------------
# One entry at a time

NAME = object()
PARAMS_DICT = {"x": [1, 2]}

ENTRY_TABLE = [
    # value, prepare_data_payload, prepare_data_payload_proxy ("same": unchanged)
    pytest.param("text", "text", "text", id="text"),
    pytest.param("", "", "", id="empty-text"),
    pytest.param(5, "5", "same", id="int"),
    pytest.param(0, "0", "same", id="zero"),
    pytest.param(True, "True", "same", id="true"),
    pytest.param(False, "False", "same", id="false"),
    pytest.param(2**80, str(2**80), "same", id="huge-int"),
    pytest.param(0.5, "0.5", "0.5", id="float"),
    pytest.param([[1, 2], [], ["a"]], "[[1,2],[],[a]]", "[[1,2],[],[a]]", id="nested-list"),
    pytest.param(["a,b"], "[a,b]", "[a,b]", id="list-unescaped"),
    pytest.param([None], "[None]", "[None]", id="list-of-none"),
    pytest.param((1, 2), "(1, 2)", "(1, 2)", id="tuple"),
    pytest.param({"a": 1}, "{'a': 1}", "{'a': 1}", id="plain-dict"),
    pytest.param(key_ref(NAME), NAME, NAME, id="key-reference"),
    pytest.param(key_ref(7), 7, 7, id="key-reference-number-name"),
    pytest.param(key_ref("n", schema="FrameV3"), str(key_ref("n", schema="FrameV3")),
                 str(key_ref("n", schema="FrameV3")), id="other-schema"),
    pytest.param(key_ref("n", value_type=collections.OrderedDict), "n", "n",
                 id="key-reference-dict-subclass"),
    pytest.param({"__meta": 1}.keys(), "dict_keys(['__meta'])", "dict_keys(['__meta'])",
                 id="not-a-dict"),
]


def assert_encoded(got, want):
    assert type(got) is type(want)
    assert got == want if isinstance(want, str) else got is want


@pytest.mark.parametrize("value, plain, proxy", ENTRY_TABLE)
def test_entry_rules(vantro, value, plain, proxy):
    data = {"k": value}
    got = vantro.prepare_data_payload(data)
    assert list(got) == ["k"]
    assert_encoded(got["k"], plain)
    got = vantro.prepare_data_payload_proxy(data)
    assert list(got) == ["k"]
    assert_encoded(got["k"], value if proxy == "same" else proxy)


@pytest.mark.parametrize("name", ENCODERS)
def test_only_none_is_dropped_and_order_kept(vantro, name):
    data = {"z": 0, "a": None, "m": False, "b": "", "c": None, "d": []}
    got = getattr(vantro, name)(data)
    assert list(got) == ["z", "m", "b", "d"]


@pytest.mark.parametrize("name", ENCODERS)
def test_result_is_new_and_argument_untouched(vantro, name):
    key = ("tuple", "key")
    data = {key: [1, {"x": [2]}], "r": key_ref("f"), "n": None, "params": {"p": [3]}}
    before = copy.deepcopy(data)
    got = getattr(vantro, name)(data)
    assert got is not data and data == before
    assert next(iter(got)) is key  # the same key object
    empty = {}
    assert getattr(vantro, name)(empty) == {} and getattr(vantro, name)(empty) is not empty


class ParamsLike:
    """A key equal to "params" without being a text."""

    def __eq__(self, other):
        return other == "params"

    def __hash__(self):
        return hash("params")


class UnequalKey:
    """A key that cannot be compared with "params"."""

    def __eq__(self, other):
        raise LookupError("no comparing")

    __hash__ = object.__hash__


def test_proxy_key_that_cannot_be_compared_propagates(vantro):
    with pytest.raises(LookupError, match="no comparing"):
        vantro.prepare_data_payload_proxy({"a": 1, UnequalKey(): 2})
    assert vantro.prepare_data_payload({UnequalKey(): 2}) != {}  # never compared there


class ParamsText(str):
    pass


@pytest.mark.parametrize("key, kept", [
    ("params", True),
    ("".join(["par", "ams"]), True),  # equal, not the same object
    (ParamsText("params"), True),
    (ParamsLike(), True),
    ("Params", False),
    ("param", False),
])
def test_proxy_keeps_the_params_entry_unchanged(vantro, key, kept):
    value = {"nested": [1, 2], "f": 0.5}
    got = vantro.prepare_data_payload_proxy({key: value})
    assert (got[key] is value) == kept
    assert vantro.prepare_data_payload({key: value})[key] == str(value)


@pytest.mark.parametrize("value", [[1, [2]], 0.5, "s", PARAMS_DICT, (1,)])
def test_proxy_params_of_any_type_is_the_same_object(vantro, value):
    assert vantro.prepare_data_payload_proxy({"params": value})["params"] is value


def test_proxy_params_none_is_dropped(vantro):
    assert vantro.prepare_data_payload_proxy({"params": None, "a": 1}) == {"a": 1}


values = st.one_of(texts, ints, floats, st.none(), st.booleans(), nested,
                   st.builds(key_ref, st.one_of(texts, ints, st.none()),
                             st.sampled_from(["FrameKeyV3", "ModelKeyV3", "KeyV3x", "Frame"])),
                   st.dictionaries(texts, ints, max_size=2))
requests = st.dictionaries(st.one_of(texts, st.just("params")), values, max_size=12)


@property_test
@pytest.mark.parametrize("name", ENCODERS)
@given(data=requests)
@settings(max_examples=200, deadline=None)
def test_encoders_follow_the_rules(vantro, name, data):
    got = getattr(vantro, name)(data)
    want = getattr(ref, name)(data)
    assert ref.same_payload(got, want)


# ---------------------------------------------------------------------------
# Key references

class Recording(str):
    """A schema name whose endswith calls it records and answers as told."""

    def __new__(cls, text, answer):
        self = super().__new__(cls, text)
        self.answer = answer
        self.calls = []
        return self

    def endswith(self, *args):
        self.calls.append(args)
        return self.answer


class Falsy:
    def __bool__(self):
        return False


def forget_calls(value):
    """A parametrized value outlives a run of its test: the Recording in
    its schema name starts each run with no calls."""
    meta = dict.get(value, "__meta") if isinstance(value, dict) else None
    schema = dict.get(meta, "schema_name") if isinstance(meta, dict) else None
    if isinstance(schema, Recording):
        del schema.calls[:]


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("answer, is_ref", [(True, True), (1, True), ("yes", True),
                                            (False, False), ([], False), (Falsy(), False)])
@pytest.mark.parametrize("name", ENCODERS)
def test_schema_name_endswith_is_called_and_its_truth_decides(vantro, name, answer, is_ref):
    schema = Recording("AnythingKeyV3", answer)
    value = key_ref("the-name", schema=schema)
    got = getattr(vantro, name)({"k": value})["k"]
    assert schema.calls == [("KeyV3",)]
    assert got == ("the-name" if is_ref else str(value))


class MetaLess(dict):
    """Says it has "__meta" but has none."""

    def __contains__(self, key):
        return True


class Hidden(dict):
    """Has "__meta" but says it has not."""

    def __contains__(self, key):
        return False


@pytest.mark.parametrize("value, error, message", [
    ({"__meta": {}, "name": "n"}, KeyError, "'schema_name'"),
    ({"__meta": {"schema_name": "FrameKeyV3"}}, KeyError, "'name'"),
    ({"__meta": 5, "name": "n"}, TypeError, "'int' object is not subscriptable"),
    ({"__meta": None, "name": "n"}, TypeError, "'NoneType' object is not subscriptable"),
    ({"__meta": {"schema_name": 5}, "name": "n"}, AttributeError,
     "'int' object has no attribute 'endswith'"),
    ({"__meta": {"schema_name": Recording("x", BadBool())}, "name": "n"}, ZeroDivisionError,
     "no truth"),
    (MetaLess(name="n"), KeyError, "'__meta'"),
])
@pytest.mark.parametrize("name", ENCODERS)
def test_key_reference_errors_reach_the_caller(vantro, name, value, error, message):
    forget_calls(value)
    with pytest.raises(error) as info:
        getattr(vantro, name)({"a": 1, "k": value})
    assert str(info.value) == message


@pytest.mark.parametrize("name", ENCODERS)
def test_membership_test_decides_before_any_subscript(vantro, name):
    value = Hidden(__meta={"schema_name": "FrameKeyV3"}, name="n")
    assert getattr(vantro, name)({"k": value})["k"] == str(value)


# ---------------------------------------------------------------------------
# Argument errors, word for word

class MyList(list):
    pass


@pytest.mark.parametrize("name, args, kwargs, error, message", [
    ("prepare_data_payload", (), {"data": {}}, TypeError,
     "prepare_data_payload() takes no keyword arguments"),
    ("prepare_data_payload_proxy", ({},), {"data": {}}, TypeError,
     "prepare_data_payload_proxy() takes no keyword arguments"),
    ("list_to_str", (), {"arr": []}, TypeError, "list_to_str() takes no keyword arguments"),
    ("prepare_data_payload", (), {}, TypeError,
     "prepare_data_payload() takes exactly one argument (0 given)"),
    ("list_to_str", ([], []), {}, TypeError, "list_to_str() takes exactly one argument (2 given)"),
    ("prepare_data_payload_proxy", ({}, {}, {}), {}, TypeError,
     "prepare_data_payload_proxy() takes exactly one argument (3 given)"),
    ("prepare_data_payload", (collections.OrderedDict(),), {}, TypeError,
     "Argument 'data' has incorrect type (expected dict, got collections.OrderedDict)"),
    ("prepare_data_payload_proxy", ([],), {}, TypeError,
     "Argument 'data' has incorrect type (expected dict, got list)"),
    ("list_to_str", ((1, 2),), {}, TypeError,
     "Argument 'arr' has incorrect type (expected list, got tuple)"),
    ("list_to_str", (MyList(),), {}, TypeError,
     "Argument 'arr' has incorrect type (expected list, got MyList)"),
    ("list_to_str", ("abc",), {}, TypeError,
     "Argument 'arr' has incorrect type (expected list, got str)"),
    ("prepare_data_payload", (None,), {}, AttributeError,
     "'NoneType' object has no attribute 'items'"),
    ("prepare_data_payload_proxy", (None,), {}, AttributeError,
     "'NoneType' object has no attribute 'items'"),
    ("list_to_str", (None,), {}, TypeError, "'NoneType' object is not iterable"),
])
def test_argument_errors(vantro, name, args, kwargs, error, message):
    with pytest.raises(error) as info:
        getattr(vantro, name)(*args, **kwargs)
    assert type(info.value) is error and str(info.value) == message


@pytest.mark.parametrize("name", ENCODERS)
def test_list_subclass_value_is_refused_as_list_to_str_refuses_it(vantro, name):
    message = "Argument 'arr' has incorrect type (expected list, got MyList)"
    with pytest.raises(TypeError, match=re.escape(message)):
        getattr(vantro, name)({"k": MyList([1])})
    with pytest.raises(TypeError, match="got MyList"):
        vantro.list_to_str([1, MyList([2])])


class Boom:
    def __str__(self):
        raise LookupError("no text")


@pytest.mark.parametrize("call", [
    lambda v: v.prepare_data_payload({"a": 1, "b": Boom()}),
    lambda v: v.prepare_data_payload_proxy({"a": 1, "b": Boom()}),
    lambda v: v.list_to_str([1, [2, Boom()]]),
    lambda v: v.prepare_data_payload({"a": [[Boom()]]}),
])
def test_str_errors_reach_the_caller_unchanged(vantro, call):
    with pytest.raises(LookupError, match="no text"):
        call(vantro)


# ---------------------------------------------------------------------------
# list_to_str through the module's namespace

@pytest.fixture
def rebound(vantro, monkeypatch):
    """Rebinds vantro.list_to_str to a recording Python function."""
    original = vantro.list_to_str
    calls = []

    def fake(arr):
        calls.append(arr)
        return "<%d>" % len(arr)

    monkeypatch.setattr(vantro, "list_to_str", fake)
    fake.calls = calls
    fake.original = original
    return fake


def test_rebinding_takes_effect_in_both_encoders(vantro, rebound):
    inner = [1, 2]
    assert vantro.prepare_data_payload({"a": inner}) == {"a": "<2>"}
    assert vantro.prepare_data_payload_proxy({"a": [1, 2, 3], "params": [9]}) == {
        "a": "<3>", "params": [9]}
    assert rebound.calls[0] is inner and len(rebound.calls) == 2


def test_rebinding_takes_effect_for_nested_lists(vantro, rebound):
    a, b = [1], [[2], 3]
    assert rebound.original([0, a, "x", b]) == "[0,<1>,x,<2>]"
    assert rebound.calls == [a, b]


def test_rebound_result_is_stored_as_it_is(vantro, monkeypatch):
    marker = object()
    monkeypatch.setattr(vantro, "list_to_str", lambda arr: marker)
    assert vantro.prepare_data_payload({"a": [1]})["a"] is marker


@pytest.mark.parametrize("result", [42, None, b"[1]", ["x"]])
def test_rebound_result_that_is_no_text_fails_inside_list_to_str(vantro, monkeypatch, result):
    original = vantro.list_to_str
    monkeypatch.setattr(vantro, "list_to_str", lambda arr: result)
    with pytest.raises(TypeError, match="expected str instance"):
        original([1, [2]])


def test_rebound_text_subclass_is_joined(vantro, monkeypatch):
    original = vantro.list_to_str
    monkeypatch.setattr(vantro, "list_to_str", lambda arr: ParamsText("\u20ac"))
    out = original([1, [2]])
    assert out == "[1,\u20ac]" and type(out) is str


def test_python_wrapper_around_the_original_recurses_through_the_wrapper(vantro, monkeypatch):
    original = vantro.list_to_str
    monkeypatch.setattr(vantro, "list_to_str", lambda arr: "<" + original(arr) + ">")
    assert original([1, [2, [3]], []]) == "[1,<[2,<[3]>]>,<[]>]"
    assert vantro.prepare_data_payload({"a": [[1]]}) == {"a": "<[<[1]>]>"}


class Hooks:
    """Rebinds vantro.list_to_str to a marker function the first time one of
    its hooks runs while armed: a value's __str__, a key's __hash__ and
    __eq__, a dict value's __contains__."""

    def __init__(self, vantro):
        self.vantro, self.armed = vantro, False

    def fire(self):
        if self.armed:
            self.armed = False
            self.vantro.list_to_str = lambda arr: "<B>"


def hooked(hooks):
    class Text:
        def __str__(self):
            hooks.fire()
            return "s"

    class Key:
        def __hash__(self):
            hooks.fire()
            return 1

        def __eq__(self, other):
            hooks.fire()
            return self is other

    class Contains(dict):
        def __contains__(self, key):
            hooks.fire()
            return False

        def __str__(self):
            return "d"

    def foreign(arr):
        hooks.fire()
        return "<A>"

    return Text, Key, Contains, foreign


REBINDING_CASES = {
    "item-str": ("list_to_str", lambda T, K, C: [[1], T(), [2]], "[[1],s,<B>]"),
    "value-str": ("prepare_data_payload", lambda T, K, C: {"a": [1], "b": T(), "c": [2]},
                  {"a": "[1]", "b": "s", "c": "<B>"}),
    "key-hash": ("prepare_data_payload", lambda T, K, C: {"a": [1], K(): 5, "c": [2]},
                 ["[1]", "5", "<B>"]),
    "key-eq-params": ("prepare_data_payload_proxy",
                      lambda T, K, C: {"a": [1], K(): 5, "c": [2]}, ["[1]", 5, "<B>"]),
    "dict-value": ("prepare_data_payload", lambda T, K, C: {"a": [1], "m": C(), "c": [2]},
                   {"a": "[1]", "m": "d", "c": "<B>"}),
    "foreign-list_to_str": ("prepare_data_payload", None, {"a": "<A>", "c": "<B>"}),
}


@pytest.mark.parametrize("case", sorted(REBINDING_CASES))
def test_a_rebinding_by_code_the_encoding_runs_takes_effect_at_the_next_list(vantro, monkeypatch,
                                                                            case):
    # The name is read again for each list once any Python code has run
    # since its last read, whichever way that code was reached.
    monkeypatch.setattr(vantro, "list_to_str", vantro.list_to_str)  # restored afterwards
    hooks = Hooks(vantro)
    Text, Key, Contains, foreign = hooked(hooks)
    name, make, expected = REBINDING_CASES[case]
    if make is None:
        vantro.list_to_str = foreign
        data = {"a": [1], "c": [2]}
    else:
        data = make(Text, Key, Contains)
    encode = getattr(vantro, name)
    hooks.armed = True
    out = encode(data)
    if isinstance(expected, list):
        out = list(out.values())
    assert out == expected


def test_rebinding_to_another_encoder_fails_with_its_argument_check(vantro, monkeypatch):
    monkeypatch.setattr(vantro, "list_to_str", vantro.prepare_data_payload)
    with pytest.raises(TypeError, match="expected dict, got list"):
        vantro.prepare_data_payload({"a": [1]})


def test_missing_list_to_str_falls_back_to_builtins_then_name_error(vantro, monkeypatch):
    original = vantro.list_to_str
    monkeypatch.delattr(vantro, "list_to_str")
    for call in (lambda: vantro.prepare_data_payload({"a": [1]}),
                 lambda: vantro.prepare_data_payload_proxy({"a": [1]}),
                 lambda: original([[1]])):
        with pytest.raises(NameError, match="name 'list_to_str' is not defined"):
            call()
    monkeypatch.setattr(builtins, "list_to_str", lambda arr: "from builtins", raising=False)
    assert vantro.prepare_data_payload({"a": [1]}) == {"a": "from builtins"}
    assert original([[1]]) == "[from builtins]"


def test_lists_without_sublists_need_no_lookup(vantro, monkeypatch):
    original = vantro.list_to_str
    monkeypatch.delattr(vantro, "list_to_str")
    assert original([1, "a", None]) == "[1,a,None]"
