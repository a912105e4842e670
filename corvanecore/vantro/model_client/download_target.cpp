// The download's target: the path it is given (unpacked, refused when it
// names a directory, made absolute), its directory (made when missing), its
// symlinks resolved, and what kind of file it is (a special file, a
// directory, one this process may not write).
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "model_client/download_steps.hpp"
#include "runtime/calls.hpp"
#include "runtime/compat.hpp"
#include "runtime/errors.hpp"

namespace vantro::model_client::download_steps {

namespace {

// ---------------------------------------------------------------------------
// The target path

/// a, b = pair, with the interpreter's unpacking errors; 0, or -1 with the
/// error set.
[[nodiscard]] int unpack_pair(PyObject* pair, Ref& a, Ref& b) noexcept {
    Ref it = Ref::steal(PyObject_GetIter(pair));
    if (!it) {
        // A type without __iter__ that is a sequence gets an iterator; one
        // that is none fails here with this TypeError.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(pair)->tp_iter == nullptr) {
            raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(pair)->tp_name);
        }
        return -1;
    }
    Ref* slots[] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        *slots[i] = Ref::steal(PyIter_Next(it.get()));
        if (!*slots[i]) {
            if (!PyErr_Occurred()) {
                raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                             i);
            }
            return -1;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
#if PY_VERSION_HEX >= 0x030E0000
        // From 3.14 the interpreter names the count of an exact list, tuple
        // or dict, as it stands once the third item was taken.
        if (PyList_CheckExact(pair) || PyTuple_CheckExact(pair) || PyDict_CheckExact(pair)) {
            // (The list's and the dict's sizes are read as their own
            // accessors read them, which another thread's change cannot tear.)
            const Py_ssize_t n = PyDict_CheckExact(pair)   ? PyDict_GET_SIZE(pair)
                                 : PyList_CheckExact(pair) ? PyList_GET_SIZE(pair)
                                                           : PyTuple_GET_SIZE(pair);
            raise_format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", n);
            return -1;
        }
#endif
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

/// os.path.isdir(target) or target.endswith(os.path.sep); -1 on error.
[[nodiscard]] int names_directory(const ModuleState& st, PyObject* target) noexcept {
    const int isdir = truth(os_path_call(st, st[Name::isdir], {target}));
    if (isdir != 0) {
        return isdir;
    }
    Ref sep = os_path(st, st[Name::sep]);
    return truth(sep ? call_method(target, st[Name::endswith], {sep.get()}) : Ref());
}

/// os.path.join(*os.path.split(os.path.abspath(target))), and the directory.
Ref full_name(const ModuleState& st, PyObject* target, Ref& directory) noexcept {
    Ref absolute = os_path_call(st, st[Name::abspath], {target});
    Ref parts = absolute ? os_path_call(st, st[Name::split], {absolute.get()}) : Ref();
    Ref file_name;
    if (!parts || unpack_pair(parts.get(), directory, file_name) < 0) {
        return {};
    }
    return os_path_call(st, st[Name::join], {directory.get(), file_name.get()});
}

/// An existing target that this process may not write into is refused as
/// open(full, "wb") refuses it, before the body is read.  0, or -1 with the
/// error set.
[[nodiscard]] int check_writable(PyObject* target, PyObject* full) noexcept {
    Ref bytes = fs_path(target);
    if (!bytes) {
        return -1;
    }
    const char* path = PyBytes_AS_STRING(bytes.get());
    const int error = without_interpreter([path] { return file_system::check_writable(path); });
    return error == 0 || error == ENOENT ? 0 : raise_errno(error, full);
}

/// Creates the target directory when it is missing, as os.makedirs does,
/// and flushes the names of the directories made to storage.  Another
/// thread or process making it meanwhile is no failure (a name there that
/// is no directory still is).  0, or -1 with the error set.
[[nodiscard]] int make_directory(const ModuleState& st, PyObject* directory) noexcept {
    const int present = truth(os_path_call(st, st[Name::exists], {directory}));
    if (present != 0) {
        return present < 0 ? -1 : 0;
    }
    // A name that cannot be a path (a NUL, an unencodable character) is
    // refused by os.makedirs, with its own error, as before.
    Ref bytes = fs_path(directory);
    if (!bytes) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
            return -1;
        }
        PyErr_Clear();
    }
    const char* path = bytes ? PyBytes_AS_STRING(bytes.get()) : nullptr;
    const int levels =
        path == nullptr ? 0
                        : without_interpreter([path] { return file_system::missing_levels(path); });
    if (levels < 0) {
        return raise_errno(levels);
    }
    if (!os_call(st, st[Name::makedirs], {directory})) {
        if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) {
            return -1;
        }
        Handling failure;
        const int isdir = truth(os_path_call(st, st[Name::isdir], {directory}));
        if (isdir <= 0) {
            if (isdir == 0) {
                failure.reraise();
            }
            return -1;
        }
    }
    if (levels == 0) {
        return 0;
    }
    const int error =
        without_interpreter([path, levels] { return file_system::flush_parents(path, levels); });
    return error == 0 ? 0 : raise_errno(error);
}

/// Finishes resolving `target`, os.path.realpath's answer for `full`.  That
/// function takes a symlink whose lstat or readlink fails for a file of its
/// own and returns the link itself, which the download would then replace.
/// A target that is still a symlink is resolved by the system (realpath(3));
/// one that resolves to no file stays as it is (a loop, which open()
/// refuses).  A target that does not exist yet, or whose path the later
/// steps refuse, is left to them.  0, or -1 with the OSError of the failed
/// step, naming `full`, set.
[[nodiscard]] int finish_resolving(Ref& target, PyObject* full) noexcept {
    Ref bytes = fs_path(target.get());
    if (!bytes) {
        return -1;
    }
    const char* path = PyBytes_AS_STRING(bytes.get());
    char* resolved = nullptr;
    const int error = without_interpreter([path, &resolved] {
        struct stat st;
        if (::lstat(path, &st) != 0) {
            const int e = errno;
            return e == ENOENT || e == ENOTDIR || e == ELOOP || e == ENAMETOOLONG ? 0 : e;
        }
        if (!S_ISLNK(st.st_mode)) {
            return 0;
        }
        resolved = ::realpath(path, nullptr);
        return resolved != nullptr || errno == ELOOP ? 0 : errno;
    });
    if (error != 0) {
        return raise_errno(error, full);
    }
    if (resolved != nullptr) {
        target = Ref::steal(PyUnicode_DecodeFSDefault(resolved));
        std::free(resolved);
    }
    return target ? 0 : -1;
}

/// Whether the existing `target`, which os.path.isfile did not take for a
/// regular file, is one that is written in place (a character or block
/// device, a pipe, a socket): 1, or 0 for a regular file.  A directory is
/// refused as open(full, "wb") refuses it.  -1 with the OSError naming
/// `full` set when the stat fails or the target is a directory.
[[nodiscard]] int special_file(PyObject* target, PyObject* full) noexcept {
    Ref bytes = fs_path(target);
    if (!bytes) {
        return -1;
    }
    const char* path = PyBytes_AS_STRING(bytes.get());
    mode_t type = 0;
    const int error =
        without_interpreter([path, &type] { return file_system::file_type(path, type); });
    if (error != 0) {
        return raise_errno(error, full);
    }
    if (type == S_IFDIR) {
        return raise_errno(EISDIR, full);
    }
    return type == S_IFREG ? 0 : 1;
}

}  // namespace vantro::model_client::download_steps
