// VantroClient: construction, the request verbs and the response handler.
// Job tracking lives in jobs.cpp and the streamed download in download.cpp.
#include "model_client/model_client.hpp"

#include "callable/function.hpp"
#include "http/response.hpp"
#include "runtime/names.hpp"
#include "runtime/runtime.hpp"

namespace vantro::model_client {

namespace {

Name n_slash{"/"};
Name n_dumps{"dumps"};
Name n_delete{"delete"};
Name n_handle{"_handle"};
Name n_stacktrace{"stacktrace"};
KwNames kw_params{"params"};
KwNames kw_data{"data"};
KwNames kw_json{"json"};

// One known data problem: `found` is the text to look for, `message` the InvalidDataError text
// raised when it is there.
struct Phrase {
    Name found;
    Name message;
};
// Scanned in order by handle_failure and raise_data_problem, and the first match wins: a text
// containing both phrases raises the constant-response message.
Phrase g_phrases[] = {
    {Name{"Response cannot be constant"}, Name{"Cannot pass in constant response column to MLI"}},
    {Name{"Not enough data to create"}, Name{"Not enough data to create nfold CV for MLI"}},
};

// ---------------------------------------------------------------------------
// Response handling

/// The failure path of _handle once the body has decoded: the two phrases
/// in the raw text, else the body's "stacktrace".  Always raises.
PyObject* handle_failure(PyObject* r, PyObject* body) noexcept {
    for (const Phrase& p : g_phrases) {
        Ref raw = getattr(r, names::text);
        const int found = raw ? PySequence_Contains(raw.get(), p.found.get()) : -1;
        // Nonzero covers both a match (1) and a failed lookup or search (-1); the latter returns
        // with the Python error already set.
        if (found != 0) {
            return found > 0 ? raise_global(names::InvalidDataError, p.message.get()) : nullptr;
        }
    }
    // Reached only when neither phrase occurs. A body without "stacktrace" raises the lookup's own
    // error instead of VantroClientException.
    Ref type = global(names::VantroClientException);
    Ref stacktrace = type ? getitem(body, n_stacktrace) : Ref();
    return stacktrace ? raise_with(type.get(), stacktrace.get()) : nullptr;
}

/// requests.<verb>(url[, keyword=value]) and self._handle(response), for a
/// URL already built.  `value` null: no keyword.
PyObject* send_to(PyObject* self, PyObject* url, const Name& verb, const KwNames& keyword,
                  PyObject* value) noexcept {
    Ref requests = global(names::requests);
    if (!requests) {
        return nullptr;
    }
    // Only a null pointer drops the keyword. Py_None is not null, so a caller's None is still
    // sent, as in params=None.
    Ref response = value != nullptr ? call_method_kw(requests.get(), verb, {url}, keyword, {value})
                                    : call_method(requests.get(), verb, {url});
    return response ? call_method(self, n_handle, {response.get()}).release() : nullptr;
}

/// The same for self.address + "/" + uri.
PyObject* send(PyObject* self, PyObject* uri, const Name& verb, const KwNames& keyword,
               PyObject* value) noexcept {
    Ref url = request_url(self, uri);
    return url ? send_to(self, url.get(), verb, keyword, value) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Bodies

PyObject* handle(PyObject* const* args) noexcept {
    return response::handle(args[1], handle_failure);
}

PyObject* get(PyObject* const* args) noexcept {
    return send(args[0], args[1], names::get, kw_params, args[2]);
}

PyObject* delete_(PyObject* const* args) noexcept {
    return send(args[0], args[1], n_delete, KwNames::none(), nullptr);
}

// Returns json.dumps of what _handle gives back. dumps is looked up before the request, so a
// failure there sends nothing.
PyObject* get_empty(PyObject* const* args) noexcept {
    Ref json = global(names::json);
    Ref dumps = json ? getattr(json.get(), n_dumps) : Ref();
    Ref handled =
        dumps ? Ref::steal(send(args[0], args[1], names::get, KwNames::none(), nullptr)) : Ref();
    return handled ? call(dumps.get(), {handled.get()}).release() : nullptr;
}

// Posts args[2] as data=, after prepare_data_payload has converted it, where post passes its
// argument unconverted as json=. URL and form are both built before anything is sent.
PyObject* post_form(PyObject* const* args) noexcept {
    Ref url = request_url(args[0], args[1]);
    Ref encode = url ? global(names::prepare_data_payload) : Ref();
    Ref form = encode ? call(encode.get(), {args[2]}) : Ref();
    return form ? send_to(args[0], url.get(), names::post, kw_data, form.get()) : nullptr;
}

PyObject* post(PyObject* const* args) noexcept {
    return send(args[0], args[1], names::post, kw_json, args[2]);
}

PyObject* post_empty(PyObject* const* args) noexcept {
    return send(args[0], args[1], names::post, KwNames::none(), nullptr);
}

// Joins with one slash and trims none: address "host" and uri "3/Jobs/a" give "host/3/Jobs/a",
// while uri "/3" would give "host//3". An empty Ref means the Python error is set.
Ref request_url(PyObject* self, PyObject* uri) noexcept {
    Ref address = getattr(self, names::address);
    return address ? concat({address.get(), n_slash.get(), uri}) : Ref();
}

// Returns 1 when a phrase matched and its error was raised, -1 when the search itself failed, 0
// when nothing matched and no error is set. Callers can treat any nonzero result as an exception
// pending, as raise_job_failure does. A haystack without containment support, such as None, gives
// -1.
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
