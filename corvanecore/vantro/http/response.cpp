// What both clients do alike with an answer.
#include "http/response.hpp"

#include "runtime/calls.hpp"
#include "runtime/errors.hpp"

namespace vantro::response {

namespace {

/// r.status_code == requests.codes.ok: 1, 0, or -1 on error.
int is_ok(const ModuleState& st, PyObject* r) noexcept {
    Ref status = getattr(r, st[Name::status_code]);
    Ref requests = status ? global(st, Name::requests) : Ref();
    Ref codes = requests ? getattr(requests.get(), st[Name::codes]) : Ref();
    Ref ok = codes ? getattr(codes.get(), st[Name::ok]) : Ref();
    return ok ? equals(status.get(), ok.get()) : -1;
}

/// raise VantroClientException(r.text) while the decoding error is handled.
PyObject* raise_undecodable(const ModuleState& st, PyObject* r) noexcept {
    Handling decoding_error;  // becomes the __context__ of what follows
    Ref type = global(st, Name::VantroClientException);
    Ref raw = type ? getattr(r, st[Name::text]) : Ref();
    return raw ? raise_with(type.get(), raw.get()) : nullptr;
}

}  // namespace

PyObject* store_address(const ModuleState& st, PyObject* const* args) noexcept {
    if (PyObject_SetAttr(args[0], st[Name::address], args[1]) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* handle(const ModuleState& st, PyObject* r, FailureHandler on_failure) noexcept {
    const int ok = is_ok(st, r);
    if (ok != 0) {
        return ok > 0 ? call_method(r, st[Name::json], {}).release() : nullptr;
    }
    Ref body = call_method(r, st[Name::json], {});
    if (!body) {
        return PyErr_ExceptionMatches(PyExc_Exception) ? raise_undecodable(st, r) : nullptr;
    }
    return on_failure(st, r, body.get());
}

}  // namespace vantro::response
