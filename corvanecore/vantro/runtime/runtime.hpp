// Runtime services shared by every subsystem: interned names, the module's
// namespace and the built-ins fixed at load, outward calls, raising with
// the interpreter's exception context, and the recursion guard.
#pragma once

#include <cassert>
#include <initializer_list>

#include "runtime/ref.hpp"

namespace vantro {

// ---------------------------------------------------------------------------
// Interned names

/// A Python text, interned once.  Every Name is a namespace-scope object;
/// construction only links it into a list (no Python involved), and the
/// module interns them all when it loads (Name::intern_all()), before any
/// other step.  The texts live for the rest of the process, so a Name has
/// no destructor.
class Name {
public:
    explicit Name(const char* text) noexcept;
    /// Borrowed, valid for the whole process once interned.
    PyObject* get() const noexcept {
        assert(obj_ != nullptr);
        return obj_;
    }
    const char* text() const noexcept { return text_; }
    /// Interns every Name; 0, or -1 with the error set.
    [[nodiscard]] static int intern_all() noexcept;

private:
    const char* text_;
    PyObject* obj_ = nullptr;
    Name* next_;
};

/// A keyword-names tuple for vectorcall, built when the module loads.
class KwNames {
public:
    KwNames(std::initializer_list<const char*> names) noexcept;
    /// No keywords, made at compile time.
    constexpr KwNames() noexcept : next_(nullptr) {}
    /// Null for no keywords, else the tuple of names (built at load).
    PyObject* get() const noexcept {
        assert(count_ == 0 || obj_ != nullptr);
        return obj_;
    }
    /// No keywords: get() is null.
    static const KwNames& none() noexcept;
    /// Builds every KwNames; 0, or -1 with the error set.
    [[nodiscard]] static int build_all() noexcept;

private:
    const char* names_[4] = {};
    Py_ssize_t count_ = 0;
    PyObject* obj_ = nullptr;
    KwNames* next_;
};

// ---------------------------------------------------------------------------
// The module's namespace and the built-ins resolved at load

/// Sets the namespace that global() reads and the built-ins it falls back
/// to.  Called once at load; both references are kept for the process.
void set_namespace(PyObject* module_dict, PyObject* builtins_dict) noexcept;

/// Looks `name` up in the module's namespace at this moment, then among the
/// built-in names; NameError when neither holds it.
Ref global(const Name& name) noexcept;

/// The built-ins that are fixed when the module loads.
struct Builtins {
    PyObject* staticmethod = nullptr;
    PyObject* open = nullptr;
    PyObject* os_error = nullptr;
    PyObject* io_error = nullptr;
};
const Builtins& builtins() noexcept;
/// Resolves the fixed built-ins from the `builtins` module; 0, or -1 with
/// NameError set when one is missing.
[[nodiscard]] int resolve_builtins(PyObject* builtins_module) noexcept;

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
