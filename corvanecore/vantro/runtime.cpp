// Runtime services: interned names, namespace look-ups, outward calls and
// raising with the interpreter's exception context.
#include "runtime.hpp"

#include "compat.hpp"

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

// Our own bound on nested encoding, below any C stack it could exhaust.
constexpr int kMaxNesting = 4000;
thread_local int t_nesting = 0;

}  // namespace

// ---------------------------------------------------------------------------
// Names

Name::Name(const char* text) noexcept : text_(text), next_(g_names) { g_names = this; }

bool Name::intern_all() noexcept {
    for (Name* n = g_names; n != nullptr; n = n->next_) {
        if (n->obj_ == nullptr) {
            n->obj_ = PyUnicode_InternFromString(n->text_);
            if (n->obj_ == nullptr) {
                return false;
            }
        }
    }
    return true;
}

KwNames::KwNames(std::initializer_list<const char*> names) noexcept : next_(g_kwnames) {
    for (const char* n : names) {
        if (count_ < 4) {
            names_[count_++] = n;
        }
    }
    g_kwnames = this;
}

bool KwNames::build_all() noexcept {
    for (KwNames* k = g_kwnames; k != nullptr; k = k->next_) {
        if (k->obj_ != nullptr) {
            continue;
        }
        Ref tuple = Ref::steal(PyTuple_New(k->count_));
        if (!tuple) {
            return false;
        }
        for (Py_ssize_t i = 0; i < k->count_; ++i) {
            PyObject* s = PyUnicode_InternFromString(k->names_[i]);
            if (s == nullptr) {
                return false;
            }
            PyTuple_SET_ITEM(tuple.get(), i, s);  // steals s
        }
        k->obj_ = tuple.release();
    }
    return true;
}

// ---------------------------------------------------------------------------
// Namespace

void set_namespace(PyObject* module_dict, PyObject* builtins_dict) noexcept {
    Py_XSETREF(g_globals, Py_NewRef(module_dict));
    Py_XSETREF(g_builtins_dict, Py_NewRef(builtins_dict));
}

Ref global(const Name& name) noexcept {
    PyObject* v = PyDict_GetItemWithError(g_globals, name.get());
    if (v == nullptr && !PyErr_Occurred()) {
        v = PyDict_GetItemWithError(g_builtins_dict, name.get());
        if (v == nullptr && !PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
        }
    }
    return Ref::borrow(v);
}

const Builtins& builtins() noexcept { return g_builtins; }

bool resolve_builtins(PyObject* builtins_module) noexcept {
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
            return false;
        }
        Ref value = Ref::steal(PyObject_GetAttr(builtins_module, name.get()));
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
            }
            return false;
        }
        *e.slot = value.release();  // held for the process
    }
    return true;
}

// ---------------------------------------------------------------------------
// Calls

Ref call(PyObject* callable, std::initializer_list<PyObject*> args) noexcept {
    return Ref::steal(compat::vectorcall(callable, args.begin(), args.size(), nullptr));
}

Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, const KwNames& kwnames,
            std::initializer_list<PyObject*> kwvalues) noexcept {
    PyObject* stack[8];
    size_t n = 0;
    for (PyObject* a : args) {
        stack[n++] = a;
    }
    for (PyObject* v : kwvalues) {
        stack[n++] = v;
    }
    return Ref::steal(compat::vectorcall(callable, stack, args.size(), kwnames.get()));
}

Ref call_method(PyObject* obj, const Name& name, std::initializer_list<PyObject*> args) noexcept {
    PyObject* stack[8];
    size_t n = 0;
    stack[n++] = obj;
    for (PyObject* a : args) {
        stack[n++] = a;
    }
    return Ref::steal(compat::vectorcall_method(name.get(), stack, n));
}

Ref getattr(PyObject* obj, const Name& name) noexcept {
    return Ref::steal(PyObject_GetAttr(obj, name.get()));
}

Ref getitem(PyObject* obj, PyObject* key) noexcept {
    return Ref::steal(PyObject_GetItem(obj, key));
}

Ref add(PyObject* a, PyObject* b) noexcept { return Ref::steal(PyNumber_Add(a, b)); }

int equals(PyObject* a, PyObject* b) noexcept {
    Ref result = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
    if (!result) {
        return -1;
    }
    return PyObject_IsTrue(result.get());
}

Ref text(const char* s) noexcept { return Ref::steal(PyUnicode_FromString(s)); }

// ---------------------------------------------------------------------------
// Raising

PyObject* raise(Ref obj) noexcept {
    if (!obj) {
        return nullptr;
    }
    if (PyExceptionInstance_Check(obj.get())) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(obj.get())), obj.get());
        return nullptr;
    }
    if (PyExceptionClass_Check(obj.get())) {
        return raise(call(obj.get(), {}));
    }
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return nullptr;
}

PyObject* raise_with(PyObject* callable, PyObject* arg) noexcept {
    return raise(call(callable, {arg}));
}

PyObject* raise_global(const Name& type_name, PyObject* arg) noexcept {
    Ref type = global(type_name);
    if (!type) {
        return nullptr;
    }
    return raise_with(type.get(), arg);
}

Handling::Handling() noexcept {
    exc_ = compat::fetch_exception();
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_GetExcInfo(&type, &value, &tb);
    saved_ = PyTuple_Pack(3, type ? type : Py_None, value ? value : Py_None, tb ? tb : Py_None);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    if (saved_ == nullptr) {
        // Out of memory while saving: keep the original error pending.
        PyErr_Clear();
    }
    PyObject* e = exc_.get();
    PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(e))), Py_NewRef(e),
                     PyException_GetTraceback(e));
}

Handling::~Handling() {
    if (saved_ == nullptr) {
        PyErr_SetExcInfo(nullptr, nullptr, nullptr);
        return;
    }
    auto item = [this](Py_ssize_t i) -> PyObject* {
        PyObject* v = PyTuple_GET_ITEM(saved_, i);
        return v == Py_None ? nullptr : Py_NewRef(v);
    };
    PyErr_SetExcInfo(item(0), item(1), item(2));
    Py_CLEAR(saved_);
}

PyObject* Handling::reraise() noexcept {
    compat::restore_exception(exc_.dup());
    return nullptr;
}

RecursionGuard::RecursionGuard(const char* where) noexcept {
    if (t_nesting >= kMaxNesting) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        return;
    }
    if (Py_EnterRecursiveCall(where) != 0) {
        return;
    }
    ++t_nesting;
    entered_ = true;
}

RecursionGuard::~RecursionGuard() {
    if (entered_) {
        --t_nesting;
        Py_LeaveRecursiveCall();
    }
}

}  // namespace vantro
