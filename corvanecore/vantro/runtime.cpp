// Runtime services: interned names, namespace look-ups, outward calls and
// raising with the interpreter's exception context.
#include "runtime.hpp"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#endif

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

/// The lowest address of this thread's stack, and the lowest address that
/// nested encoding may reach, which leaves a margin for the interpreter's
/// own work below it.
struct StackBounds {
    std::uintptr_t low = 0;
    std::uintptr_t floor = 0;
};

/// Looked up once per thread; all zero where the platform does not tell.
const StackBounds& stack_bounds() noexcept {
    thread_local StackBounds bounds;
    thread_local bool known = false;
    if (!known) {
        known = true;
#if defined(__linux__)
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* base = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attr, &base, &size) == 0) {
                bounds.low = reinterpret_cast<std::uintptr_t>(base);
                bounds.floor = bounds.low + std::min<std::size_t>(size / 4, 256 * 1024);
            }
            pthread_attr_destroy(&attr);
        }
#endif
    }
    return bounds;
}

/// True when the stack is nearly used up.  Code running on a stack of its
/// own (outside the thread's) is not judged.
bool stack_low() noexcept {
    char here = 0;
    const auto at = reinterpret_cast<std::uintptr_t>(&here);
    const StackBounds& b = stack_bounds();
    return at >= b.low && at < b.floor;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

Name::Name(const char* text) noexcept : text_(text), next_(g_names) { g_names = this; }

bool Name::intern_one() noexcept {
    if (obj_ != nullptr) {
        return true;
    }
    PyObject* s = PyUnicode_InternFromString(text_);
    if (s == nullptr) {
        return false;
    }
    if (obj_ == nullptr) {
        obj_ = s;
    } else {
        Py_DECREF(s);  // interned meanwhile, by code that ran during the allocation
    }
    return true;
}

bool Name::intern(std::span<Name* const> names) noexcept {
    for (Name* n : names) {
        if (!n->intern_one()) {
            return false;
        }
    }
    return true;
}

bool Name::intern_all() noexcept {
    for (Name* n = g_names; n != nullptr; n = n->next_) {
        if (!n->intern_one()) {
            return false;
        }
    }
    return true;
}

KwNames::KwNames(std::initializer_list<const char*> names) noexcept : next_(g_kwnames) {
    if (names.size() == 0) {
        next_ = nullptr;  // no keywords: nothing to build, get() stays null
        return;
    }
    for (const char* n : names) {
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
        if (k->obj_ == nullptr) {  // else built meanwhile, by code run by the allocation
            k->obj_ = tuple.release();
        }
    }
    return true;
}

namespace detail {

bool g_runtime_ready = false;

bool make_runtime_ready() noexcept {
    if (!Name::intern_all() || !KwNames::build_all()) {
        return false;
    }
    g_runtime_ready = true;
    return true;
}

}  // namespace detail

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

PyObject* module_namespace() noexcept { return g_globals; }
PyObject* builtins_namespace() noexcept { return g_builtins_dict; }

const Builtins& builtins() noexcept { return g_builtins; }

void adopt_builtins(const Builtins& resolved) noexcept {
    PyObject* Builtins::* const slots[] = {&Builtins::staticmethod, &Builtins::open,
                                           &Builtins::os_error, &Builtins::io_error};
    for (PyObject* Builtins::* slot : slots) {
        Py_XSETREF(g_builtins.*slot, Py_XNewRef(resolved.*slot));
    }
}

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

namespace {

/// The most arguments (with keyword values and a receiver) one call passes.
constexpr std::size_t kMaxCallArgs = 8;

// At most kMaxCallArgs pointers, copied by the loops as written.  The
// compiler would make them a call to the C library's memcpy, and a release
// frame, which otherwise needs nothing of the C library, would depend on it:
// one more library for every import to look through.
#if defined(__clang__)
#define VANTRO_COPY_IN_PLACE __attribute__((no_builtin("memcpy")))
#else
#define VANTRO_COPY_IN_PLACE
#endif

/// Lays `receiver` (when not null), `args` and `kwvalues` out after one
/// free slot, so that a callee that prepends an argument (a bound method)
/// can use the slot instead of copying.  Returns the first used slot, or
/// null with SystemError when the call is larger than the buffer.
VANTRO_COPY_IN_PLACE PyObject** lay_out(PyObject* (&stack)[kMaxCallArgs + 1], PyObject* receiver,
                                        std::initializer_list<PyObject*> args,
                                        std::initializer_list<PyObject*> kwvalues) noexcept {
    if ((receiver != nullptr) + args.size() + kwvalues.size() > kMaxCallArgs) {
        PyErr_SetString(PyExc_SystemError, "too many arguments for an outward call");
        return nullptr;
    }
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
    return stack + 1;
}

}  // namespace

Ref call(PyObject* callable, std::initializer_list<PyObject*> args) noexcept {
    return call_kw(callable, args, KwNames::none(), {});
}

Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, const KwNames& kwnames,
            std::initializer_list<PyObject*> kwvalues) noexcept {
    PyObject* stack[kMaxCallArgs + 1] = {};
    PyObject** first = lay_out(stack, nullptr, args, kwvalues);
    if (first == nullptr) {
        return {};
    }
    const size_t nargs = args.size() | compat::kArgumentsOffset;
    return Ref::steal(compat::vectorcall(callable, first, nargs, kwnames.get()));
}

Ref call_method(PyObject* obj, const Name& name, std::initializer_list<PyObject*> args) noexcept {
    return call_method_kw(obj, name, args, KwNames::none(), {});
}

Ref call_method_kw(PyObject* obj, const Name& name, std::initializer_list<PyObject*> args,
                   const KwNames& kwnames, std::initializer_list<PyObject*> kwvalues) noexcept {
    PyObject* stack[kMaxCallArgs + 1] = {};
    PyObject** first = lay_out(stack, obj, args, kwvalues);
    if (first == nullptr) {
        return {};
    }
    const size_t nargs = (1 + args.size()) | compat::kArgumentsOffset;
    return Ref::steal(compat::vectorcall_method(name.get(), first, nargs, kwnames.get()));
}

Ref getattr(PyObject* obj, const Name& name) noexcept {
    return Ref::steal(PyObject_GetAttr(obj, name.get()));
}

Ref getitem(PyObject* obj, PyObject* key) noexcept {
    return Ref::steal(PyObject_GetItem(obj, key));
}

Ref add(PyObject* a, PyObject* b) noexcept { return Ref::steal(PyNumber_Add(a, b)); }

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

HandledScope::HandledScope(PyObject* exc) noexcept {
    PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_tb_);  // new references, kept
    if (exc != nullptr) {
        PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc),
                         PyException_GetTraceback(exc));
    } else {
        PyErr_SetExcInfo(nullptr, nullptr, nullptr);
    }
}

HandledScope::~HandledScope() {
    PyErr_SetExcInfo(saved_type_, saved_value_, saved_tb_);  // steals them back
}

Handling::Handling() noexcept : exc_(compat::fetch_exception()), scope_(exc_.get()) {}

PyObject* Handling::reraise() noexcept {
    if (!exc_) {
        PyErr_SetString(PyExc_SystemError, "no exception to raise again");
        return nullptr;
    }
    compat::restore_exception(exc_.dup());
    return nullptr;
}

RecursionGuard::RecursionGuard(const char* where) noexcept {
    if (t_nesting >= kMaxNesting || stack_low()) {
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
