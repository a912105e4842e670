// What both clients do alike with an answer.
#include "http/response.hpp"

#include "runtime/names.hpp"
#include "runtime/runtime.hpp"

namespace vantro::response {

namespace {

Name n_json{"json"};

/// r.status_code == requests.codes.ok: 1, 0, or -1 on error.
int is_ok(PyObject* r) noexcept {
    Ref status = getattr(r, names::status_code);
    Ref requests = status ? global(names::requests) : Ref();
    Ref codes = requests ? getattr(requests.get(), names::codes) : Ref();
    Ref ok = codes ? getattr(codes.get(), names::ok) : Ref();
    return ok ? equals(status.get(), ok.get()) : -1;
}

/// raise VantroClientException(r.text) while the decoding error is handled.
PyObject* raise_undecodable(PyObject* r) noexcept {
    Handling decoding_error;  // becomes the __context__ of what follows
    Ref type = global(names::VantroClientException);
    Ref raw = type ? getattr(r, names::text) : Ref();
    return raw ? raise_with(type.get(), raw.get()) : nullptr;
}

}  // namespace

PyObject* store_address(PyObject* const* args) noexcept {
    if (PyObject_SetAttr(args[0], names::address.get(), args[1]) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* handle(PyObject* r, FailureHandler on_failure) noexcept {
    const int ok = is_ok(r);
    if (ok != 0) {
        return ok > 0 ? call_method(r, n_json, {}).release() : nullptr;
    }
    Ref body = call_method(r, n_json, {});
    if (!body) {
        return PyErr_ExceptionMatches(PyExc_Exception) ? raise_undecodable(r) : nullptr;
    }
    return on_failure(r, body.get());
}

}  // namespace vantro::response
