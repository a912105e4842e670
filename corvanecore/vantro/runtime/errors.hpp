// Raising as the `raise` statement does, formatted errors that keep a
// MemoryError, and the scopes that make an exception the one being handled
// (an `except` block) or set it aside.
#pragma once

#include "runtime/state.hpp"

namespace vantro {

/// raise obj: raises an exception instance (or class) the way the `raise`
/// statement does, chaining the exception being handled as its context.
/// Always returns nullptr.
PyObject* raise(Ref obj) noexcept;
/// raise callable(arg): calls the exception type with one argument, raises
/// the result.  Always returns nullptr.
PyObject* raise_with(PyObject* callable, PyObject* arg) noexcept;
/// Looks the module global `type_name` up and raises it with one argument.
PyObject* raise_global(const ModuleState& st, Name type_name, PyObject* arg) noexcept;
/// PyErr_Format(type, format, ...), except that a message that cannot be
/// made leaves its error (a MemoryError) pending: before 3.11 PyErr_Format
/// then raises `type` with no arguments instead.  Always returns nullptr.
[[gnu::cold]] PyObject* raise_format(PyObject* type, const char* format, ...) noexcept;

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

}  // namespace vantro
