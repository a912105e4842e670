"""Hypothesis strategies for the payload tests: texts of every width the
interpreter stores, ints of any size, floats with their edge cases, objects
whose str() is their own, and nested lists of all of these."""

import enum
import math
import struct

from hypothesis import strategies as st


def chars(lo, hi):
    return st.integers(lo, hi).map(chr)


# Texts of every width the interpreter stores: ASCII, latin-1, the basic
# plane, the astral planes, and lone surrogates.
WIDTHS = {
    "ascii": chars(0, 0x7F),
    "latin1": chars(0x80, 0xFF),
    "bmp": st.one_of(chars(0x100, 0xD7FF), chars(0xE000, 0xFFFF)),
    "astral": chars(0x10000, 0x10FFFF),
    "surrogate": chars(0xD800, 0xDFFF),
}
texts = st.text(alphabet=st.one_of(*WIDTHS.values()), max_size=12)

INT_EDGES = [0, 1, -1, 9, 10, -10, 2**31 - 1, -2**31, 2**53 + 1,
             2**63 - 1, -2**63, 2**63, -2**63 - 1, 2**64 - 1, 2**64, -2**64, 10**19, -10**19,
             10**100, -(10**100)]
ints = st.one_of(st.integers(), st.integers(-2**70, 2**70), st.sampled_from(INT_EDGES),
                 st.integers(-10**40, 10**40))


def double(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


FLOAT_EDGES = [0.0, -0.0, math.nan, -math.nan, math.inf, -math.inf, 5e-324, -5e-324,
               2.2250738585072014e-308, 2.225073858507201e-308, 1.7976931348623157e308,
               1e16, 9999999999999998.0, 1e16 + 2, 1e-5, 1e-4, 0.0001, 9.999999999999999e-05,
               1e-05 * (1 + 2**-52), 0.1, 0.5, 1.0, 100.0, 1e22, 1e23, 2.0**63, 2.0**64,
               123456789012345680.0, 0.30000000000000004, 1 / 3]
floats = st.one_of(
    st.floats(),
    st.floats(allow_subnormal=True, min_value=-1e-300, max_value=1e-300),
    st.floats(min_value=1e15, max_value=1e17),
    st.floats(min_value=1e-6, max_value=1e-3),
    st.integers(0, 2**64 - 1).map(double),
    st.sampled_from(FLOAT_EDGES),
)


class LoudInt(int):
    def __str__(self):
        return "loud-int"


class LoudFloat(float):
    def __str__(self):
        return "loud-float"


class LoudStr(str):
    def __str__(self):
        return "loud-str"


class QuietStr(str):
    pass


class Color(enum.IntEnum):
    RED = 1


class WideText:
    """An object whose text is of a width chosen by the test."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    def __repr__(self):
        return "WideText(%r)" % self.text


class SubclassText:
    def __str__(self):
        return QuietStr("sub\u00e9")


others = st.one_of(
    st.none(), st.booleans(), st.tuples(ints, texts), st.dictionaries(texts, ints, max_size=2),
    st.builds(LoudInt, ints), st.builds(LoudFloat, floats), st.builds(LoudStr, texts),
    st.builds(QuietStr, texts), st.just(Color.RED), st.builds(complex, floats, floats),
    st.builds(WideText, texts), st.just(SubclassText()), st.binary(max_size=4),
)
scalars = st.one_of(texts, ints, floats, others)
nested = st.recursive(scalars, lambda inner: st.lists(inner, max_size=5), max_leaves=40)
