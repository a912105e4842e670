// VantroClient streamed download: _get_stream, which writes a response body
// into a file chunk by chunk.
//
// A regular target is never written in place: the body goes into a new
// temporary file beside it, which replaces the target only once the whole
// body is on disk.  So the target holds either the complete new body or
// whatever it held before, and a failed download is reported as a failure.
// Targets that are not regular files (devices, pipes) cannot be replaced
// and are written directly.
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "compat.hpp"
#include "model_client.hpp"
#include "names.hpp"
#include "runtime.hpp"

namespace vantro::model_client {

namespace {

Name n_iter_content{"iter_content"};
Name n_expanduser{"expanduser"};
Name n_isdir{"isdir"};
Name n_isfile{"isfile"};
Name n_exists{"exists"};
Name n_sep{"sep"};
Name n_abspath{"abspath"};
Name n_realpath{"realpath"};
Name n_split{"split"};
Name n_dirname{"dirname"};
Name n_join{"join"};
Name n_makedirs{"makedirs"};
Name n_replace{"replace"};
Name n_remove{"remove"};
Name n_stat{"stat"};
Name n_chmod{"chmod"};
Name n_st_mode{"st_mode"};
Name n_endswith{"endswith"};
Name n_write{"write"};
Name n_close{"close"};
Name n_saved_to{"saved_to"};
Name n_tilde{"~"};
Name n_mode_write{"wb"};
Name n_mode_create{"xb"};
Name n_full_path_needed{"Must have full path to save to"};
KwNames kw_get{"params", "stream"};
KwNames kw_chunk_size{"chunk_size"};

constexpr long kChunkSize = 65536;
constexpr long kPermissionBits = 0777;
constexpr int kTemporaryNameAttempts = 100;

// ---------------------------------------------------------------------------
// The module's `os` and `logging`, looked up at each use

/// os.<fn>(*args)
Ref os_call(const Name& fn, std::initializer_list<PyObject*> args) noexcept {
    Ref os = global(names::os);
    Ref f = os ? getattr(os.get(), fn) : Ref();
    return f ? call(f.get(), args) : Ref();
}

/// os.path.<attr>
Ref os_path(const Name& attr) noexcept {
    Ref os = global(names::os);
    Ref path = os ? getattr(os.get(), names::path) : Ref();
    return path ? getattr(path.get(), attr) : Ref();
}

/// os.path.<fn>(*args)
Ref os_path_call(const Name& fn, std::initializer_list<PyObject*> args) noexcept {
    Ref f = os_path(fn);
    return f ? call(f.get(), args) : Ref();
}

/// The truth of a call's result; -1 when the call failed.
int truth(const Ref& result) noexcept { return result ? PyObject_IsTrue(result.get()) : -1; }

/// logging.error(message); false on error.
bool log_error(PyObject* message) noexcept {
    Ref logging = global(names::logging);
    Ref error = logging ? getattr(logging.get(), names::error) : Ref();
    return error && call(error.get(), {message});
}

// ---------------------------------------------------------------------------
// The target path

/// a, b = pair, with the interpreter's unpacking errors.
bool unpack_pair(PyObject* pair, Ref& a, Ref& b) noexcept {
    Ref it = Ref::steal(PyObject_GetIter(pair));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(pair)->tp_iter == nullptr &&
            !PySequence_Check(pair)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(pair)->tp_name);
        }
        return false;
    }
    Ref* slots[] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        *slots[i] = Ref::steal(PyIter_Next(it.get()));
        if (!*slots[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                             i);
            }
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
    }
    return !PyErr_Occurred();
}

/// os.path.isdir(target) or target.endswith(os.path.sep); -1 on error.
int names_directory(PyObject* target) noexcept {
    const int isdir = truth(os_path_call(n_isdir, {target}));
    if (isdir != 0) {
        return isdir;
    }
    Ref sep = os_path(n_sep);
    return truth(sep ? call_method(target, n_endswith, {sep.get()}) : Ref());
}

/// os.path.join(*os.path.split(os.path.abspath(target))), and the directory.
Ref full_name(PyObject* target, Ref& directory) noexcept {
    Ref absolute = os_path_call(n_abspath, {target});
    Ref parts = absolute ? os_path_call(n_split, {absolute.get()}) : Ref();
    Ref file_name;
    if (!parts || !unpack_pair(parts.get(), directory, file_name)) {
        return {};
    }
    return os_path_call(n_join, {directory.get(), file_name.get()});
}

// ---------------------------------------------------------------------------
// Writing the body

/// Writes every non-empty chunk of response.iter_content(chunk_size=65536)
/// to `file`, in order.
bool write_chunks(PyObject* response, PyObject* file) noexcept {
    Ref iter_content = getattr(response, n_iter_content);
    Ref size = iter_content ? Ref::steal(PyLong_FromLong(kChunkSize)) : Ref();
    Ref chunks = size ? call_kw(iter_content.get(), {}, kw_chunk_size, {size.get()}) : Ref();
    Ref it = chunks ? Ref::steal(PyObject_GetIter(chunks.get())) : Ref();
    if (!it) {
        return false;
    }
    while (Ref chunk = Ref::steal(PyIter_Next(it.get()))) {
        const int nonempty = PyObject_IsTrue(chunk.get());
        if (nonempty < 0 || (nonempty > 0 && !call_method(file, n_write, {chunk.get()}))) {
            return false;
        }
    }
    return !PyErr_Occurred();
}

/// Writes the body to `file` and closes it, also when writing fails (the
/// close then runs while the failure is being handled, as a `with` block
/// does).
bool write_and_close(PyObject* response, PyObject* file) noexcept {
    if (!write_chunks(response, file)) {
        Handling failure;
        if (call_method(file, n_close, {})) {
            failure.reraise();
        }
        return false;
    }
    return static_cast<bool>(call_method(file, n_close, {}));
}

/// A name for a temporary file that no earlier call of this process used.
Ref temporary_name() noexcept {
    static uint64_t state = 0;
    if (state == 0) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        state = static_cast<uint64_t>(now) ^ (static_cast<uint64_t>(getpid()) << 32) ^
                reinterpret_cast<uintptr_t>(&state);
    }
    // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return Ref::steal(
        PyUnicode_FromFormat(".vantro-%016llx.part", static_cast<unsigned long long>(z)));
}

/// Creates a new temporary file in `directory` (exclusively, mode "xb");
/// its path goes to `path`.
Ref create_temporary(PyObject* directory, Ref& path) noexcept {
    for (int attempt = 0;; ++attempt) {
        Ref name = temporary_name();
        path = name ? os_path_call(n_join, {directory, name.get()}) : Ref();
        Ref file = path ? call(builtins().open, {path.get(), n_mode_create.get()}) : Ref();
        if (file || attempt + 1 == kTemporaryNameAttempts ||
            !PyErr_ExceptionMatches(PyExc_FileExistsError)) {
            return file;
        }
        PyErr_Clear();
    }
}

/// Gives the temporary file the permission bits of the file it replaces.
bool copy_permissions(PyObject* target, PyObject* temporary) noexcept {
    Ref status = os_call(n_stat, {target});
    Ref mode = status ? getattr(status.get(), n_st_mode) : Ref();
    Ref mask = mode ? Ref::steal(PyLong_FromLong(kPermissionBits)) : Ref();
    Ref bits = mask ? Ref::steal(PyNumber_And(mode.get(), mask.get())) : Ref();
    return bits && os_call(n_chmod, {temporary, bits.get()});
}

/// Writes the body into a temporary file beside `target` and moves it onto
/// `target`; on any failure the temporary file is removed again and the
/// failure stays pending.
bool write_and_replace(PyObject* response, PyObject* target, bool keep_permissions) noexcept {
    Ref directory = os_path_call(n_dirname, {target});
    Ref temporary;
    Ref file = directory ? create_temporary(directory.get(), temporary) : Ref();
    if (!file) {
        return false;
    }
    if (write_and_close(response, file.get()) &&
        (!keep_permissions || copy_permissions(target, temporary.get())) &&
        os_call(n_replace, {temporary.get(), target})) {
        return true;
    }
    Handling failure;
    if (!os_call(n_remove, {temporary.get()})) {
        if (!PyErr_ExceptionMatches(builtins().os_error)) {
            return false;  // raised while handling the failure
        }
        PyErr_Clear();
    }
    failure.reraise();
    return false;
}

/// The download step: creates the target directory when it is missing and
/// writes the body to the target.
bool download(PyObject* response, PyObject* directory, PyObject* full) noexcept {
    const int present = truth(os_path_call(n_exists, {directory}));
    if (present < 0 || (present == 0 && !os_call(n_makedirs, {directory}))) {
        return false;
    }
    // A symlinked target: the file that the link points to is replaced.
    Ref target = os_path_call(n_realpath, {full});
    const int regular = target ? truth(os_path_call(n_isfile, {target.get()})) : -1;
    const int other = regular == 0 ? truth(os_path_call(n_exists, {target.get()})) : 0;
    if (regular < 0 || other < 0) {
        return false;
    }
    if (other > 0) {
        // A device or a pipe: written in place, never replaced.
        Ref file = call(builtins().open, {full, n_mode_write.get()});
        return file && write_and_close(response, file.get());
    }
    return write_and_replace(response, target.get(), regular > 0);
}

/// The download step with its OSError translated: 1 when the body is in
/// place; 0 when an OSError was logged; -1 with any other error pending.
int download_or_log(PyObject* response, PyObject* directory, PyObject* full) noexcept {
    if (download(response, directory, full)) {
        return 1;
    }
    if (!PyErr_ExceptionMatches(builtins().os_error)) {
        return -1;
    }
    Handling failure;
    Ref message =
        Ref::steal(PyUnicode_FromFormat("Cannot write to file %S: %S", full, failure.exception()));
    return message && log_error(message.get()) ? 0 : -1;
}

/// requests.get(address + "/" + uri, params=data, stream=True)
Ref request(PyObject* self, PyObject* uri, PyObject* data) noexcept {
    Ref requests = global(names::requests);
    Ref get = requests ? getattr(requests.get(), names::get) : Ref();
    Ref url = get ? request_url(self, uri) : Ref();
    return url ? call_kw(get.get(), {url.get()}, kw_get, {data, Py_True}) : Ref();
}

}  // namespace

// ---------------------------------------------------------------------------
// Body

PyObject* get_stream(PyObject* const* args) noexcept {
    Ref response = request(args[0], args[1], args[2]);
    Ref status = response ? getattr(response.get(), names::status_code) : Ref();
    Ref ok = status ? Ref::steal(PyLong_FromLong(200)) : Ref();
    const int success = ok ? equals(status.get(), ok.get()) : -1;
    const int wanted = success > 0 ? PyObject_IsTrue(args[3]) : success;
    if (wanted <= 0) {
        return wanted < 0 ? nullptr : Py_NewRef(Py_None);
    }
    Ref target = Ref::borrow(args[3]);  // exactly str here
    if (PyUnicode_Tailmatch(target.get(), n_tilde.get(), 0, PY_SSIZE_T_MAX, -1) > 0) {
        target = os_path_call(n_expanduser, {target.get()});
    }
    const int refused = target ? names_directory(target.get()) : -1;
    if (refused != 0) {
        return refused > 0 && log_error(n_full_path_needed.get()) ? Py_NewRef(Py_None) : nullptr;
    }
    Ref directory;
    Ref full = full_name(target.get(), directory);
    const int done = full ? download_or_log(response.get(), directory.get(), full.get()) : -1;
    if (done <= 0) {
        return done < 0 ? nullptr : Py_NewRef(Py_None);
    }
    Ref result = Ref::steal(PyDict_New());
    if (!result || PyDict_SetItem(result.get(), n_saved_to.get(), full.get()) < 0) {
        return nullptr;
    }
    return result.release();
}

}  // namespace vantro::model_client
