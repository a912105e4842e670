// Raising as the `raise` statement does, and the scopes that make an
// exception the one being handled (an `except` block) or set it aside.
#include "runtime/errors.hpp"

#include <cstdarg>

#include "runtime/calls.hpp"
#include "runtime/compat.hpp"

namespace vantro {

PyObject* raise(Ref obj) noexcept {
    // An empty Ref means the call that was to make the exception failed, so its own error stays
    // pending; this lets raise_with pass the result of call() on unchecked.
    if (!obj) {
        return nullptr;
    }
    if (PyExceptionInstance_Check(obj.get())) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(obj.get())), obj.get());
        return nullptr;
    }
    if (PyExceptionClass_Check(obj.get())) {
        // The class is called with no arguments and the result goes through the same checks: an
        // instance is raised, a failed call keeps its error, and any other object ends in the
        // TypeError below.
        return raise(call(obj.get(), {}));
    }
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return nullptr;
}

PyObject* raise_with(PyObject* callable, PyObject* arg) noexcept {
    return raise(call(callable, {arg}));
}

PyObject* raise_global(const ModuleState& st, Name type_name, PyObject* arg) noexcept {
    Ref type = global(st, type_name);
    if (!type) {
        return nullptr;
    }
    return raise_with(type.get(), arg);
}

PyObject* raise_format(PyObject* type, const char* format, ...) noexcept {
    PyErr_Clear();  // replaces what is pending, as PyErr_Format does
    std::va_list args;
    va_start(args, format);
    Ref message = Ref::steal(PyUnicode_FromFormatV(format, args));
    va_end(args);
    if (message) {
        PyErr_SetObject(type, message.get());
    }
    return nullptr;
}

HandledScope::HandledScope(PyObject* exc) noexcept {
    PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_tb_);  // new references, kept
    if (exc != nullptr) {
        // PyErr_SetExcInfo steals all three references, hence the two Py_NewRef calls;
        // PyException_GetTraceback already returns a new reference, or null when there is no
        // traceback.
        PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc),
                         PyException_GetTraceback(exc));
    } else {
        PyErr_SetExcInfo(nullptr, nullptr, nullptr);
    }
}

HandledScope::~HandledScope() {
    PyErr_SetExcInfo(saved_type_, saved_value_, saved_tb_);  // steals them back
}

// Relies on exc_ being declared before scope_: members are initialised in that order, and scope_
// reads exc_.
Handling::Handling() noexcept : exc_(compat::fetch_exception()), scope_(exc_.get()) {}

PyObject* Handling::reraise() noexcept {
    if (!exc_) {
        PyErr_SetString(PyExc_SystemError, "no exception to raise again");
        return nullptr;
    }
    // Passes on a second reference, so exc_ still owns the exception and exception() stays valid
    // until the scope ends.
    compat::restore_exception(exc_.dup());
    return nullptr;
}

}  // namespace vantro
