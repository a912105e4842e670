// VantroClient: construction, the request verbs and the response handler.
// Job tracking lives in jobs.cpp and the streamed download in download.cpp.
#include "model_client.hpp"

#include "function.hpp"
#include "names.hpp"
#include "response.hpp"
#include "runtime.hpp"
#include "surface.hpp"

namespace vantro::model_client {

namespace {

// Turns each request verb into one call on the module's requests global and passes the response to
// the client's own _handle method. The simple verbs go through send(), which builds the URL and
// hands it to send_to(); the form post encodes its data between those two steps. _handle decodes a
// successful answer, and a failed one whose body decodes comes back to handle_failure(), which
// always raises. The method table at the end ties these bodies to their Python names. Each step
// returns null with the Python error pending, so a chain stops at its first failure.
Name n_slash{"/"};
Name n_dumps{"dumps"};
Name n_delete{"delete"};
Name n_handle{"_handle"};
Name n_stacktrace{"stacktrace"};
KwNames kw_params{"params"};
KwNames kw_data{"data"};
KwNames kw_json{"json"};

// A pair for one known data problem: `found` is searched for in a text, and `message` is what
// InvalidDataError then carries in its place.
struct Phrase {
    Name found;
    Name message;
};
// Shared by handle_failure() and raise_data_problem(). Both scan in this order and stop at the
// first hit, so a text with both phrases reports the constant response.
Phrase g_phrases[] = {
    {Name{"Response cannot be constant"}, Name{"Cannot pass in constant response column to MLI"}},
    {Name{"Not enough data to create"}, Name{"Not enough data to create nfold CV for MLI"}},
};

// ---------------------------------------------------------------------------
// Response handling

/// The failure path of _handle once the body has decoded: the two phrases
/// in the raw text, else the body's "stacktrace".  Always raises.
PyObject* handle_failure(PyObject* r, PyObject* body) noexcept {
    // The phrases take precedence over the stack trace, which is only read when neither occurs.
    for (const Phrase& p : g_phrases) {
        Ref raw = getattr(r, names::text);
        const int found = raw ? PySequence_Contains(raw.get(), p.found.get()) : -1;
        // Both 1 (phrase present) and -1 (the text could not be read or searched) end the scan;
        // going on after -1 would run more Python calls with an error pending.
        if (found != 0) {
            return found > 0 ? raise_global(names::InvalidDataError, p.message.get()) : nullptr;
        }
    }
    Ref type = global(names::VantroClientException);
    // A body without this key raises the lookup's own error instead of VantroClientException.
    Ref stacktrace = type ? getitem(body, n_stacktrace) : Ref();
    return stacktrace ? raise_with(type.get(), stacktrace.get()) : nullptr;
}

// ---------------------------------------------------------------------------
// Bodies

PyObject* handle(PyObject* const* args) noexcept {
    return response::handle(args[1], handle_failure);
}

/// requests.<verb>(url[, keyword=value]) and self._handle(response), for a
/// URL already built.  `value` null: no keyword.
PyObject* send_to(PyObject* self, PyObject* url, const Name& verb, const KwNames& keyword,
                  PyObject* value) noexcept {
    Ref requests = global(names::requests);
    if (!requests) {
        return nullptr;
    }
    // Only a C++ null drops the keyword. Python's None is a non-null object, so _post with data
    // None still sends json=None.
    Ref response = value != nullptr ? call_method_kw(requests.get(), verb, {url}, keyword, {value})
                                    : call_method(requests.get(), verb, {url});
    // Calls _handle by name on self, not handle() directly, so a subclass that overrides it sees
    // each response.
    return response ? call_method(self, n_handle, {response.get()}).release() : nullptr;
}

/// The same for self.address + "/" + uri.
PyObject* send(PyObject* self, PyObject* uri, const Name& verb, const KwNames& keyword,
               PyObject* value) noexcept {
    Ref url = request_url(self, uri);
    return url ? send_to(self, url.get(), verb, keyword, value) : nullptr;
}

PyObject* get(PyObject* const* args) noexcept {
    return send(args[0], args[1], names::get, kw_params, args[2]);
}

PyObject* delete_(PyObject* const* args) noexcept {
    return send(args[0], args[1], n_delete, KwNames::none(), nullptr);
}

PyObject* get_empty(PyObject* const* args) noexcept {
    Ref json = global(names::json);
    Ref dumps = json ? getattr(json.get(), n_dumps) : Ref();
    // json.dumps is resolved before the request goes out, so a failed lookup sends nothing.
    Ref handled =
        dumps ? Ref::steal(send(args[0], args[1], names::get, KwNames::none(), nullptr)) : Ref();
    return handled ? call(dumps.get(), {handled.get()}).release() : nullptr;
}

PyObject* post_form(PyObject* const* args) noexcept {
    Ref url = request_url(args[0], args[1]);
    Ref encode = url ? global(names::prepare_data_payload) : Ref();
    Ref form = encode ? call(encode.get(), {args[2]}) : Ref();
    // The form is encoded before sending, so an encoding error means no request; send_to() is used
    // because the URL is already built.
    return form ? send_to(args[0], url.get(), names::post, kw_data, form.get()) : nullptr;
}

PyObject* post(PyObject* const* args) noexcept {
    return send(args[0], args[1], names::post, kw_json, args[2]);
}

PyObject* post_empty(PyObject* const* args) noexcept {
    return send(args[0], args[1], names::post, KwNames::none(), nullptr);
}

// ---------------------------------------------------------------------------
// Declarations, in class-namespace order

constexpr ParamDecl kSelf{"self"};
// In the table below, self, uri and data arrive as args[0], args[1] and args[2]; the number in a
// row must equal its parameter count.
constexpr ParamDecl kUri{"uri", Annotation::kStr};
constexpr ParamDecl kData{"data", Annotation::kDict};

// clang-format off
const FunctionDecl kMethods[] = {
    {"__init__", Kind::kMethod, response::store_address, 2,
     {kSelf, {"address", Annotation::kStr, Default::kText, "http://localhost:54321"}}},
    {"_handle", Kind::kMethod, handle, 2, {kSelf, {"r", Annotation::kResponse}}},
    {"_get", Kind::kMethod, get, 3, {kSelf, kUri, kData}},
    {"_delete", Kind::kMethod, delete_, 2, {kSelf, kUri}},
    {"_get_stream", Kind::kMethod, get_stream, 4,
     {kSelf, kUri, kData, {"save_to", Annotation::kStr}}},
    {"_get_empty", Kind::kMethod, get_empty, 2, {kSelf, kUri}},
    {"_post_form", Kind::kMethod, post_form, 3, {kSelf, kUri, kData}},
    {"_post", Kind::kMethod, post, 3, {kSelf, kUri, kData}},
    {"_post_empty", Kind::kMethod, post_empty, 2, {kSelf, kUri}},
    {"_track_job", Kind::kMethod, track_job, 2, {kSelf, {"entity", Annotation::kDict}}},
    {"_track_job_progress", Kind::kMethod, track_job_progress, 6,
     {kSelf,
      {"entity", Annotation::kNone, Default::kNone},
      {"task", Annotation::kNone, Default::kNone},
      {"min", Annotation::kNone, Default::kZero},
      {"max", Annotation::kNone, Default::kZero},
      {"job_key", Annotation::kNone, Default::kNone}}},
};
// clang-format on

}  // namespace

Ref request_url(PyObject* self, PyObject* uri) noexcept {
    Ref address = getattr(self, names::address);
    // Address "a" and uri "b" give "a/b".
    return address ? concat({address.get(), n_slash.get(), uri}) : Ref();
}

// Returns 1 when a phrase matched and the exception was raised, -1 when the search itself failed,
// and 0 when neither phrase occurs.
int raise_data_problem(PyObject* haystack) noexcept {
    for (const Phrase& p : g_phrases) {
        const int found = PySequence_Contains(haystack, p.found.get());
        if (found != 0) {
            if (found > 0) {
                raise_global(names::InvalidDataError, p.message.get());
            }
            return found > 0 ? 1 : -1;
        }
    }
    return 0;
}

}  // namespace vantro::model_client

namespace vantro {

std::span<const FunctionDecl> vantro_client_methods() noexcept { return model_client::kMethods; }

}  // namespace vantro
