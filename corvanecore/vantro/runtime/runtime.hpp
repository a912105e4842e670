// Runtime services shared by every subsystem: the state of one load of the
// module (interned names, the namespace and the built-ins fixed at load),
// outward calls, raising with the interpreter's exception context, and the
// recursion guard.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <initializer_list>

#include "runtime/ref.hpp"

namespace vantro {

// ---------------------------------------------------------------------------
// The state of one load of the module
//
// Everything the module's code reads besides its arguments belongs to one
// module object: the namespace its functions read, the built-ins they fall
// back to, the interned names and keyword tuples, and the function type.
// Each import of the module, in each interpreter, makes a module of its
// own with a state of its own; nothing made by the interpreter is shared
// between two of them.  The code finds the state of the function being run
// through the calling thread (StateScope): a call of one of the module's
// functions, and the module's initialisation, make their module's state
// the current one for the thread while they run.

struct ModuleState;

/// The state that the running function belongs to.  Valid only inside a
/// StateScope, which every entry from the interpreter opens.
inline ModuleState& state() noexcept;

/// Makes `s` the calling thread's current state for the scope's lifetime,
/// and the one current before it current again at exit.  Scopes nest: a
/// function of one load may call Python code that calls a function of
/// another.
class StateScope {
public:
    inline explicit StateScope(ModuleState& s) noexcept;
    inline ~StateScope();
    StateScope(const StateScope&) = delete;
    StateScope& operator=(const StateScope&) = delete;

private:
    ModuleState** slot_;  // the thread's variable, found once
    ModuleState* saved_;
};

// ---------------------------------------------------------------------------
// Interned names

/// A Python text, interned by each load of the module.  Every Name is a
/// namespace-scope object; construction only gives it a slot number (no
/// Python involved), and each module state interns all of them in its own
/// interpreter when it is made (ModuleState::init()), before any other step.
/// get() reads the text of the current state.
class Name {
public:
    explicit Name(const char* text) noexcept;
    /// Borrowed from the current state, valid while it lives.
    PyObject* get() const noexcept;
    /// Borrowed from `s`.
    PyObject* in(const ModuleState& s) const noexcept;
    const char* text() const noexcept { return text_; }

private:
    friend struct ModuleState;
    const char* text_;
    std::size_t slot_;
};

/// A keyword-names tuple for vectorcall, built by each module state.
class KwNames {
public:
    KwNames(std::initializer_list<const char*> names) noexcept;
    /// No keywords.
    constexpr KwNames() noexcept {}
    /// Null for no keywords, else the tuple of names of the current state.
    PyObject* get() const noexcept;
    /// The same, of `s`.
    PyObject* in(const ModuleState& s) const noexcept;
    /// No keywords: get() is null.
    static const KwNames& none() noexcept;

private:
    friend struct ModuleState;
    static constexpr std::size_t kMaxNames = 4;
    const char* names_[kMaxNames] = {};
    std::size_t count_ = 0;
    std::size_t slot_ = 0;
};

/// The built-ins that are fixed when the module loads.
struct Builtins {
    PyObject* staticmethod = nullptr;
    PyObject* open = nullptr;
    PyObject* os_error = nullptr;
    PyObject* io_error = nullptr;
};

/// What one module object owns (its PEP 489 module state).  Made zeroed by
/// the interpreter with the module; every reference is strong.
struct ModuleState {
    PyObject* module;         // the module object itself (borrowed: it owns this)
    PyObject* globals;        // the module's namespace
    PyObject* builtins_dict;  // the namespace of `builtins`, the fallback
    Builtins builtins;
    PyObject* function_type;  // the type of the module's functions
    PyObject** names;         // one interned text per Name
    PyObject** kwnames;       // one tuple per KwNames

    /// Interns the names and builds the keyword tuples: the first step of a
    /// load.  0, or -1 with the error set.
    [[nodiscard]] int init(PyObject* module_object) noexcept;
    /// Sets the namespace that global() reads and the built-ins it falls
    /// back to, from the `builtins` module; 0, or -1 with NameError set when
    /// a fixed built-in is missing.
    [[nodiscard]] int set_namespace(PyObject* module_dict, PyObject* builtins_module) noexcept;
    int traverse(visitproc visit, void* arg) noexcept;
    /// Drops what may take part in a reference cycle (the namespace and the
    /// function type); a function called afterwards finds no names.
    void clear() noexcept;
    /// Drops everything; the state is not used again.
    void free() noexcept;
};

namespace detail {
// The calling thread's current state; set only by StateScope.
extern constinit thread_local ModuleState* t_state __attribute__((visibility("hidden")));
// The process's one state while it is the only one ever made, else null
// for good (ModuleState::init and free keep it so).  While it is set, any
// function being run is one of its module's, so the state is known without
// asking the thread: the common case of one import in one interpreter
// reads its names as cheaply as a process-wide table would.
extern std::atomic<ModuleState*> g_sole __attribute__((visibility("hidden")));
}  // namespace detail

inline ModuleState& state() noexcept {
    ModuleState* sole = detail::g_sole.load(std::memory_order_relaxed);
    if (sole != nullptr) {
        assert(detail::t_state == nullptr || detail::t_state == sole);
        return *sole;
    }
    assert(detail::t_state != nullptr);  // an entry from the interpreter opened a scope
    return *detail::t_state;
}

inline StateScope::StateScope(ModuleState& s) noexcept : slot_(&detail::t_state), saved_(*slot_) {
    *slot_ = &s;
}

inline StateScope::~StateScope() { *slot_ = saved_; }

inline PyObject* Name::get() const noexcept { return in(state()); }

inline PyObject* Name::in(const ModuleState& s) const noexcept {
    assert(s.names[slot_] != nullptr);
    return s.names[slot_];
}

inline PyObject* KwNames::in(const ModuleState& s) const noexcept {
    return count_ == 0 ? nullptr : s.kwnames[slot_];
}

inline PyObject* KwNames::get() const noexcept {
    return count_ == 0 ? nullptr : state().kwnames[slot_];
}

inline const Builtins& builtins() noexcept { return state().builtins; }

/// Looks `name` up in the module's namespace at this moment, then among the
/// built-in names; NameError when neither holds it.
Ref global(const Name& name) noexcept;

// ---------------------------------------------------------------------------
// Outward calls.  Every function returns a null Ref with the error set on
// failure; every argument is borrowed and must be kept alive by the caller.

Ref call(PyObject* callable, std::initializer_list<PyObject*> args) noexcept;
/// Calls with positional `args` followed by keyword values `kwvalues`,
/// named by `kwnames`.
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, const KwNames& kwnames,
            std::initializer_list<PyObject*> kwvalues) noexcept;
/// obj.name(*args)
Ref call_method(PyObject* obj, const Name& name, std::initializer_list<PyObject*> args) noexcept;
/// obj.name(*args, **dict(zip(kwnames, kwvalues)))
Ref call_method_kw(PyObject* obj, const Name& name, std::initializer_list<PyObject*> args,
                   const KwNames& kwnames, std::initializer_list<PyObject*> kwvalues) noexcept;
/// obj.name
Ref getattr(PyObject* obj, const Name& name) noexcept;
/// obj[key]
Ref getitem(PyObject* obj, PyObject* key) noexcept;
inline Ref getitem(PyObject* obj, const Name& key) noexcept { return getitem(obj, key.get()); }
/// The text (or any object) made by `a + b`, the interpreter's `+`.
Ref add(PyObject* a, PyObject* b) noexcept;
/// parts[0] + parts[1] + ..., the interpreter's `+` from left to right, made
/// in one step when every part is exactly a text.
Ref concat(std::initializer_list<PyObject*> parts) noexcept;
/// `a == b` as the interpreter evaluates it in an `if`: compare, then truth.
[[nodiscard]] int equals(PyObject* a, PyObject* b) noexcept;
/// A new text from UTF-8 bytes known to be valid.
Ref text(const char* s) noexcept;

// ---------------------------------------------------------------------------
// Raising

/// raise obj: raises an exception instance (or class) the way the `raise`
/// statement does, chaining the exception being handled as its context.
/// Always returns nullptr.
PyObject* raise(Ref obj) noexcept;
/// raise callable(arg): calls the exception type with one argument, raises
/// the result.  Always returns nullptr.
PyObject* raise_with(PyObject* callable, PyObject* arg) noexcept;
/// Looks the module global `type_name` up and raises it with one argument.
PyObject* raise_global(const Name& type_name, PyObject* arg) noexcept;
/// PyErr_Format(type, format, ...), except that a message that cannot be
/// made leaves its error (a MemoryError) pending: before 3.11 PyErr_Format
/// then raises `type` with no arguments instead.  Always returns nullptr.
PyObject* raise_format(PyObject* type, const char* format, ...) noexcept;

/// Makes `exc` (an exception instance, or nothing when null) the exception
/// being handled for the scope's lifetime; the one handled before is
/// restored at exit.
class HandledScope {
public:
    explicit HandledScope(PyObject* exc) noexcept;
    ~HandledScope();
    HandledScope(const HandledScope&) = delete;
    HandledScope& operator=(const HandledScope&) = delete;

private:
    // The exception handled before the scope; owned, handed back at exit.
    PyObject* saved_type_ = nullptr;
    PyObject* saved_value_ = nullptr;
    PyObject* saved_tb_ = nullptr;
};

/// An `except` block: takes the pending exception and makes it the one being
/// handled for the scope's lifetime, so every exception raised inside the
/// scope gets it as its __context__, as the interpreter does inside an
/// `except` clause.  The previously handled exception is restored at exit.
class Handling {
public:
    /// Takes the pending exception (one must be set).
    Handling() noexcept;
    /// The exception being handled (borrowed for the scope's lifetime).
    PyObject* exception() const noexcept { return exc_.get(); }
    /// Raises the handled exception again, unchanged; returns nullptr.
    PyObject* reraise() noexcept;

private:
    Ref exc_;             // taken first,
    HandledScope scope_;  // then made the handled one
};

/// Sets the exception being handled aside for the scope's lifetime, so that
/// errors raised and cleared inside it get no __context__ and the
/// interpreter does not walk the handled exception's context chain.  Before
/// 3.9 that walk never ends when the chain holds a cycle, so a scope that
/// may raise while an arbitrary exception is handled runs inside this one.
class NotHandling : public HandledScope {
public:
    NotHandling() noexcept : HandledScope(nullptr) {}
};

/// Py_EnterRecursiveCall / Py_LeaveRecursiveCall as a scope, for one level
/// of nested encoding.  Besides the interpreter's limit it has a fixed depth
/// bound of its own and a check of the thread's remaining C stack, so that
/// neither a raised recursion limit nor a thread with a small stack (nor
/// Python code between the levels) can exhaust the C stack.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) noexcept;
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    /// False when the limit was reached; RecursionError is then set.
    bool ok() const noexcept { return entered_; }

private:
    bool entered_ = false;
};

}  // namespace vantro
