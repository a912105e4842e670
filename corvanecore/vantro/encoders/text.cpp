// Text making for the payload encoders: the exact fast paths of str() and
// the text builder.
#include "encoders/text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "runtime/compat.hpp"
#include "runtime/state.hpp"

namespace vantro {

namespace {

// The longest text that write_scalar() writes: "-9223372036854775808" for an
// int, "-1.2345678901234567e-308" for a float.
constexpr std::size_t kScalarMax = 32;

/// A new ASCII text from `n` bytes.
Ref ascii_text(const char* s, std::size_t n) noexcept {
    Ref out = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(n), 127));
    if (out) {
        std::memcpy(PyUnicode_DATA(out.get()), s, n);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Numbers

char* put_chars(char* p, const char* s, std::size_t n) noexcept {
    std::memcpy(p, s, n);
    return p + n;
}

// The build defines VANTRO_HAVE_FLOAT_TO_CHARS after trying floating-point
// to_chars: libc++ has it without defining __cpp_lib_to_chars.
#ifndef VANTRO_HAVE_FLOAT_TO_CHARS
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
#define VANTRO_HAVE_FLOAT_TO_CHARS 1
#else
#define VANTRO_HAVE_FLOAT_TO_CHARS 0
#endif
#endif

#if VANTRO_HAVE_FLOAT_TO_CHARS

/// Lays out the shortest digits of a finite, non-negative double the way
/// repr(float) does: positional from 1e-4 up to below 1e16 (with ".0" added
/// to a whole number), else one digit, the rest after a point, and an
/// exponent of at least two digits with its sign.  Writes at most 24 bytes.
char* put_positive_double(double v, char* p) noexcept {
    char sci[kScalarMax];
    const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    // sci holds d[.ddd]e<sign><digits>: the shortest digits that read back
    // as v, the one closest to v when several are as short.
    char digits[20];
    int n = 0;
    const char* s = sci;
    for (; *s != 'e'; ++s) {
        if (*s != '.') {
            assert(n < static_cast<int>(sizeof digits));
            digits[n++] = *s;
        }
    }
    const bool negative_exponent = s[1] == '-';
    int exponent = 0;
    for (s += 2; s < r.ptr; ++s) {
        exponent = exponent * 10 + (*s - '0');
    }
    if (negative_exponent) {
        exponent = -exponent;
    }
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= -4 || point > 16) {
        *p++ = digits[0];
        if (n > 1) {
            *p++ = '.';
            p = put_chars(p, digits + 1, static_cast<std::size_t>(n - 1));
        }
        *p++ = 'e';
        *p++ = exponent < 0 ? '-' : '+';
        int e = exponent < 0 ? -exponent : exponent;
        if (e >= 100) {
            *p++ = static_cast<char>('0' + e / 100);
            e %= 100;
        }
        *p++ = static_cast<char>('0' + e / 10);
        *p++ = static_cast<char>('0' + e % 10);
        return p;
    }
    if (point <= 0) {
        p = put_chars(p, "0.000", static_cast<std::size_t>(2 - point));
        return put_chars(p, digits, static_cast<std::size_t>(n));
    }
    if (point >= n) {
        p = put_chars(p, digits, static_cast<std::size_t>(n));
        for (int i = n; i < point; ++i) {
            *p++ = '0';
        }
        return put_chars(p, ".0", 2);
    }
    p = put_chars(p, digits, static_cast<std::size_t>(point));
    *p++ = '.';
    return put_chars(p, digits + point, static_cast<std::size_t>(n - point));
}

/// repr(float), which is also str(float).  Never fails.
char* put_double(double v, char* p) noexcept {
    if (std::isnan(v)) {
        return put_chars(p, "nan", 3);  // the interpreter drops a NaN's sign
    }
    if (std::signbit(v)) {
        *p++ = '-';
        v = -v;
    }
    if (std::isinf(v)) {
        return put_chars(p, "inf", 3);
    }
    return put_positive_double(v, p);
}

#else

/// repr(float) through the interpreter's own formatting, for a standard
/// library without floating-point to_chars.  Null (no error) on failure.
char* put_double(double v, char* p) noexcept {
    char* s = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (s == nullptr) {
        PyErr_Clear();  // str() reports it again
        return nullptr;
    }
    const std::size_t n = std::strlen(s);
    p = n <= kScalarMax ? put_chars(p, s, n) : nullptr;
    PyMem_Free(s);
    return p;
}

#endif

/// Writes str(value) at `p` (room for kScalarMax bytes) when `value` is an
/// exact float, an exact bool, an exact int within 64 bits or None; returns
/// the end.  Null, with no error set, for anything else: the caller calls
/// str().
char* put_scalar(PyObject* value, char* p) noexcept {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyLong_Type) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        return overflow == 0 ? std::to_chars(p, p + kScalarMax, v).ptr : nullptr;
    }
    if (type == &PyFloat_Type) {
        return put_double(PyFloat_AS_DOUBLE(value), p);
    }
    if (type == &PyBool_Type) {
        return value == Py_True ? put_chars(p, "True", 4) : put_chars(p, "False", 5);
    }
    if (value == Py_None) {
        return put_chars(p, "None", 4);
    }
    return nullptr;
}

/// Writes `count` ASCII bytes into a text of width `kind` at `pos`.
void widen(void* data, int kind, Py_ssize_t pos, const char* s, std::size_t count) noexcept {
    switch (kind) {
        case PyUnicode_1BYTE_KIND:
            std::memcpy(static_cast<Py_UCS1*>(data) + pos, s, count);
            break;
        case PyUnicode_2BYTE_KIND:
            for (std::size_t i = 0; i < count; ++i) {
                static_cast<Py_UCS2*>(data)[pos + static_cast<Py_ssize_t>(i)] =
                    static_cast<Py_UCS2>(s[i]);
            }
            break;
        default:
            for (std::size_t i = 0; i < count; ++i) {
                static_cast<Py_UCS4*>(data)[pos + static_cast<Py_ssize_t>(i)] =
                    static_cast<Py_UCS4>(s[i]);
            }
            break;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// str()

Ref to_text(const ModuleState& st, PyObject* value) noexcept {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) {
        return Ref::borrow(value);
    }
    if (type == &PyBool_Type) {
        return Ref::borrow(st[value == Py_True ? Name::true_text : Name::false_text]);
    }
    char buf[kScalarMax];
    if (const char* end = put_scalar(value, buf)) {
        return ascii_text(buf, static_cast<std::size_t>(end - buf));
    }
    Ref held = Ref::borrow(value);  // str() may run any code
    return Ref::steal(PyObject_Str(held.get()));
}

// ---------------------------------------------------------------------------
// TextBuilder

TextBuilder::~TextBuilder() {
    if (data_ != inline_) {
        PyMem_Free(data_);
    }
    for (std::size_t i = 0; i < piece_count_; ++i) {
        Py_DECREF(pieces_[i].text);
    }
    if (pieces_ != inline_pieces_) {
        PyMem_Free(pieces_);
    }
}

namespace {

/// A block of `count` items of `size` bytes for `old` (which holds `used`
/// of them and is `inline_block` or a PyMem block), or null with
/// MemoryError set and `old` kept.
void* grow_block(void* old, void* inline_block, std::size_t used, std::size_t count,
                 std::size_t size) noexcept {
    // GCOVR_EXCL_START: no text reaches half the address space; the test
    // keeps the size within what PyUnicode_New accepts all the same.
    if (count > static_cast<std::size_t>(PY_SSIZE_T_MAX) / size) {
        PyErr_NoMemory();
        return nullptr;
    }
    // GCOVR_EXCL_STOP
    void* block = nullptr;
    if (old == inline_block) {
        block = PyMem_Malloc(count * size);
        if (block != nullptr) {
            std::memcpy(block, old, used * size);
        }
    } else {
        block = PyMem_Realloc(old, count * size);
    }
    if (block == nullptr) {
        PyErr_NoMemory();
    }
    return block;
}

}  // namespace

int TextBuilder::grow(std::size_t n) noexcept {
    std::size_t capacity = capacity_ * 2;
    if (capacity - size_ < n) {
        capacity = size_ + n;
    }
    void* data = grow_block(data_, inline_, size_, capacity, 1);
    if (data == nullptr) {
        return -1;
    }
    data_ = static_cast<char*>(data);
    capacity_ = capacity;
    return 0;
}

int TextBuilder::add_piece(PyObject* text) noexcept {
    if (piece_count_ == piece_capacity_) {
        const std::size_t capacity = piece_capacity_ * 2;
        void* pieces = grow_block(pieces_, inline_pieces_, piece_count_, capacity, sizeof(Piece));
        if (pieces == nullptr) {
            Py_DECREF(text);
            return -1;
        }
        pieces_ = static_cast<Piece*>(pieces);
        piece_capacity_ = capacity;
    }
    pieces_[piece_count_++] = Piece{size_, text};
    return 0;
}

int TextBuilder::put_text(PyObject* s) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0) {
        return -1;
    }
#endif
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (PyUnicode_IS_ASCII(s)) {
        const auto count = static_cast<std::size_t>(n);
        char* at = reserve(count);
        if (at == nullptr) {
            return -1;
        }
        std::memcpy(at, PyUnicode_DATA(s), count);
        size_ += count;
        return 0;
    }
    if (add_piece(Py_NewRef(s)) < 0) {
        return -1;
    }
    const Py_UCS4 max_char = PyUnicode_MAX_CHAR_VALUE(s);
    if (max_char > max_char_) {
        max_char_ = max_char;
    }
    piece_length_ += n;
    return 0;
}

int TextBuilder::put_value(PyObject* value) noexcept {
    if (Py_TYPE(value) == &PyUnicode_Type) {
        return put_text(value);
    }
    char* p = reserve(kScalarMax);
    if (p == nullptr) {
        return -1;
    }
    if (const char* end = put_scalar(value, p)) {
        assert(end >= p && end - p <= static_cast<std::ptrdiff_t>(kScalarMax));
        size_ += static_cast<std::size_t>(end - p);
        return 0;
    }
    Ref held = Ref::borrow(value);  // str() may run any code
    Ref s = Ref::steal(PyObject_Str(held.get()));
    return s ? put_text(s.get()) : -1;
}

Ref TextBuilder::finish() noexcept {
    if (piece_count_ == 0) {
        return ascii_text(data_, size_);
    }
    const Py_ssize_t total = static_cast<Py_ssize_t>(size_) + piece_length_;
    Ref out = Ref::steal(PyUnicode_New(total, max_char_));
    if (!out) {
        return {};
    }
    void* data = PyUnicode_DATA(out.get());
    const int kind = PyUnicode_KIND(out.get());
    Py_ssize_t pos = 0;
    std::size_t ascii_pos = 0;
    for (std::size_t i = 0; i < piece_count_; ++i) {
        const Piece& p = pieces_[i];
        assert(p.ascii_end >= ascii_pos && p.ascii_end <= size_);
        const std::size_t run = p.ascii_end - ascii_pos;
        widen(data, kind, pos, data_ + ascii_pos, run);
        pos += static_cast<Py_ssize_t>(run);
        ascii_pos = p.ascii_end;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(p.text);
        // GCOVR_EXCL_START: `out` is new, unshared and as wide as the widest
        // piece, each piece is ready (put_text), and the range fits: the
        // copy's refusals cannot happen here.
        if (PyUnicode_CopyCharacters(out.get(), pos, p.text, 0, n) < 0) {
            return {};
        }
        // GCOVR_EXCL_STOP
        pos += n;
    }
    assert(pos + static_cast<Py_ssize_t>(size_ - ascii_pos) == total);
    widen(data, kind, pos, data_ + ascii_pos, size_ - ascii_pos);
    return out;
}

}  // namespace vantro
