// The state of one load of the module: interned names, keyword-name tuples,
// and the module's namespace with the built-ins it falls back to.
#include "runtime/runtime.hpp"

#include <mutex>

#include "runtime/compat.hpp"

namespace vantro {

namespace detail {
constinit thread_local ModuleState* t_state = nullptr;
constinit std::atomic<ModuleState*> g_sole{nullptr};
}  // namespace detail

namespace {

// What the namespace-scope Names and KwNames registered when the library
// was loaded: plain C data, the same for every interpreter.  Each
// constructor takes the next slot; nothing touches Python here.
constexpr std::size_t kMaxRegistered = 512;
const Name* g_names[kMaxRegistered];
std::size_t g_name_count = 0;
const KwNames* g_kwnames[kMaxRegistered];
std::size_t g_kwnames_count = 0;

/// Takes the next slot of a registry; a library with more entries than it
/// holds fails to load (see ModuleState::init).
std::size_t register_in(const void** registry, std::size_t& count, const void* entry) noexcept {
    if (count < kMaxRegistered) {
        registry[count] = entry;
    }
    return count++;
}

// How many states were ever made, and the lock that keeps it and g_sole
// in step.  A state made while another exists, or after one, clears g_sole
// before any code of its own runs: every thread that later runs that code
// learns of the state through its interpreter, after this, and so reads
// null.  A thread still running the first state's code reads that state
// or null, both right.
std::mutex g_sole_lock;
std::size_t g_states_made = 0;

void count_state(ModuleState* made) noexcept {
    std::lock_guard<std::mutex> hold(g_sole_lock);
    detail::g_sole.store(++g_states_made == 1 ? made : nullptr, std::memory_order_relaxed);
}

void forget_state(ModuleState* freed) noexcept {
    std::lock_guard<std::mutex> hold(g_sole_lock);
    if (detail::g_sole.load(std::memory_order_relaxed) == freed) {
        detail::g_sole.store(nullptr, std::memory_order_relaxed);
    }
}

/// A zeroed array of `n` references, or null with MemoryError set.
PyObject** new_references(std::size_t n) noexcept {
    auto* refs = static_cast<PyObject**>(PyMem_Calloc(n == 0 ? 1 : n, sizeof(PyObject*)));
    if (refs == nullptr) {
        PyErr_NoMemory();
    }
    return refs;
}

/// Drops the references of an array made by new_references, and the array.
void free_references(PyObject**& refs, std::size_t n) noexcept {
    if (refs != nullptr) {
        for (std::size_t i = 0; i < n; ++i) {
            Py_CLEAR(refs[i]);
        }
        PyMem_Free(std::exchange(refs, nullptr));
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

Name::Name(const char* text) noexcept
    : text_(text),
      slot_(register_in(reinterpret_cast<const void**>(g_names), g_name_count, this)) {}

KwNames::KwNames(std::initializer_list<const char*> names) noexcept {
    for (const char* n : names) {
        assert(count_ < kMaxNames);
        if (count_ < kMaxNames) {
            names_[count_++] = n;
        }
    }
    if (count_ > 0) {  // no keywords: nothing to build, get() stays null
        slot_ = register_in(reinterpret_cast<const void**>(g_kwnames), g_kwnames_count, this);
    }
}

const KwNames& KwNames::none() noexcept {
    static constexpr KwNames empty{};
    return empty;
}

// ---------------------------------------------------------------------------
// The state

int ModuleState::init(PyObject* module_object) noexcept {
    module = module_object;
    count_state(this);
    if (g_name_count > kMaxRegistered || g_kwnames_count > kMaxRegistered) {
        PyErr_SetString(PyExc_ImportError, "corvanecore.vantro: too many names for its registry");
        return -1;
    }
    names = new_references(g_name_count);
    kwnames = names != nullptr ? new_references(g_kwnames_count) : nullptr;
    if (kwnames == nullptr) {
        return -1;
    }
    for (std::size_t i = 0; i < g_name_count; ++i) {
        names[i] = PyUnicode_InternFromString(g_names[i]->text_);
        if (names[i] == nullptr) {
            return -1;
        }
    }
    for (std::size_t i = 0; i < g_kwnames_count; ++i) {
        const KwNames& k = *g_kwnames[i];
        Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(k.count_)));
        if (!tuple) {
            return -1;
        }
        for (std::size_t j = 0; j < k.count_; ++j) {
            PyObject* s = PyUnicode_InternFromString(k.names_[j]);
            if (s == nullptr) {
                return -1;
            }
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(j), s);  // steals s
        }
        kwnames[i] = tuple.release();
    }
    return 0;
}

int ModuleState::set_namespace(PyObject* module_dict, PyObject* builtins_module) noexcept {
    struct Entry {
        const char* name;
        PyObject** slot;
    };
    const Entry entries[] = {{"staticmethod", &builtins.staticmethod},
                             {"open", &builtins.open},
                             {"OSError", &builtins.os_error},
                             {"IOError", &builtins.io_error}};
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
    if (module != nullptr) {  // counted by init()
        forget_state(this);
    }
    clear();
    Py_CLEAR(builtins.staticmethod);
    Py_CLEAR(builtins.open);
    Py_CLEAR(builtins.os_error);
    Py_CLEAR(builtins.io_error);
    free_references(names, g_name_count);
    free_references(kwnames, g_kwnames_count);
}

// ---------------------------------------------------------------------------
// Namespace

Ref global(const Name& name) noexcept {
    const ModuleState& s = state();
    PyObject* key = name.in(s);
    PyObject* v = nullptr;
    if (s.globals != nullptr) {  // null once the module was cleared
        v = PyDict_GetItemWithError(s.globals, key);
        if (v == nullptr && !PyErr_Occurred() && s.builtins_dict != nullptr) {
            v = PyDict_GetItemWithError(s.builtins_dict, key);
        }
    }
    if (v == nullptr && !PyErr_Occurred()) {
        raise_format(PyExc_NameError, "name '%U' is not defined", key);
    }
    return Ref::borrow(v);
}

}  // namespace vantro
