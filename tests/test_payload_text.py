"""list_to_str and the text form of values.  Exact str, int, bool and float
values take the module's own formatting paths; these tests hold them to the
text that str() gives, and hold everything else to str() itself, against
the plain-Python rules in payload_reference."""

import math
import sys

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import payload_reference as ref
from leak_hunt import property_test
from payload_strategies import (FLOAT_EDGES, WIDTHS, LoudFloat, LoudInt, LoudStr, QuietStr,
                                SubclassText, WideText, floats, ints, nested, texts)


def assert_same(vantro, arr):
    got = ref.outcome(vantro.list_to_str, arr)
    want = ref.outcome(ref.list_to_str, arr)
    assert got == want
    if got[0] == "ok":
        # Equal texts of different widths would compare unequal, but make
        # the width visible in a failure too.
        assert sys.getsizeof(got[1]) == sys.getsizeof(want[1])


# ---------------------------------------------------------------------------
# Property tests against str()

@property_test
@given(st.lists(ints, max_size=30))
@settings(deadline=None)
@example([2**63 - 1, -2**63, 2**63, -2**63 - 1, 10**4299, -10**4299])
def test_ints_of_any_size_render_as_str(vantro, xs):
    assert_same(vantro, xs)


@property_test
@given(st.lists(floats, max_size=30))
@settings(deadline=None)
@example(FLOAT_EDGES)
def test_floats_render_as_str(vantro, xs):
    assert_same(vantro, xs)


@property_test
@given(st.lists(texts, max_size=30))
@settings(deadline=None)
def test_texts_of_mixed_widths_render_unchanged(vantro, xs):
    assert_same(vantro, xs)


@property_test
@given(nested)
@settings(max_examples=300, deadline=None)
def test_nested_lists_of_anything_render_like_the_rules(vantro, arr):
    assert_same(vantro, arr if isinstance(arr, list) else [arr])


@pytest.mark.parametrize("widths", [
    ["ascii"], ["latin1"], ["bmp"], ["astral"], ["surrogate"],
    ["ascii", "latin1"], ["latin1", "bmp"], ["ascii", "astral"], ["surrogate", "ascii"],
    ["ascii", "latin1", "bmp", "astral", "surrogate"],
])
@property_test
@given(data=st.data())
@settings(max_examples=40, deadline=None)
def test_each_width_and_mix_gives_the_narrowest_text(vantro, widths, data):
    xs = [data.draw(st.text(alphabet=WIDTHS[w], min_size=1, max_size=6)) for w in widths]
    xs += [1, 2.5, True]
    arr = data.draw(st.permutations(xs))
    # The same texts arriving through str() of an object, and in a sublist.
    assert_same(vantro, arr)
    assert_same(vantro, [WideText(x) if isinstance(x, str) else x for x in arr])
    assert_same(vantro, [arr, [arr[0]], "tail"])


# ---------------------------------------------------------------------------
# Fixed cases

@pytest.mark.parametrize("arr, text", [
    ([], "[]"),
    ([None], "[None]"),
    ([[1, 2], [], ["a"]], "[[1,2],[],[a]]"),
    (["a,b"], "[a,b]"),
    (["a", "b"], "[a,b]"),
    (["[x]", ""], "[[x],]"),
    ([True, False, 0, -0.0, 0.5], "[True,False,0,-0.0,0.5]"),
    ([(1, 2), {"k": [1]}], "[(1, 2),{'k': [1]}]"),
    ([1e16, 1e-5, 1e-4, 5e-324, math.nan, -math.inf], "[1e+16,1e-05,0.0001,5e-324,nan,-inf]"),
    ([2**64, -2**63 - 1], "[18446744073709551616,-9223372036854775809]"),
    (["\u00e9", "\u20ac", "\U0001f600", "\ud800"], "[\u00e9,\u20ac,\U0001f600,\ud800]"),
    ([LoudInt(1), LoudFloat(1.5), LoudStr("x"), QuietStr("q")], "[loud-int,loud-float,loud-str,q]"),
])
def test_rendering(vantro, arr, text):
    assert vantro.list_to_str(arr) == text


def test_result_is_an_exact_str_even_from_str_subclasses(vantro):
    out = vantro.list_to_str([QuietStr("a"), SubclassText()])
    assert type(out) is str and out == "[a,sub\u00e9]"


@pytest.fixture
def int_digit_limit():
    if not hasattr(sys, "set_int_max_str_digits"):
        pytest.skip("CPython %s has no limit on int digits" % sys.version.split()[0])
    saved = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(640)
    yield 640
    sys.set_int_max_str_digits(saved)


@pytest.mark.parametrize("digits", [19, 20, 639, 640, 641, 5000])
def test_int_digit_limit_applies_as_in_str(vantro, int_digit_limit, digits):
    n = 10**(digits - 1) + 7
    for arr in ([n], [-n], [[n]]):
        assert ref.outcome(vantro.list_to_str, arr) == ref.outcome(ref.list_to_str, arr)
    payload = {"v": n}
    assert (ref.outcome(vantro.prepare_data_payload, payload)
            == ref.outcome(ref.prepare_data_payload, payload))


def test_default_int_digit_limit_applies(vantro):
    if not hasattr(sys, "get_int_max_str_digits"):
        pytest.skip("CPython %s has no limit on int digits" % sys.version.split()[0])
    limit = sys.get_int_max_str_digits()
    if limit == 0:
        pytest.skip("the limit is switched off")
    big = 10**limit  # limit + 1 digits
    got = ref.outcome(vantro.list_to_str, [big])
    assert got[0] == "raises" and got[1] is ValueError
    assert got == ref.outcome(ref.list_to_str, [big])
