// Outward calls: vectorcall with a free slot before the arguments, keyword
// calls with keyword-name tuples made once per load, and the interpreter's
// `+` and `==` as the module's Python would evaluate them.
//
// Every function returns a null Ref with the error set on failure; every
// argument is borrowed and must be kept alive by the caller.  Texts and
// keyword tuples come from the caller's state (`st[Name::...]`).
#pragma once

#include <initializer_list>

#include "runtime/ref.hpp"

namespace vantro {

/// callable(*args)
Ref call(PyObject* callable, std::initializer_list<PyObject*> args) noexcept;
/// callable(*args, **dict(zip(kwnames, kwvalues))); `kwnames` is a tuple of
/// texts as long as `kwvalues`.
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames,
            std::initializer_list<PyObject*> kwvalues) noexcept;
/// obj.name(*args)
Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) noexcept;
/// obj.name(*args, **dict(zip(kwnames, kwvalues)))
Ref call_method_kw(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args,
                   PyObject* kwnames, std::initializer_list<PyObject*> kwvalues) noexcept;
/// obj.name
inline Ref getattr(PyObject* obj, PyObject* name) noexcept {
    return Ref::steal(PyObject_GetAttr(obj, name));
}
/// obj[key]
inline Ref getitem(PyObject* obj, PyObject* key) noexcept {
    return Ref::steal(PyObject_GetItem(obj, key));
}
/// The text (or any object) made by `a + b`, the interpreter's `+`.
inline Ref add(PyObject* a, PyObject* b) noexcept { return Ref::steal(PyNumber_Add(a, b)); }
/// parts[0] + parts[1] + ..., the interpreter's `+` from left to right, made
/// in one step when every part is exactly a text.
Ref concat(std::initializer_list<PyObject*> parts) noexcept;
/// `a == b` as the interpreter evaluates it in an `if`: compare, then truth.
[[nodiscard]] int equals(PyObject* a, PyObject* b) noexcept;
/// A new text from UTF-8 bytes known to be valid.
inline Ref text(const char* s) noexcept { return Ref::steal(PyUnicode_FromString(s)); }

}  // namespace vantro
