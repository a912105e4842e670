// Writing a download's body into an open file: the length its response
// declares, the chunks of iter_content checked against it, flushing to
// storage, and closing the file also when writing fails.
#include <cstddef>
#include <cstdio>

#include "model_client/download_steps.hpp"
#include "runtime/calls.hpp"
#include "runtime/errors.hpp"

namespace vantro::model_client::download_steps {

namespace {

constexpr long kChunkSize = 65536;
constexpr long long kUnchecked = -1;  // no declared length to check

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

}  // namespace

/// Writes the body to `file` and closes it, also when writing fails.  0, or
/// -1 with the error set.
[[nodiscard]] int write_and_close(const ModuleState& st, PyObject* response,
                                  PyObject* file) noexcept {
    if (write_chunks(st, response, file) < 0) {
        return close_after_failure(st, file);
    }
    return call_method(file, st[Name::close], {}) ? 0 : -1;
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

}  // namespace vantro::model_client::download_steps
