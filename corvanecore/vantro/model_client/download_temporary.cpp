// A download's temporary file beside the target: created exclusively under
// a random name, written, committed over the target (renamed over it, or
// copied into it), and removed after a failure.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "model_client/download_steps.hpp"
#include "runtime/calls.hpp"
#include "runtime/errors.hpp"

namespace vantro::model_client::download_steps {

namespace {

constexpr int kTemporaryNameAttempts = 100;

// ---------------------------------------------------------------------------
// The temporary file

/// A random name for a temporary file.
Ref temporary_name() noexcept {
    const uint64_t bits = without_interpreter([] { return file_system::random_bits(); });
    char name[48];
    std::snprintf(name, sizeof name, ".vantro-%016llx.part", static_cast<unsigned long long>(bits));
    return Ref::steal(PyUnicode_FromString(name));
}

/// Creates a new temporary file in `directory`, exclusively (as open(path,
/// "xb") does; readable by its owner alone with `owner_only`): its path goes
/// to `path`, its descriptor to `fd`.  1 when made; 0 when this directory
/// takes no new file (no permission, a read-only file system; no error
/// pending); -1 with the error set and no file made.
[[nodiscard]] int create_temporary(const ModuleState& st, PyObject* directory, bool owner_only,
                                   Ref& path, file_system::Fd& fd) noexcept {
    for (int attempt = 0;; ++attempt) {
        Ref name = temporary_name();
        path = name ? os_path_call(st, st[Name::join], {directory, name.get()}) : Ref();
        Ref bytes = path ? fs_path(path.get()) : Ref();
        if (!bytes) {
            return -1;
        }
        const char* c_path = PyBytes_AS_STRING(bytes.get());
        const int error = without_interpreter(
            [&] { return file_system::create_exclusive(c_path, owner_only, fd); });
        if (error == 0) {
            return 1;
        }
        if (fd.get() >= 0) {
            // Made, but not given its mode: it goes again at once.
            (void)fd.close();
            ::unlink(c_path);
        }
        if (error == EACCES || error == EPERM || error == EROFS) {
            return 0;
        }
        if (error != EEXIST || attempt + 1 == kTemporaryNameAttempts) {
            return raise_errno(error, path.get());
        }
    }
}

/// Removes the temporary file while a failure is pending; the failure
/// stays pending, unless the removal raised something other than OSError.
void remove_temporary_after_failure(const ModuleState& st, PyObject* temporary) noexcept {
    Handling failure;
    if (!os_call(st, st[Name::remove], {temporary})) {
        if (!PyErr_ExceptionMatches(st.builtins.os_error)) {
            return;  // raised while handling the failure
        }
        PyErr_Clear();
    }
    failure.reraise();
}

// ---------------------------------------------------------------------------
// Committing the complete body

/// The directory part of the absolute file-system path `path` ("/" for a
/// file at the root); null with the error set.
Ref directory_of(PyObject* path) noexcept {
    const char* begin = PyBytes_AS_STRING(path);
    const char* slash = std::strrchr(begin, '/');
    const Py_ssize_t size = slash == nullptr ? 0 : slash == begin ? 1 : slash - begin;
    return Ref::steal(PyBytes_FromStringAndSize(size > 0 ? begin : ".", size > 0 ? size : 1));
}

/// Puts the complete temporary file, open as `fd`, in place of `target`:
/// renamed over it when that keeps the target's identity (see
/// rename_keeps_identity) or there is no target, otherwise copied into it
/// and removed.  The body is on storage before it counts: the temporary
/// file is flushed before the rename and the directory after it, a target
/// copied into is flushed before it is closed.  `fd` is closed.  0, or -1
/// with the error set; `renamed` says whether the temporary file is gone.
[[nodiscard]] int commit(const ModuleState& st, file_system::Fd& fd, PyObject* temporary,
                         PyObject* target, bool existing, bool& renamed) noexcept {
    renamed = false;
    Ref to = fs_path(target);
    Ref from = to ? fs_path(temporary) : Ref();
    Ref directory = from ? directory_of(to.get()) : Ref();
    if (!directory) {
        return -1;
    }
    const char* c_from = PyBytes_AS_STRING(from.get());
    const char* c_to = PyBytes_AS_STRING(to.get());
    bool keeps = true;
    const char* failed = nullptr;
    const int error = without_interpreter([&] {
        int result = existing ? file_system::commit_existing(c_from, c_to, keeps, failed) : 0;
        if (result == 0 && keeps) {
            failed = nullptr;  // a flush fails as a write does, naming no file
            result = file_system::flush(fd.get(), false);
        }
        const int closed = fd.close();
        return result != 0 ? result : closed;
    });
    if (error != 0) {
        PyObject* name = failed == c_to ? target : failed == c_from ? temporary : nullptr;
        return raise_errno(error, name);
    }
    if (!keeps) {
        renamed = true;  // copied into the target, and removed
        return 0;
    }
    if (!os_call(st, st[Name::replace], {temporary, target})) {
        return -1;
    }
    renamed = true;
    const char* c_directory = PyBytes_AS_STRING(directory.get());
    const int flushed =
        without_interpreter([c_directory] { return file_system::flush_directory(c_directory); });
    return flushed == 0 ? 0 : raise_errno(flushed);
}

}  // namespace

/// Writes the body into a temporary file beside `target` and commits it.
/// 1 when the body is in place; 0 when no temporary file can be made there
/// (nothing written, no error pending); -1 with the error pending and the
/// temporary file removed.
[[nodiscard]] int write_through_temporary(const ModuleState& st, PyObject* response,
                                          PyObject* target, bool existing) noexcept {
    Ref directory = os_path_call(st, st[Name::dirname], {target});
    if (!directory) {
        return -1;
    }
    // The body of an existing target may be private: the temporary file is
    // its owner's alone until the commit gives it the target's mode.
    Ref temporary;
    file_system::Fd fd;
    const int made = create_temporary(st, directory.get(), existing, temporary, fd);
    if (made <= 0) {
        return made;
    }
    // From here on the file exists, and every failure removes it.
    Ref number = Ref::steal(PyLong_FromLong(fd.get()));
    Ref file = number ? call_kw(st.builtins.open, {number.get(), st[Name::mode_write]},
                                st[KwNames::closefd], {Py_False})
                      : Ref();
    bool renamed = false;
    if (!file || write_and_close(st, response, file.get()) < 0 ||
        commit(st, fd, temporary.get(), target, existing, renamed) < 0) {
        if (!renamed) {
            (void)fd.close();
            remove_temporary_after_failure(st, temporary.get());
        }
        return -1;
    }
    return 1;
}

}  // namespace vantro::model_client::download_steps
