// Version shims: one source for CPython 3.6 and later.  Every C API that
// differs across those versions is reached through this header, except
// where a missing feature changes a mechanism (no vectorcall protocol
// before 3.8): that fallback sits beside the fast path in the file that
// owns it.
#pragma once

#include <cstddef>

#include "runtime/ref.hpp"

/// True where the interpreter has the vectorcall protocol (3.8 and later).
#define VANTRO_HAVE_VECTORCALL (PY_VERSION_HEX >= 0x03080000)

#if PY_VERSION_HEX < 0x030A0000
static inline PyObject* Py_NewRef(PyObject* o) {
    Py_INCREF(o);
    return o;
}
static inline PyObject* Py_XNewRef(PyObject* o) {
    Py_XINCREF(o);
    return o;
}
#endif

#if PY_VERSION_HEX >= 0x03080000 && PY_VERSION_HEX < 0x03090000
#define Py_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#endif

#if PY_VERSION_HEX < 0x03070000
// 3.6 has no PyDict_GET_SIZE; the field it reads is the same.
#define PyDict_GET_SIZE(mp) (reinterpret_cast<PyDictObject*>(mp)->ma_used)
#endif

/// The name of a PyGetSetDef entry: `char*` before 3.7, `const char*` since.
#if PY_VERSION_HEX < 0x03070000
#define VANTRO_GETSET_NAME(s) const_cast<char*>(s)
#else
#define VANTRO_GETSET_NAME(s) s
#endif

#if PY_VERSION_HEX >= 0x030C0000
// 3.12 names the member types in Python.h; structmember.h only repeats them.
#define VANTRO_T_PYSSIZET Py_T_PYSSIZET
#define VANTRO_READONLY Py_READONLY
#else
#include <structmember.h>
#define VANTRO_T_PYSSIZET T_PYSSIZET
#define VANTRO_READONLY READONLY
#endif

#if PY_VERSION_HEX < 0x030D0000
// Critical sections (3.13): a per-object lock on a free-threaded build, a
// plain block wherever there is a GIL, as here.
#define Py_BEGIN_CRITICAL_SECTION(op) {
#define Py_END_CRITICAL_SECTION() }
#endif

namespace vantro::compat {

/// Whether the interpreter runs without a GIL (a free-threaded build, 3.13t
/// and later): containers that other threads may change hand out strong
/// references, and an object's mutable fields are read and written under
/// its critical section.  With a GIL, borrowed references are safe while no
/// Python code runs, and the code is what it always was.
#ifdef Py_GIL_DISABLED
constexpr bool kFreeThreaded = true;
#else
constexpr bool kFreeThreaded = false;
#endif

/// dict[key] without raising KeyError: 1 with a new reference in `value`,
/// 0 when the key is missing, -1 with the error set (a key whose hash or
/// comparison fails).
[[nodiscard]] inline int dict_get(PyObject* dict, PyObject* key, Ref& value) noexcept {
#ifdef Py_GIL_DISABLED
    PyObject* found = nullptr;
    const int rc = PyDict_GetItemRef(dict, key, &found);
    value = Ref::steal(found);
    return rc;
#else
    PyObject* found = PyDict_GetItemWithError(dict, key);  // borrowed, taken at once
    value = Ref::borrow(found);
    return found != nullptr ? 1 : PyErr_Occurred() ? -1 : 0;
#endif
}

/// list[i] (0 <= i) as long as the caller uses it, or null (no error set)
/// when the list is no longer that long.  Without a GIL another thread may
/// shrink the list or replace the item at any moment, so the item is a
/// strong reference; with one it is borrowed, valid until Python code runs
/// (a caller that runs any holds its own reference first).
class ListItem {
public:
    ListItem(PyObject* list, Py_ssize_t i) noexcept {
#ifdef Py_GIL_DISABLED
        // The length first (an atomic read): past the end PyList_GetItemRef
        // raises IndexError, which would make an exception at the end of
        // every walk only to drop it, and drop a MemoryError where that
        // fails.  A list that shrinks between the two reads still ends so.
        if (i < PyList_GET_SIZE(list)) {
            item_ = Ref::steal(PyList_GetItemRef(list, i));
            if (!item_) {
                PyErr_Clear();  // IndexError: shrunk meanwhile
            }
        }
#else
        item_ = i < PyList_GET_SIZE(list) ? PyList_GET_ITEM(list, i) : nullptr;
#endif
    }
    PyObject* get() const noexcept {
#ifdef Py_GIL_DISABLED
        return item_.get();
#else
        return item_;
#endif
    }
    explicit operator bool() const noexcept { return get() != nullptr; }

private:
#ifdef Py_GIL_DISABLED
    Ref item_;
#else
    PyObject* item_;
#endif
};

/// sys.modules[name], or a null Ref when the module is not there (no
/// error set) or with the error set when sys.modules cannot be read.
inline Ref imported_module(PyObject* name) noexcept {
#ifdef Py_GIL_DISABLED
    return Ref::steal(PyImport_GetModule(name));
#else
    return Ref::borrow(PyDict_GetItemWithError(PyImport_GetModuleDict(), name));
#endif
}

/// The flags that make a heap type as closed as a static type:
/// no attribute of it can be set, and Python code cannot instantiate it
/// (3.10 and later; before, the caller clears tp_new).
#if PY_VERSION_HEX >= 0x030A0000
constexpr unsigned long kTypeFlagsSealed =
    Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
constexpr unsigned long kTypeFlagsSealed = 0;
#endif

/// A heap type from the slot table `shape`, tied to `module` where the
/// interpreter can tie the two (3.9 and later, PEP 573).
inline Ref heap_type(PyObject* module, PyType_Spec* shape) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return Ref::steal(PyType_FromModuleAndSpec(module, shape, nullptr));
#else
    (void)module;
    return Ref::steal(PyType_FromSpec(shape));
#endif
}

/// Set in `nargsf` when the callee may use args[-1] (vectorcall's
/// PY_VECTORCALL_ARGUMENTS_OFFSET); the same bit on every version.
constexpr size_t kArgumentsOffset = size_t{1} << (8 * sizeof(size_t) - 1);
#if VANTRO_HAVE_VECTORCALL
static_assert(kArgumentsOffset == PY_VECTORCALL_ARGUMENTS_OFFSET);
#endif

/// The number of positional arguments in `nargsf`.
constexpr Py_ssize_t nargs(size_t nargsf) noexcept {
    return static_cast<Py_ssize_t>(nargsf & ~kArgumentsOffset);
}

/// Calls `callable` with `nargs(nargsf)` positional arguments followed by
/// the keyword values named by `kwnames` (a tuple of texts, or null).
inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
#elif VANTRO_HAVE_VECTORCALL
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
#else
    // 3.6 and 3.7: the fast call with a keyword-names tuple; it builds the
    // argument tuple and keyword dict itself for a callee that needs them.
    // 3.6 declares the array without const; it is only read.
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) == 0) {
        kwnames = nullptr;
    }
    return _PyObject_FastCallKeywords(callable, const_cast<PyObject**>(args), nargs(nargsf),
                                      kwnames);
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
    PyObject* result =
        vectorcall(method, args + 1, static_cast<size_t>(nargs(nargsf) - 1), kwnames);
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
