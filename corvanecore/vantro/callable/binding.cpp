// Argument binding for the module's functions: positional and keyword
// arguments bound to parameters, defaults filled in, and the exact-type
// tests, with the argument errors word for word.
#include "callable/binding.hpp"

#include "runtime/errors.hpp"

namespace vantro {

namespace {

// ---------------------------------------------------------------------------
// Argument errors, word for word

PyObject* raise_count(const FunctionDecl& decl, std::size_t nrequired, Py_ssize_t found) noexcept {
    const Py_ssize_t min = static_cast<Py_ssize_t>(nrequired);
    const Py_ssize_t max = static_cast<Py_ssize_t>(decl.nparams);
    const char* more_or_less = found < min ? "at least" : "at most";
    const Py_ssize_t expected = found < min ? min : max;
    if (min == max) {
        more_or_less = "exactly";
    }
    raise_format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 decl.name, more_or_less, expected, expected == 1 ? "" : "s", found);
    return nullptr;
}

PyObject* type_for(Annotation a) noexcept {
    switch (a) {
        case Annotation::kStr:
            return reinterpret_cast<PyObject*>(&PyUnicode_Type);
        case Annotation::kDict:
            return reinterpret_cast<PyObject*>(&PyDict_Type);
        case Annotation::kList:
            return reinterpret_cast<PyObject*>(&PyList_Type);
        default:
            return nullptr;
    }
}

/// The argument-type tests, in parameter order.  0 on success.
[[nodiscard]] int check_types(const FunctionDecl& decl, PyObject* const* bound) noexcept {
    for (std::size_t i = 0; i < decl.nparams; ++i) {
        PyObject* expected = type_for(decl.params[i].annotation);
        PyObject* v = bound[i];
        if (expected == nullptr || v == Py_None ||
            reinterpret_cast<PyObject*>(Py_TYPE(v)) == expected) {
            continue;
        }
        raise_arg_type(decl.params[i].name, reinterpret_cast<PyTypeObject*>(expected)->tp_name, v);
        return -1;
    }
    return 0;
}

/// The index of the parameter named `key` at or after `from`, or -1.
/// Identity first (names are interned), then text equality.
[[nodiscard]] Py_ssize_t find_param(const FunctionDecl& decl, PyObject* const* names, PyObject* key,
                                    std::size_t from) noexcept {
    for (std::size_t i = from; i < decl.nparams; ++i) {
        if (names[i] == key) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    for (std::size_t i = from; i < decl.nparams; ++i) {
        if (PyUnicode_Compare(names[i], key) == 0) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

/// The value passed for `name` by keyword, or null.
PyObject* find_keyword(PyObject* kwnames, PyObject* const* kwvalues, PyObject* name) noexcept {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (PyTuple_GET_ITEM(kwnames, k) == name) {
            return kwvalues[k];
        }
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0) {
            return kwvalues[k];
        }
    }
    return nullptr;
}

/// Whether one of the first `k` keywords binds to parameter `param` too.
/// Two keywords can name one parameter when they are equal texts but
/// distinct keys of the caller's dict (a str subclass with its own
/// equality).
bool claimed_before(const FunctionDecl& decl, PyObject* const* names, PyObject* kwnames,
                    Py_ssize_t k, std::size_t npos, Py_ssize_t param) noexcept {
    for (Py_ssize_t j = 0; j < k; ++j) {
        if (find_param(decl, names, PyTuple_GET_ITEM(kwnames, j), npos) == param) {
            return true;
        }
    }
    return false;
}

/// Reports the first keyword that binds to no free parameter, or to one
/// that an earlier keyword already took, in the order the caller gave them.
/// Called only when some keyword was not used.
PyObject* raise_bad_keyword(const FunctionDecl& decl, PyObject* const* names, PyObject* kwnames,
                            std::size_t npos) noexcept {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            raise_format(PyExc_TypeError, "%.200s() keywords must be strings", decl.name);
            return nullptr;
        }
        const Py_ssize_t param = find_param(decl, names, key, npos);
        const bool taken = param >= 0 ? claimed_before(decl, names, kwnames, k, npos, param)
                                      : find_param(decl, names, key, 0) >= 0;
        if (param >= 0 && !taken) {
            continue;
        }
        if (taken) {
            raise_format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         decl.name, key);
            return nullptr;
        }
        raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", decl.name,
                     key);
        return nullptr;
    }
    PyErr_SetString(PyExc_SystemError, "keyword arguments could not be bound");
    return nullptr;
}

}  // namespace

/// Binds positional and keyword arguments to parameters and fills in the
/// defaults.  0 on success, -1 with TypeError set.
int bind(const Parameters& f, PyObject* const* args, std::size_t npos, PyObject* kwnames,
         PyObject** bound) noexcept {
    const FunctionDecl& decl = f.decl;
    assert(decl.nparams <= kMaxParams &&
           PyTuple_GET_SIZE(f.param_names) == static_cast<Py_ssize_t>(decl.nparams));
    if (npos > decl.nparams) {
        raise_count(decl, f.nrequired, static_cast<Py_ssize_t>(npos));
        return -1;
    }
    for (std::size_t i = 0; i < npos; ++i) {
        bound[i] = args[i];
    }
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* const* names = &PyTuple_GET_ITEM(f.param_names, 0);
    Py_ssize_t used = 0;
    for (std::size_t i = npos; i < decl.nparams; ++i) {
        PyObject* v = nkw > 0 ? find_keyword(kwnames, args + npos, names[i]) : nullptr;
        if (v != nullptr) {
            ++used;
        } else if (i < f.nrequired) {
            raise_count(decl, f.nrequired, static_cast<Py_ssize_t>(i));
            return -1;
        } else {
            v = PyTuple_GET_ITEM(f.defaults, i - f.nrequired);
        }
        bound[i] = v;
    }
    if (used < nkw) {
        raise_bad_keyword(decl, names, kwnames, npos);
        return -1;
    }
    return check_types(decl, bound);
}

int check_unary(const FunctionDecl& decl, PyObject* const* args, Py_ssize_t npos,
                PyObject* kwnames) noexcept {
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
        raise_format(PyExc_TypeError, "%.200s() takes no keyword arguments", decl.name);
        return -1;
    }
    if (npos != 1) {
        raise_format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", decl.name,
                     npos);
        return -1;
    }
    return check_types(decl, args);
}

PyObject* raise_arg_type(const char* name, const char* expected, PyObject* given) noexcept {
    raise_format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected, Py_TYPE(given)->tp_name);
    return nullptr;
}

}  // namespace vantro
