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
//
// The steps live beside this file: the target (download_target.cpp), the
// body (download_body.cpp), the temporary file and its commit
// (download_temporary.cpp), the module's os and logging and the errors
// (download_os.cpp), and what they share (download_steps.hpp).
#include "model_client/download_steps.hpp"
#include "model_client/model_client.hpp"
#include "runtime/calls.hpp"
#include "runtime/compat.hpp"
#include "runtime/errors.hpp"

namespace vantro::model_client {

namespace download_steps {

namespace {

// ---------------------------------------------------------------------------
// The dispatch: in place or through a temporary file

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

}  // namespace download_steps

// ---------------------------------------------------------------------------
// Body

PyObject* get_stream(const ModuleState& st, PyObject* const* args) noexcept {
    using namespace download_steps;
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
