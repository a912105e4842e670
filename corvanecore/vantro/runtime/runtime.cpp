// Interned names, keyword-name tuples, and the module's namespace with the
// built-ins it falls back to.
#include "runtime/runtime.hpp"

#include "runtime/compat.hpp"

namespace vantro {

namespace {

// Heads of the registration lists.  Plain pointers with trivial
// destructors: nothing here touches Python when the process ends.
Name* g_names = nullptr;
KwNames* g_kwnames = nullptr;

// The module's namespace and the built-ins' namespace, held for the process.
PyObject* g_globals = nullptr;
PyObject* g_builtins_dict = nullptr;
Builtins g_builtins;

}  // namespace

// ---------------------------------------------------------------------------
// Names

Name::Name(const char* text) noexcept : text_(text), next_(g_names) { g_names = this; }

int Name::intern_all() noexcept {
    for (Name* n = g_names; n != nullptr; n = n->next_) {
        if (n->obj_ == nullptr) {
            n->obj_ = PyUnicode_InternFromString(n->text_);  // held for the process
            if (n->obj_ == nullptr) {
                return -1;
            }
        }
    }
    return 0;
}

KwNames::KwNames(std::initializer_list<const char*> names) noexcept : next_(g_kwnames) {
    if (names.size() == 0) {
        next_ = nullptr;  // no keywords: nothing to build, get() stays null
        return;
    }
    for (const char* n : names) {
        assert(count_ < 4);
        if (count_ < 4) {
            names_[count_++] = n;
        }
    }
    g_kwnames = this;
}

const KwNames& KwNames::none() noexcept {
    static const KwNames empty{};
    return empty;
}

int KwNames::build_all() noexcept {
    for (KwNames* k = g_kwnames; k != nullptr; k = k->next_) {
        if (k->obj_ != nullptr) {
            continue;
        }
        Ref tuple = Ref::steal(PyTuple_New(k->count_));
        if (!tuple) {
            return -1;
        }
        for (Py_ssize_t i = 0; i < k->count_; ++i) {
            PyObject* s = PyUnicode_InternFromString(k->names_[i]);
            if (s == nullptr) {
                return -1;
            }
            PyTuple_SET_ITEM(tuple.get(), i, s);  // steals s
        }
        k->obj_ = tuple.release();  // held for the process
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Namespace

void set_namespace(PyObject* module_dict, PyObject* builtins_dict) noexcept {
    Py_XSETREF(g_globals, Py_NewRef(module_dict));
    Py_XSETREF(g_builtins_dict, Py_NewRef(builtins_dict));
}

Ref global(const Name& name) noexcept {
    assert(g_globals != nullptr && g_builtins_dict != nullptr);  // set at load
    PyObject* v = PyDict_GetItemWithError(g_globals, name.get());
    if (v == nullptr && !PyErr_Occurred()) {
        v = PyDict_GetItemWithError(g_builtins_dict, name.get());
        if (v == nullptr && !PyErr_Occurred()) {
            raise_format(PyExc_NameError, "name '%U' is not defined", name.get());
        }
    }
    return Ref::borrow(v);
}

const Builtins& builtins() noexcept { return g_builtins; }

int resolve_builtins(PyObject* builtins_module) noexcept {
    struct Entry {
        const char* name;
        PyObject** slot;
    };
    const Entry entries[] = {{"staticmethod", &g_builtins.staticmethod},
                             {"open", &g_builtins.open},
                             {"OSError", &g_builtins.os_error},
                             {"IOError", &g_builtins.io_error}};
    for (const Entry& e : entries) {
        Ref name = Ref::steal(PyUnicode_InternFromString(e.name));
        if (!name) {
            return -1;
        }
        Ref value = Ref::steal(PyObject_GetAttr(builtins_module, name.get()));
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                raise_format(PyExc_NameError, "name '%U' is not defined", name.get());
            }
            return -1;
        }
        *e.slot = value.release();  // held for the process
    }
    return 0;
}

}  // namespace vantro
