// What the steps of a streamed download (download*.cpp) share: the
// module's `os` and `logging`, file-system errors raised as the interpreter
// raises them, running a step without the interpreter's lock, and each
// file's steps that another file calls.
#pragma once

#include <initializer_list>

#include "model_client/file_system.hpp"
#include "runtime/ref.hpp"
#include "runtime/state.hpp"

namespace vantro::model_client::download_steps {

// The module's `os` and `logging`, looked up at each use (download_os.cpp).

/// os.<fn>(*args)
Ref os_call(const ModuleState& st, PyObject* fn, std::initializer_list<PyObject*> args) noexcept;
/// os.path.<attr>
Ref os_path(const ModuleState& st, PyObject* attr) noexcept;
/// os.path.<fn>(*args)
Ref os_path_call(const ModuleState& st, PyObject* fn,
                 std::initializer_list<PyObject*> args) noexcept;
/// The truth of a call's result; -1 when the call failed.
[[nodiscard]] int truth(const Ref& result) noexcept;
/// logging.error(message); 0, or -1 with the error set.
[[nodiscard]] int log_error(const ModuleState& st, PyObject* message) noexcept;

// Errors from the file system, raised as the interpreter raises them
// (download_os.cpp).

/// Raises the OSError (subclass by errno) for `error`, naming `path` when
/// given; MemoryError for file_system::kNoMemory.  Returns -1.
int raise_errno(int error, PyObject* path = nullptr) noexcept;
/// The file-system encoding of the text `path`; null with the interpreter's
/// error set (an unencodable name, a NUL in it).
Ref fs_path(PyObject* path) noexcept;

/// Runs `step` with the interpreter's lock released; its result.
template <typename Step>
auto without_interpreter(Step step) noexcept {
    PyThreadState* thread = PyEval_SaveThread();
    const auto result = step();
    PyEval_RestoreThread(thread);
    return result;
}

// The target: its path, its directory, what kind of file it is
// (download_target.cpp).

/// os.path.isdir(target) or target.endswith(os.path.sep); -1 on error.
[[nodiscard]] int names_directory(const ModuleState& st, PyObject* target) noexcept;
/// os.path.join(*os.path.split(os.path.abspath(target))), and the directory.
Ref full_name(const ModuleState& st, PyObject* target, Ref& directory) noexcept;
/// Refuses an existing target that this process may not write into, as
/// open(full, "wb") does.  0, or -1 with the error set.
[[nodiscard]] int check_writable(PyObject* target, PyObject* full) noexcept;
/// Creates the target directory when it is missing, as os.makedirs does.
/// 0, or -1 with the error set.
[[nodiscard]] int make_directory(const ModuleState& st, PyObject* directory) noexcept;
/// Finishes resolving the symlinks of `target`, os.path.realpath's answer
/// for `full`.  0, or -1 with the error set.
[[nodiscard]] int finish_resolving(Ref& target, PyObject* full) noexcept;
/// Whether the existing `target` is a special file, written in place: 1, or
/// 0 for a regular file; -1 with the error set (a directory among them).
[[nodiscard]] int special_file(PyObject* target, PyObject* full) noexcept;

// Writing the body (download_body.cpp).

/// Writes the body to `file` and closes it, also when writing fails.  0, or
/// -1 with the error set.
[[nodiscard]] int write_and_close(const ModuleState& st, PyObject* response,
                                  PyObject* file) noexcept;
/// Writes the body straight into `full`, as open(full, "wb") does, flushed
/// to storage with `flush`.  0, or -1 with the error set.
[[nodiscard]] int write_in_place(const ModuleState& st, PyObject* response, PyObject* full,
                                 bool flush) noexcept;

// The temporary file and its commit (download_temporary.cpp).

/// Writes the body into a temporary file beside `target` and commits it.
/// 1 when the body is in place; 0 when no temporary file can be made there;
/// -1 with the error pending.
[[nodiscard]] int write_through_temporary(const ModuleState& st, PyObject* response,
                                          PyObject* target, bool existing) noexcept;

}  // namespace vantro::model_client::download_steps
