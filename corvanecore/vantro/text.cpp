// Text making for the payload encoders.
#include "text.hpp"

#include <charconv>
#include <cstring>

#include "compat.hpp"
#include "runtime.hpp"

namespace vantro {

namespace {

// Renders Python values as text in two ways: to_text() returns one finished text, while
// TextBuilder gathers many pieces and allocates the result once. Both pick fast paths by exact
// type, so a subclass, which may override __str__, goes to PyObject_Str. The builder keeps ASCII
// in one byte buffer and wider texts in a list, each with its offset into that buffer, and
// finish() interleaves the two. These two names must be interned before to_text() meets a bool.
Name n_True{"True"};
Name n_False{"False"};

/// A new ASCII text from `n` bytes.
Ref ascii_text(const char* s, std::size_t n) noexcept {
    // A maximum character of 127 selects one-byte ASCII storage, which makes the plain memcpy
    // valid; every byte passed in must therefore be below 128.
    Ref out = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(n), 127));
    if (out) {
        std::memcpy(PyUnicode_DATA(out.get()), s, n);
    }
    return out;
}

/// repr(float), which is also str(float): the shortest text that reads back
/// as the same number, formatted as the interpreter formats it.
char* format_float(PyObject* value) noexcept {
    // The caller owns the returned buffer and must release it with PyMem_Free; null means an error
    // is set. The flag keeps 1.0 as "1.0" rather than "1".
    return PyOS_double_to_string(PyFloat_AS_DOUBLE(value), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
}

/// Writes `count` ASCII bytes into a text of width `kind` at `pos`.
void widen(void* data, int kind, Py_ssize_t pos, const char* s, std::size_t count) {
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

bool format_int(PyObject* value, std::string& out) {
    int overflow = 0;
    // Out-of-range values are told by the flag, since the returned -1 is also a valid number. For
    // 2**63 this returns false and leaves `out` untouched.
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0) {
        return false;
    }
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
    return true;
}

Ref to_text(PyObject* value) noexcept {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) {
        return Ref::borrow(value);
    }
    if (type == &PyBool_Type) {
        return Ref::borrow(value == Py_True ? n_True.get() : n_False.get());
    }
    if (type == &PyLong_Type) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        // An int too large for long long leaves this chain and reaches the str() call at the end.
        if (overflow == 0) {
            char buf[24];
            const auto r = std::to_chars(buf, buf + sizeof buf, v);
            return ascii_text(buf, static_cast<std::size_t>(r.ptr - buf));
        }
    } else if (type == &PyFloat_Type) {
        char* s = format_float(value);
        if (s == nullptr) {
            return {};
        }
        Ref out = ascii_text(s, std::strlen(s));
        PyMem_Free(s);
        return out;
    }
    Ref held = Ref::borrow(value);  // str() may run any code
    return Ref::steal(PyObject_Str(held.get()));
}

int TextBuilder::put_text(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0) {
        return -1;
    }
#endif
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (PyUnicode_IS_ASCII(s)) {
        ascii_.append(static_cast<const char*>(PyUnicode_DATA(s)), static_cast<std::size_t>(n));
        return 0;
    }
    // This is the upper bound of the text's storage width, not its actual highest character: "é"
    // gives 255.
    const Py_UCS4 max_char = PyUnicode_MAX_CHAR_VALUE(s);
    if (max_char > max_char_) {
        max_char_ = max_char;
    }
    piece_length_ += n;
    // An offset stays right when later appends reallocate the buffer, where a pointer would not.
    pieces_.push_back(Piece{ascii_.size(), Ref::borrow(s)});
    return 0;
}

int TextBuilder::put_value(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) {
        return put_text(value);
    }
    // When format_int() refuses a large int, no later type test matches and str() renders it.
    if (type == &PyLong_Type && format_int(value, ascii_)) {
        return 0;
    }
    if (type == &PyBool_Type) {
        ascii_.append(value == Py_True ? "True" : "False");
        return 0;
    }
    if (type == &PyFloat_Type) {
        char* s = format_float(value);
        if (s == nullptr) {
            return -1;
        }
        ascii_.append(s);
        PyMem_Free(s);
        return 0;
    }
    Ref held = Ref::borrow(value);  // str() may run any code
    Ref s = Ref::steal(PyObject_Str(held.get()));
    return s ? put_text(s.get()) : -1;
}

Ref TextBuilder::finish() {
    if (pieces_.empty()) {
        return ascii_text(ascii_.data(), ascii_.size());
    }
    const Py_ssize_t total = static_cast<Py_ssize_t>(ascii_.size()) + piece_length_;
    Ref out = Ref::steal(PyUnicode_New(total, max_char_));
    if (!out) {
        return {};
    }
    void* data = PyUnicode_DATA(out.get());
    const int kind = PyUnicode_KIND(out.get());
    Py_ssize_t pos = 0;
    std::size_t ascii_pos = 0;
    // Putting "ab", "é", "c" leaves "abc" in the buffer and one piece with ascii_end 2: the loop
    // writes "ab" at 0 and "é" at 2, and the tail copy writes "c" at 3.
    for (const Piece& p : pieces_) {
        const std::size_t run = p.ascii_end - ascii_pos;
        widen(data, kind, pos, ascii_.data() + ascii_pos, run);
        pos += static_cast<Py_ssize_t>(run);
        ascii_pos = p.ascii_end;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(p.text.get());
        // Copies across storage widths, so a narrower piece fits a wider result.
        if (PyUnicode_CopyCharacters(out.get(), pos, p.text.get(), 0, n) < 0) {
            return {};
        }
        pos += n;
    }
    widen(data, kind, pos, ascii_.data() + ascii_pos, ascii_.size() - ascii_pos);
    return out;
}

}  // namespace vantro
