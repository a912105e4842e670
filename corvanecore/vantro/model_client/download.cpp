// VantroClient streamed download: _get_stream, which writes a response body
// into a file chunk by chunk.
//
// A download either puts the complete body in the target or leaves the
// target as it was, and reports which; the target stays the same file, with
// its owner, group, mode and other hard links.
//
// - The body goes first into a new temporary file beside the target, with a
//   random name created exclusively.  A body that ends before (or runs past)
//   the length its response declares is a failed transfer, whatever the
//   HTTP stack made of it.
// - A missing target, or one with a single link whose owner, group and mode
//   the temporary file can be given, is replaced by renaming the temporary
//   file over it.  Any other target gets the complete body copied into it in
//   place, after which the temporary file is removed: a broken transfer never
//   touches it, only a local write failure during that copy can.
// - Where no temporary file can be made beside the target (a directory the
//   process may not write into, a read-only file system), and for targets
//   that are not regular files (devices, pipes), the body is written into the
//   target directly, as a plain open(target, "wb") would.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "model_client/file_system.hpp"
#include "model_client/model_client.hpp"
#include "runtime/calls.hpp"
#include "runtime/compat.hpp"
#include "runtime/errors.hpp"

namespace vantro::model_client {

namespace {

constexpr long kChunkSize = 65536;
constexpr int kTemporaryNameAttempts = 100;
constexpr long long kUnchecked = -1;  // no declared length to check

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
            const Py_ssize_t n = PyDict_CheckExact(pair) ? PyDict_GET_SIZE(pair) : Py_SIZE(pair);
            raise_format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", n);
            return -1;
        }
#endif
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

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

// ---------------------------------------------------------------------------
// Errors from the file system, raised as the interpreter raises them

/// Raises the OSError (subclass by errno) for `error`, naming `path` when
/// given; MemoryError for file_system::kNoMemory.  Returns -1.
int raise_errno(int error, PyObject* path = nullptr) noexcept {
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

// ---------------------------------------------------------------------------
// Writing the body

bool ascii_blank(char c) noexcept { return c == ' ' || c == '\t'; }

/// The text of a header value without surrounding blanks; false when the
/// value is no text.
bool header_text(PyObject* value, const char*& begin, const char*& end) noexcept {
    if (!PyUnicode_Check(value)) {
        return false;
    }
    Py_ssize_t size = 0;
    begin = PyUnicode_AsUTF8AndSize(value, &size);
    if (begin == nullptr) {
        PyErr_Clear();
        return false;
    }
    end = begin + size;
    while (begin < end && ascii_blank(*begin)) {
        ++begin;
    }
    while (end > begin && ascii_blank(end[-1])) {
        --end;
    }
    return true;
}

/// Whether a Content-Encoding value leaves the body as sent: absent, empty
/// or "identity".
bool identity_coding(PyObject* value) noexcept {
    if (value == Py_None) {
        return true;
    }
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!header_text(value, begin, end)) {
        return false;
    }
    static constexpr char kIdentity[] = "identity";
    if (end - begin == 0) {
        return true;
    }
    if (end - begin != static_cast<Py_ssize_t>(sizeof kIdentity - 1)) {
        return false;
    }
    for (std::size_t i = 0; i < sizeof kIdentity - 1; ++i) {
        char c = begin[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != kIdentity[i]) {
            return false;
        }
    }
    return true;
}

/// A Content-Length value as a number of bytes; kUnchecked when it is not
/// one plain decimal number.
long long content_length(PyObject* value) noexcept {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!header_text(value, begin, end) || begin == end || end - begin > 18) {
        return kUnchecked;
    }
    long long length = 0;
    for (const char* p = begin; p < end; ++p) {
        if (*p < '0' || *p > '9') {
            return kUnchecked;
        }
        length = length * 10 + (*p - '0');
    }
    return length;
}

/// The body length that the response declares, when it can be compared with
/// the bytes iter_content yields: a Content-Length with no content coding
/// (a coded body is decoded on the way).  kUnchecked otherwise; a response
/// without headers, or whose headers have no `get`, is no error.  0, or -1
/// with the error set when reading a header raised.
[[nodiscard]] int declared_length(const ModuleState& st, PyObject* response,
                                  long long& declared) noexcept {
    declared = kUnchecked;
    Ref headers = getattr(response, st[Name::headers]);
    Ref get = headers ? getattr(headers.get(), st[Name::get]) : Ref();
    if (!get) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    Ref coding = call(get.get(), {st[Name::content_encoding]});
    if (!coding) {
        return -1;
    }
    if (!identity_coding(coding.get())) {
        return 0;
    }
    Ref length = call(get.get(), {st[Name::content_length]});
    if (!length) {
        return -1;
    }
    declared = content_length(length.get());
    return 0;
}

/// The number of bytes in a chunk, which file.write takes as a bytes-like
/// object; -1 with the error set (TypeError for a chunk that is none).
[[nodiscard]] Py_ssize_t chunk_size(PyObject* chunk) noexcept {
    if (PyBytes_CheckExact(chunk)) {
        return PyBytes_GET_SIZE(chunk);
    }
    Py_buffer view;
    if (PyObject_GetBuffer(chunk, &view, PyBUF_SIMPLE) < 0) {
        return -1;
    }
    const Py_ssize_t size = view.len;
    PyBuffer_Release(&view);
    return size;
}

/// OSError for a body whose length differs from the declared one; -1.
int raise_length_mismatch(long long received, long long declared) noexcept {
    char message[128];
    if (received < declared) {
        std::snprintf(message, sizeof message, "Incomplete body: %lld of %lld bytes received",
                      received, declared);
    } else {
        std::snprintf(message, sizeof message,
                      "Body longer than declared: %lld bytes received, %lld declared", received,
                      declared);
    }
    PyErr_SetString(PyExc_OSError, message);
    return -1;
}

/// Writes every non-empty chunk of response.iter_content(chunk_size=65536)
/// to `file`, in order, and checks the total against the declared length.
/// 0, or -1 with the error set.
[[nodiscard]] int write_chunks(const ModuleState& st, PyObject* response, PyObject* file) noexcept {
    long long declared = kUnchecked;
    if (declared_length(st, response, declared) < 0) {
        return -1;
    }
    Ref iter_content = getattr(response, st[Name::iter_content]);
    Ref size = iter_content ? Ref::steal(PyLong_FromLong(kChunkSize)) : Ref();
    Ref chunks =
        size ? call_kw(iter_content.get(), {}, st[KwNames::chunk_size], {size.get()}) : Ref();
    Ref it = chunks ? Ref::steal(PyObject_GetIter(chunks.get())) : Ref();
    if (!it) {
        return -1;
    }
    long long received = 0;
    while (Ref chunk = Ref::steal(PyIter_Next(it.get()))) {
        const int nonempty = PyObject_IsTrue(chunk.get());
        if (nonempty == 0) {
            continue;
        }
        // Measured before it is written: a chunk that is no bytes-like
        // object is refused as file.write refuses it, before anything of it
        // is written.
        const Py_ssize_t n = nonempty < 0 ? -1 : chunk_size(chunk.get());
        if (n < 0 || !call_method(file, st[Name::write], {chunk.get()})) {
            return -1;
        }
        received += n;
    }
    if (PyErr_Occurred()) {
        return -1;
    }
    if (declared != kUnchecked && received != declared) {
        return raise_length_mismatch(received, declared);
    }
    return 0;
}

/// Closes `file` while a failure is pending, as a `with` block does; the
/// failure stays pending unless closing raised.  Returns -1.
int close_after_failure(const ModuleState& st, PyObject* file) noexcept {
    Handling failure;
    if (call_method(file, st[Name::close], {})) {
        failure.reraise();
    }
    return -1;
}

/// Writes the body to `file` and closes it, also when writing fails.  0, or
/// -1 with the error set.
[[nodiscard]] int write_and_close(const ModuleState& st, PyObject* response,
                                  PyObject* file) noexcept {
    if (write_chunks(st, response, file) < 0) {
        return close_after_failure(st, file);
    }
    return call_method(file, st[Name::close], {}) ? 0 : -1;
}

/// Runs `step` with the interpreter's lock released; its result.
template <typename Step>
auto without_interpreter(Step step) noexcept {
    PyThreadState* thread = PyEval_SaveThread();
    const auto result = step();
    PyEval_RestoreThread(thread);
    return result;
}

/// Flushes the open file object `file` to storage: its buffer, then the
/// file it writes.  0, or -1 with the error set.
[[nodiscard]] int flush_file(const ModuleState& st, PyObject* file) noexcept {
    if (!call_method(file, st[Name::flush], {})) {
        return -1;
    }
    const int fd = PyObject_AsFileDescriptor(file);
    if (fd < 0) {
        return -1;
    }
    const int error = without_interpreter([fd] { return file_system::flush(fd, true); });
    return error == 0 ? 0 : raise_errno(error);
}

/// Writes the body straight into `full`, as open(full, "wb") does; with
/// `flush`, the body is on storage before the file is closed (a regular
/// file; devices and pipes are not flushed).  0, or -1 with the error set.
[[nodiscard]] int write_in_place(const ModuleState& st, PyObject* response, PyObject* full,
                                 bool flush) noexcept {
    Ref file = call(st.builtins.open, {full, st[Name::mode_write]});
    if (!file) {
        return -1;
    }
    if (write_chunks(st, response, file.get()) < 0 || (flush && flush_file(st, file.get()) < 0)) {
        return close_after_failure(st, file.get());
    }
    return call_method(file.get(), st[Name::close], {}) ? 0 : -1;
}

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

/// The download step: creates the target directory when it is missing and
/// writes the body to the target.  0, or -1 with the error set.
[[nodiscard]] int download(const ModuleState& st, PyObject* response, PyObject* directory,
                           PyObject* full) noexcept {
    if (make_directory(st, directory) < 0) {
        return -1;
    }
    // A symlinked target: the file that the link points to is written.
    Ref target = os_path_call(st, st[Name::realpath], {full});
    if (target && finish_resolving(target, full) < 0) {
        return -1;
    }
    const int regular = target ? truth(os_path_call(st, st[Name::isfile], {target.get()})) : -1;
    const int other = regular == 0 ? truth(os_path_call(st, st[Name::exists], {target.get()})) : 0;
    if (regular < 0 || other < 0) {
        return -1;
    }
    // A device or a pipe is written in place, never replaced; so is a
    // symlink that resolves to no file (a loop), which open() refuses.
    const int unresolved =
        regular == 0 && other == 0 ? truth(os_path_call(st, st[Name::islink], {target.get()})) : 0;
    if (unresolved < 0) {
        return -1;
    }
    if (unresolved > 0) {
        return write_in_place(st, response, full, false);
    }
    // What os.path.isfile answered is a stat that may have failed (its
    // error is not raised): the target's own stat decides whether it is a
    // device or a pipe, written in place, or a regular file after all.
    const int special = other > 0 ? special_file(target.get(), full) : 0;
    if (special < 0) {
        return -1;
    }
    if (special > 0) {
        return write_in_place(st, response, full, false);
    }
    const bool existing = regular > 0 || other > 0;
    if (existing && check_writable(target.get(), full) < 0) {
        return -1;
    }
    const int through = write_through_temporary(st, response, target.get(), existing);
    if (through != 0) {
        return through > 0 ? 0 : -1;
    }
    // No temporary file can be made beside the target.
    return write_in_place(st, response, full, true);
}

/// The download step with its OSError translated: 1 when the body is in
/// place; 0 when an OSError was logged; -1 with any other error pending.
[[nodiscard]] int download_or_log(const ModuleState& st, PyObject* response, PyObject* directory,
                                  PyObject* full) noexcept {
    if (download(st, response, directory, full) == 0) {
        return 1;
    }
    if (!PyErr_ExceptionMatches(st.builtins.os_error)) {
        return -1;
    }
    Handling failure;
    Ref message =
        Ref::steal(PyUnicode_FromFormat("Cannot write to file %S: %S", full, failure.exception()));
    return message && log_error(st, message.get()) == 0 ? 0 : -1;
}

/// requests.get(address + "/" + uri, params=data, stream=True)
Ref request(const ModuleState& st, PyObject* self, PyObject* uri, PyObject* data) noexcept {
    Ref requests = global(st, Name::requests);
    Ref get = requests ? getattr(requests.get(), st[Name::get]) : Ref();
    Ref url = get ? request_url(st, self, uri) : Ref();
    return url ? call_kw(get.get(), {url.get()}, st[KwNames::params_stream], {data, Py_True})
               : Ref();
}

}  // namespace

// ---------------------------------------------------------------------------
// Body

PyObject* get_stream(const ModuleState& st, PyObject* const* args) noexcept {
    Ref response = request(st, args[0], args[1], args[2]);
    Ref status = response ? getattr(response.get(), st[Name::status_code]) : Ref();
    Ref ok = status ? Ref::steal(PyLong_FromLong(200)) : Ref();
    const int success = ok ? equals(status.get(), ok.get()) : -1;
    const int wanted = success > 0 ? PyObject_IsTrue(args[3]) : success;
    if (wanted <= 0) {
        return wanted < 0 ? nullptr : Py_NewRef(Py_None);
    }
    Ref target = Ref::borrow(args[3]);  // exactly str here
    if (PyUnicode_Tailmatch(target.get(), st[Name::tilde], 0, PY_SSIZE_T_MAX, -1) > 0) {
        target = os_path_call(st, st[Name::expanduser], {target.get()});
    }
    const int refused = target ? names_directory(st, target.get()) : -1;
    if (refused != 0) {
        return refused > 0 && log_error(st, st[Name::full_path_needed]) == 0 ? Py_NewRef(Py_None)
                                                                             : nullptr;
    }
    Ref directory;
    Ref full = full_name(st, target.get(), directory);
    const int done = full ? download_or_log(st, response.get(), directory.get(), full.get()) : -1;
    if (done <= 0) {
        return done < 0 ? nullptr : Py_NewRef(Py_None);
    }
    Ref result = Ref::steal(PyDict_New());
    if (!result || PyDict_SetItem(result.get(), st[Name::saved_to], full.get()) < 0) {
        return nullptr;
    }
    return result.release();
}

}  // namespace vantro::model_client
