// VantroClient: construction, the request verbs and the response handler.
// Job tracking lives in jobs.cpp and the streamed download in download.cpp.
#include "model_client/model_client.hpp"

#include "http/response.hpp"
#include "runtime/calls.hpp"
#include "runtime/errors.hpp"

namespace vantro::model_client {

namespace {

/// A data problem: the phrase the server's text holds, and the message of
/// the InvalidDataError raised for it.
struct Phrase {
    Name found;
    Name message;
};
constexpr Phrase kPhrases[] = {
    {Name::constant_response, Name::constant_response_message},
    {Name::not_enough_data, Name::not_enough_data_message},
};

// ---------------------------------------------------------------------------
// Response handling

/// The failure path of _handle once the body has decoded: the two phrases
/// in the raw text, else the body's "stacktrace".  Always raises.
PyObject* handle_failure(const ModuleState& st, PyObject* r, PyObject* body) noexcept {
    for (const Phrase& p : kPhrases) {
        Ref raw = getattr(r, st[Name::text]);
        const int found = raw ? PySequence_Contains(raw.get(), st[p.found]) : -1;
        if (found != 0) {
            return found > 0 ? raise_global(st, Name::InvalidDataError, st[p.message]) : nullptr;
        }
    }
    Ref type = global(st, Name::VantroClientException);
    Ref stacktrace = type ? getitem(body, st[Name::stacktrace]) : Ref();
    return stacktrace ? raise_with(type.get(), stacktrace.get()) : nullptr;
}

/// requests.<verb>(url[, keyword=value]) and self._handle(response), for a
/// URL already built; `keyword` is a keyword-names tuple.  `value` null: no
/// keyword.
PyObject* send_to(const ModuleState& st, PyObject* self, PyObject* url, PyObject* verb,
                  PyObject* keyword, PyObject* value) noexcept {
    Ref requests = global(st, Name::requests);
    if (!requests) {
        return nullptr;
    }
    Ref response = value != nullptr ? call_method_kw(requests.get(), verb, {url}, keyword, {value})
                                    : call_method(requests.get(), verb, {url});
    return response ? call_method(self, st[Name::handle], {response.get()}).release() : nullptr;
}

/// The same for self.address + "/" + uri.
PyObject* send(const ModuleState& st, PyObject* self, PyObject* uri, PyObject* verb,
               PyObject* keyword, PyObject* value) noexcept {
    Ref url = request_url(st, self, uri);
    return url ? send_to(st, self, url.get(), verb, keyword, value) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Bodies

PyObject* handle(const ModuleState& st, PyObject* const* args) noexcept {
    return response::handle(st, args[1], handle_failure);
}

PyObject* get(const ModuleState& st, PyObject* const* args) noexcept {
    return send(st, args[0], args[1], st[Name::get], st[KwNames::params], args[2]);
}

PyObject* delete_(const ModuleState& st, PyObject* const* args) noexcept {
    return send(st, args[0], args[1], st[Name::delete_], nullptr, nullptr);
}

PyObject* get_empty(const ModuleState& st, PyObject* const* args) noexcept {
    Ref json = global(st, Name::json);
    Ref dumps = json ? getattr(json.get(), st[Name::dumps]) : Ref();
    Ref handled =
        dumps ? Ref::steal(send(st, args[0], args[1], st[Name::get], nullptr, nullptr)) : Ref();
    return handled ? call(dumps.get(), {handled.get()}).release() : nullptr;
}

PyObject* post_form(const ModuleState& st, PyObject* const* args) noexcept {
    Ref url = request_url(st, args[0], args[1]);
    Ref encode = url ? global(st, Name::prepare_data_payload) : Ref();
    Ref form = encode ? call(encode.get(), {args[2]}) : Ref();
    return form ? send_to(st, args[0], url.get(), st[Name::post], st[KwNames::data], form.get())
                : nullptr;
}

PyObject* post(const ModuleState& st, PyObject* const* args) noexcept {
    return send(st, args[0], args[1], st[Name::post], st[KwNames::json], args[2]);
}

PyObject* post_empty(const ModuleState& st, PyObject* const* args) noexcept {
    return send(st, args[0], args[1], st[Name::post], nullptr, nullptr);
}

Ref request_url(const ModuleState& st, PyObject* self, PyObject* uri) noexcept {
    Ref address = getattr(self, st[Name::address]);
    return address ? concat({address.get(), st[Name::slash], uri}) : Ref();
}

int raise_data_problem(const ModuleState& st, PyObject* haystack) noexcept {
    for (const Phrase& p : kPhrases) {
        const int found = PySequence_Contains(haystack, st[p.found]);
        if (found != 0) {
            if (found > 0) {
                raise_global(st, Name::InvalidDataError, st[p.message]);
            }
            return found > 0 ? 1 : -1;
        }
    }
    return 0;
}

}  // namespace vantro::model_client
