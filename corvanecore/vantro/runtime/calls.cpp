// Outward calls: vectorcall with a free slot before the arguments, keyword
// calls with keyword-name tuples made once, and the interpreter's `+` and
// `==` as the module's Python would evaluate them.
#include "runtime/calls.hpp"

#include <algorithm>
#include <cassert>

#include "runtime/compat.hpp"

namespace vantro {

namespace {

/// The most arguments (with keyword values and a receiver) one call passes.
constexpr std::size_t kMaxCallArgs = 8;

/// Lays `receiver` (when not null), `args` and `kwvalues` out after one
/// free slot, so that a callee that prepends an argument (a bound method)
/// can use the slot instead of copying.  Returns the first used slot, or
/// null with SystemError when the call is larger than the buffer.
PyObject** lay_out(PyObject* (&stack)[kMaxCallArgs + 1], PyObject* receiver,
                   std::initializer_list<PyObject*> args,
                   std::initializer_list<PyObject*> kwvalues) noexcept {
    // GCOVR_EXCL_START: every call site passes a fixed list of no more than
    // kMaxCallArgs arguments, so no input takes this branch; it stands
    // against a call site added with more.
    if ((receiver != nullptr) + args.size() + kwvalues.size() > kMaxCallArgs) {
        PyErr_SetString(PyExc_SystemError, "too many arguments for an outward call");
        return nullptr;
    }
    // GCOVR_EXCL_STOP
    std::size_t n = 1;
    if (receiver != nullptr) {
        stack[n++] = receiver;
    }
    for (PyObject* a : args) {
        stack[n++] = a;
    }
    for (PyObject* v : kwvalues) {
        stack[n++] = v;
    }
    assert(n <= kMaxCallArgs + 1);
    return stack + 1;
}

}  // namespace

Ref call(PyObject* callable, std::initializer_list<PyObject*> args) noexcept {
    return call_kw(callable, args, nullptr, {});
}

Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames,
            std::initializer_list<PyObject*> kwvalues) noexcept {
    PyObject* stack[kMaxCallArgs + 1] = {};
    PyObject** first = lay_out(stack, nullptr, args, kwvalues);
    if (first == nullptr) {
        return {};
    }
    const size_t nargs = args.size() | compat::kArgumentsOffset;
    return Ref::steal(compat::vectorcall(callable, first, nargs, kwnames));
}

Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) noexcept {
    return call_method_kw(obj, name, args, nullptr, {});
}

Ref call_method_kw(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args,
                   PyObject* kwnames, std::initializer_list<PyObject*> kwvalues) noexcept {
    PyObject* stack[kMaxCallArgs + 1] = {};
    PyObject** first = lay_out(stack, obj, args, kwvalues);
    if (first == nullptr) {
        return {};
    }
    const size_t nargs = (1 + args.size()) | compat::kArgumentsOffset;
    return Ref::steal(compat::vectorcall_method(name, first, nargs, kwnames));
}

Ref concat(std::initializer_list<PyObject*> parts) noexcept {
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 0;
    for (PyObject* p : parts) {
        if (!PyUnicode_CheckExact(p)) {
            // Some part is no text: the interpreter's `+`, left to right.
            Ref sum = Ref::borrow(*parts.begin());
            for (auto it = parts.begin() + 1; sum && it != parts.end(); ++it) {
                sum = add(sum.get(), *it);
            }
            return sum;
        }
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(p) < 0) {
            return {};
        }
#endif
        const Py_ssize_t n = PyUnicode_GET_LENGTH(p);
        if (n > PY_SSIZE_T_MAX - length) {
            PyErr_SetString(PyExc_OverflowError, "strings are too large to concat");
            return {};
        }
        length += n;
        max_char = std::max(max_char, PyUnicode_MAX_CHAR_VALUE(p));
    }
    // Every part is exactly a text: one new text, copied once.
    Ref out = Ref::steal(PyUnicode_New(length, max_char));
    Py_ssize_t pos = 0;
    for (auto it = parts.begin(); out && it != parts.end(); ++it) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(*it);
        if (PyUnicode_CopyCharacters(out.get(), pos, *it, 0, n) < 0) {
            return {};
        }
        pos += n;
    }
    return out;
}

int equals(PyObject* a, PyObject* b) noexcept {
    if (Py_TYPE(a) == Py_TYPE(b) && (PyLong_CheckExact(a) || PyUnicode_CheckExact(a))) {
        // Equality of exact ints and texts runs no code and holds for identity.
        return PyObject_RichCompareBool(a, b, Py_EQ);
    }
    Ref result = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
    if (!result) {
        return -1;
    }
    return PyObject_IsTrue(result.get());
}

}  // namespace vantro
