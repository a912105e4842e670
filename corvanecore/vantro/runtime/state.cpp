// The state of one load of the module: its texts and keyword tuples, and
// the module's namespace with the built-ins it falls back to.
#include "runtime/state.hpp"

#include <utility>

#include "runtime/compat.hpp"
#include "runtime/errors.hpp"

namespace vantro {

int ModuleState::init(PyObject* module_object) noexcept {
    module = module_object;
    for (std::size_t i = 0; i < names::kCount; ++i) {
        names[i] = PyUnicode_InternFromString(names::kTexts[i]);
        if (names[i] == nullptr) {
            return -1;
        }
    }
    for (std::size_t i = 0; i < names::kKeywordsCount; ++i) {
        const names::Keywords& k = names::kKeywords[i];
        Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(k.count)));
        if (!tuple) {
            return -1;
        }
        for (std::size_t j = 0; j < k.count; ++j) {
            PyObject* text = names[slot(k.names[j])];
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(j), Py_NewRef(text));  // steals
        }
        kwnames[i] = tuple.release();
    }
    return 0;
}

int ModuleState::set_namespace(PyObject* module_dict, PyObject* builtins_module) noexcept {
    struct Entry {
        Name name;
        PyObject** slot;
    };
    const Entry entries[] = {{Name::staticmethod, &builtins.staticmethod},
                             {Name::open, &builtins.open},
                             {Name::OSError, &builtins.os_error},
                             {Name::IOError, &builtins.io_error}};
    for (const Entry& e : entries) {
        PyObject* name = (*this)[e.name];
        Ref value = Ref::steal(PyObject_GetAttr(builtins_module, name));
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                raise_format(PyExc_NameError, "name '%U' is not defined", name);
            }
            return -1;
        }
        Py_XSETREF(*e.slot, value.release());
    }
    Py_XSETREF(globals, Py_NewRef(module_dict));
    Py_XSETREF(builtins_dict, Py_NewRef(PyModule_GetDict(builtins_module)));
    return 0;
}

int ModuleState::traverse(visitproc visit, void* arg) noexcept {
    Py_VISIT(globals);
    Py_VISIT(builtins_dict);
    Py_VISIT(builtins.staticmethod);
    Py_VISIT(builtins.open);
    Py_VISIT(builtins.os_error);
    Py_VISIT(builtins.io_error);
    Py_VISIT(function_type);
    return 0;
}

void ModuleState::clear() noexcept {
    // The built-ins stay: a function that outlives its module's namespace
    // may still reach them, and no cycle runs through them and this module
    // alone.  Texts and tuples of texts take part in no cycle.
    Py_CLEAR(globals);
    Py_CLEAR(builtins_dict);
    Py_CLEAR(function_type);
}

void ModuleState::free() noexcept {
    clear();
    Py_CLEAR(builtins.staticmethod);
    Py_CLEAR(builtins.open);
    Py_CLEAR(builtins.os_error);
    Py_CLEAR(builtins.io_error);
    for (PyObject*& text : names) {
        Py_CLEAR(text);
    }
    for (PyObject*& tuple : kwnames) {
        Py_CLEAR(tuple);
    }
}

Ref global(const ModuleState& st, Name name) noexcept {
    PyObject* key = st[name];
    Ref value;
    int found = 0;
    if (st.globals != nullptr) {  // null once the module was cleared
        found = compat::dict_get(st.globals, key, value);
        if (found == 0 && st.builtins_dict != nullptr) {
            found = compat::dict_get(st.builtins_dict, key, value);
        }
    }
    if (found == 0) {
        raise_format(PyExc_NameError, "name '%U' is not defined", key);
    }
    return value;
}

}  // namespace vantro
