// The download's look-ups of the module's `os` and `logging`, made at each
// use, and its file-system errors raised as the interpreter raises them.
#include <cerrno>

#include "model_client/download_steps.hpp"
#include "runtime/calls.hpp"
#include "runtime/errors.hpp"

namespace vantro::model_client::download_steps {

// The names that several of the download's files use.

// ---------------------------------------------------------------------------
// The module's `os` and `logging`, looked up at each use

/// os.<fn>(*args)
Ref os_call(const ModuleState& st, PyObject* fn, std::initializer_list<PyObject*> args) noexcept {
    Ref os = global(st, Name::os);
    Ref f = os ? getattr(os.get(), fn) : Ref();
    return f ? call(f.get(), args) : Ref();
}

/// os.path.<attr>
Ref os_path(const ModuleState& st, PyObject* attr) noexcept {
    Ref os = global(st, Name::os);
    Ref path = os ? getattr(os.get(), st[Name::path]) : Ref();
    return path ? getattr(path.get(), attr) : Ref();
}

/// os.path.<fn>(*args)
Ref os_path_call(const ModuleState& st, PyObject* fn,
                 std::initializer_list<PyObject*> args) noexcept {
    Ref f = os_path(st, fn);
    return f ? call(f.get(), args) : Ref();
}

/// The truth of a call's result; -1 when the call failed.
[[nodiscard]] int truth(const Ref& result) noexcept {
    return result ? PyObject_IsTrue(result.get()) : -1;
}

/// logging.error(message); 0, or -1 with the error set.
[[nodiscard]] int log_error(const ModuleState& st, PyObject* message) noexcept {
    Ref logging = global(st, Name::logging);
    Ref error = logging ? getattr(logging.get(), st[Name::error]) : Ref();
    return error && call(error.get(), {message}) ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Errors from the file system, raised as the interpreter raises them

/// Raises the OSError (subclass by errno) for `error`, naming `path` when
/// given; MemoryError for file_system::kNoMemory.  Returns -1.
int raise_errno(int error, PyObject* path) noexcept {
    if (error == file_system::kNoMemory) {
        PyErr_NoMemory();
        return -1;
    }
    errno = error;
    if (path != nullptr) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    } else {
        PyErr_SetFromErrno(PyExc_OSError);
    }
    return -1;
}

/// The file-system encoding of the text `path`; null with the interpreter's
/// error set (an unencodable name, a NUL in it).
Ref fs_path(PyObject* path) noexcept {
    PyObject* encoded = nullptr;
    if (PyUnicode_FSConverter(path, &encoded) == 0) {
        return {};
    }
    return Ref::steal(encoded);
}

}  // namespace vantro::model_client::download_steps
