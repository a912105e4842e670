// Version shims: the module is written for CPython 3.8 and later; every C API
// that differs across those versions is reached through this header.
#pragma once

#include "ref.hpp"

#if PY_VERSION_HEX < 0x030A0000
static inline PyObject* Py_NewRef(PyObject* o) {
    Py_INCREF(o);
    return o;
}
#endif

#if PY_VERSION_HEX < 0x03090000
#define Py_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#endif

namespace vantro::compat {

inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargs,
                            PyObject* kwnames) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, nargs, kwnames);
#else
    return _PyObject_Vectorcall(callable, args, nargs, kwnames);
#endif
}

/// Calls method `name` of args[0] with the remaining arguments (`nargsf`
/// counts args[0]) and keyword values named by `kwnames`.
inline PyObject* vectorcall_method(PyObject* name, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_VectorcallMethod(name, args, nargsf, kwnames);
#else
    PyObject* method = PyObject_GetAttr(args[0], name);
    if (method == nullptr) {
        return nullptr;
    }
    const size_t nargs = PyVectorcall_NARGS(nargsf) - 1;
    PyObject* result = _PyObject_Vectorcall(method, args + 1, nargs, kwnames);
    Py_DECREF(method);
    return result;
#endif
}

/// Takes the pending exception as a normalised instance carrying its
/// traceback.  An exception must be set.
inline Ref fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) {
        PyException_SetTraceback(value, tb);
    }
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
#endif
}

/// Makes `exc` (an exception instance) the pending exception again, as it is.
inline void restore_exception(Ref exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    PyObject* value = exc.release();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

}  // namespace vantro::compat
