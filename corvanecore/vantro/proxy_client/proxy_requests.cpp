// ProxyClient: the three proxy requests (chart-data server, scorer, HDFS
// connector), their settings, the proxy request body and the translation of
// a proxy that cannot be reached.
#include "proxy_client/proxy_client.hpp"
#include "runtime/calls.hpp"
#include "runtime/compat.hpp"
#include "runtime/errors.hpp"

namespace vantro::proxy_client {

namespace {

// The three helper programs.

// ---------------------------------------------------------------------------
// Settings

/// An environment setting: None when os.getenv(name, "") == "", else
/// os.environ[name].
Ref env_setting(const ModuleState& st, Name name) noexcept {
    Ref os = global(st, Name::os);
    Ref value =
        os ? call_method(os.get(), st[Name::getenv], {st[name], st[Name::empty_text]}) : Ref();
    if (!value) {
        return {};
    }
    const int empty = equals(value.get(), st[Name::empty_text]);
    if (empty != 0) {
        return empty > 0 ? Ref::borrow(Py_None) : Ref();
    }
    os = global(st, Name::os);
    Ref environ = os ? getattr(os.get(), st[Name::environ]) : Ref();
    return environ ? getitem(environ.get(), st[name]) : Ref();
}

/// A host setting: config.<attr>, read again, when it != "", else None.
Ref config_setting(const ModuleState& st, Name attr) noexcept {
    Ref config = global(st, Name::config);
    Ref value = config ? getattr(config.get(), st[attr]) : Ref();
    Ref differs =
        value ? Ref::steal(PyObject_RichCompare(value.get(), st[Name::empty_text], Py_NE)) : Ref();
    const int set = differs ? PyObject_IsTrue(differs.get()) : -1;
    if (set <= 0) {
        return set == 0 ? Ref::borrow(Py_None) : Ref();
    }
    config = global(st, Name::config);
    return config ? getattr(config.get(), st[attr]) : Ref();
}

/// str(random.random()), from the process's shared generator.
Ref random_text(const ModuleState& st) noexcept {
    Ref random = global(st, Name::random);
    Ref number = random ? call_method(random.get(), st[Name::random], {}) : Ref();
    return number ? Ref::steal(PyObject_Str(number.get())) : Ref();
}

// ---------------------------------------------------------------------------
// The request

/// {"method": "query", "params": {"command": command, "input": data}}
Ref proxy_request(const ModuleState& st, PyObject* command, PyObject* data) noexcept {
    Ref params = Ref::steal(PyDict_New());
    if (!params || PyDict_SetItem(params.get(), st[Name::command], command) < 0 ||
        PyDict_SetItem(params.get(), st[Name::input], data) < 0) {
        return {};
    }
    Ref request = Ref::steal(PyDict_New());
    if (!request || PyDict_SetItem(request.get(), st[Name::method], st[Name::query]) < 0 ||
        PyDict_SetItem(request.get(), st[Name::params], params.get()) < 0) {
        return {};
    }
    return request;
}

/// requests.post(self.address + "/", json=prepare_data_payload_proxy(request)),
/// then self._handle(response).
Ref send(const ModuleState& st, PyObject* self, PyObject* request) noexcept {
    Ref requests = global(st, Name::requests);
    Ref post = requests ? getattr(requests.get(), st[Name::post]) : Ref();
    Ref address = post ? getattr(self, st[Name::address]) : Ref();
    Ref url = address ? add(address.get(), st[Name::slash]) : Ref();
    Ref encode = url ? global(st, Name::prepare_data_payload_proxy) : Ref();
    Ref body = encode ? call(encode.get(), {request}) : Ref();
    Ref response = body ? call_kw(post.get(), {url.get()}, st[KwNames::json], {body.get()}) : Ref();
    return response ? call_method(self, st[Name::handle], {response.get()}) : Ref();
}

/// Builds the command with self.<builder>(*builder_args), wraps it with
/// `data` and sends it; the handled answer.
Ref exchange(const ModuleState& st, PyObject* self, PyObject* builder,
             std::initializer_list<PyObject*> builder_args, PyObject* data) noexcept {
    Ref command = call_method(self, builder, builder_args);
    Ref request = command ? proxy_request(st, command.get(), data) : Ref();
    return request ? send(st, self, request.get()) : Ref();
}

// ---------------------------------------------------------------------------
// A proxy that cannot be reached

/// How many exceptions the search below looks at, at most.
constexpr int kMaxLinks = 64;

/// Adds `exc` to `seen` unless it is not an exception instance, is there
/// already, or the bound is reached.
void enqueue(Ref exc, Ref (&seen)[kMaxLinks], int& count) noexcept {
    if (!exc || !PyExceptionInstance_Check(exc.get()) || count == kMaxLinks) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (seen[i].get() == exc.get()) {
            return;
        }
    }
    seen[count++] = std::move(exc);
}

/// exc.<attr>, or an empty Ref when reading it fails with an error of the
/// Exception family (the attribute is then taken as absent).  -1 in `status`
/// when another error (KeyboardInterrupt and its kind) must propagate.
Ref probe(PyObject* exc, PyObject* attr, int& status) noexcept {
    Ref value = getattr(exc, attr);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            status = -1;
            return {};
        }
        PyErr_Clear();
    }
    return value;
}

/// Whether `exc` or an exception it wraps matches `type`.  The search
/// follows __cause__, __context__, a `reason` attribute and the exception
/// instances among `args`, breadth first, each exception once, kMaxLinks at
/// most.  1 found, 0 not found, -1 on error.
[[nodiscard]] int carries(const ModuleState& st, PyObject* exc, PyObject* type) noexcept {
    Ref seen[kMaxLinks];  // owned: each exception stays alive during the search
    int count = 0;
    enqueue(Ref::borrow(exc), seen, count);
    for (int next = 0; next < count; ++next) {
        PyObject* e = seen[next].get();  // borrowed from `seen`
        if (PyErr_GivenExceptionMatches(e, type)) {
            return 1;
        }
        enqueue(Ref::steal(PyException_GetCause(e)), seen, count);
        enqueue(Ref::steal(PyException_GetContext(e)), seen, count);
        int status = 0;
        enqueue(probe(e, st[Name::reason], status), seen, count);
        Ref args = status == 0 ? probe(e, st[Name::args], status) : Ref();
        if (status < 0) {
            return -1;
        }
        if (args && PyTuple_Check(args.get())) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i) {
                enqueue(Ref::borrow(PyTuple_GET_ITEM(args.get(), i)), seen, count);
            }
        }
    }
    return 0;
}

/// The `except NewConnectionError` of the HDFS request, for the pending
/// exception: one that is, or that wraps, a NewConnectionError becomes
/// Exception("Unable to connect to kintra") with the original as its
/// context; any other is raised again unchanged.  The request's own raises
/// (`own_raise`) are matched by their type alone, and so is an exception
/// outside the Exception family (KeyboardInterrupt, SystemExit): one raised
/// while the HTTP stack was handling a refused connection carries that
/// error as its context, and is still raised unchanged.  Always returns
/// nullptr.
///
/// The search and the new raise run with the handled exception set aside
/// and the context set by hand: the original may carry a context cycle, on
/// which interpreters before 3.9 would loop forever while setting an error.
PyObject* leave_guarded_block(const ModuleState& st, bool own_raise) noexcept {
    Handling handled;
    Ref type = global(st, Name::NewConnectionError);
    if (!type) {
        return nullptr;  // NameError, in the context of the handled exception
    }
    int found = PyErr_GivenExceptionMatches(handled.exception(), type.get());
    const bool wraps =
        !own_raise && PyErr_GivenExceptionMatches(handled.exception(), PyExc_Exception);
    if (!found && wraps) {
        {
            NotHandling aside;
            found = carries(st, handled.exception(), type.get());
        }
        if (found < 0) {
            // An error that escapes the search (KeyboardInterrupt and its
            // kind) was raised while the original was being handled.
            Ref escaped = compat::fetch_exception();
            Ref context = Ref::steal(PyException_GetContext(escaped.get()));
            if (!context && escaped.get() != handled.exception()) {
                PyException_SetContext(escaped.get(), Py_NewRef(handled.exception()));  // steals
            }
            compat::restore_exception(std::move(escaped));
            return nullptr;
        }
    }
    if (!found) {
        return handled.reraise();
    }
    Ref unable = call(PyExc_Exception, {st[Name::unable_to_connect]});
    if (!unable) {
        return nullptr;
    }
    PyException_SetContext(unable.get(), Py_NewRef(handled.exception()));  // steals the context
    NotHandling aside;
    return raise(std::move(unable));
}

/// The guarded block of the HDFS request: send, handle, check the answer.
/// Sets `own_raise` when the check raises.
Ref hdfs_exchange(const ModuleState& st, PyObject* self, PyObject* request,
                  bool& own_raise) noexcept {
    Ref answer = send(st, self, request);
    const int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
    if (truth <= 0) {
        if (truth == 0) {
            own_raise = true;
            raise_with(st.builtins.io_error, st[Name::connector_returned_none]);
        }
        return {};
    }
    Ref error = getitem(answer.get(), st[Name::error]);
    if (!error) {
        return {};
    }
    if (error.get() == Py_None) {
        return answer;
    }
    error = getitem(answer.get(), st[Name::error]);  // read again, as the check did
    if (error) {
        own_raise = true;
        raise_with(PyExc_Exception, error.get());
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Bodies

PyObject* post_proxy(const ModuleState& st, PyObject* const* args) noexcept {
    PyObject* self = args[0];
    Ref jvm_args = env_setting(st, Name::plotdata_jvm_args);
    Ref class_path = jvm_args ? env_setting(st, Name::plotdata_classpath) : Ref();
    Ref answer = class_path ? exchange(st, self, st[Name::make_command_args],
                                       {jvm_args.get(), class_path.get(), st[Name::plotdata_jar],
                                        st[Name::plotdata_main]},
                                       args[1])
                            : Ref();
    if (!answer || answer.get() == Py_None) {
        return answer.release();
    }
    Ref error = getitem(answer.get(), st[Name::error]);
    if (!error) {
        return nullptr;
    }
    if (error.get() == Py_None) {
        return answer.release();
    }
    error = getitem(answer.get(), st[Name::error]);  // read again, as the check did
    Ref message = error ? getitem(error.get(), st[Name::message]) : Ref();
    return message ? raise_with(PyExc_Exception, message.get()) : nullptr;
}

PyObject* post_modexscore_proxy(const ModuleState& st, PyObject* const* args) noexcept {
    PyObject* self = args[0];
    Ref jvm_args = env_setting(st, Name::mli_jvm_args);
    Ref class_path = jvm_args ? env_setting(st, Name::mli_classpath) : Ref();
    if (!class_path) {
        return nullptr;
    }
    return exchange(st, self, st[Name::make_command_args],
                    {jvm_args.get(), class_path.get(), st[Name::scorer_jar], st[Name::scorer_main],
                     args[1]},
                    args[2])
        .release();
}

PyObject* post_hdfs_connector_proxy(const ModuleState& st, PyObject* const* args) noexcept {
    PyObject* self = args[0];
    Ref jvm_args = config_setting(st, Name::hdfs_app_jvm_args);
    Ref class_path = jvm_args ? config_setting(st, Name::hdfs_app_classpath) : Ref();
    Ref param = class_path ? random_text(st) : Ref();
    Ref command =
        param
            ? call_method(self, st[Name::make_command_args_hdfs],
                          {jvm_args.get(), class_path.get(), st[Name::connector_jar], param.get()})
            : Ref();
    Ref request = command ? proxy_request(st, command.get(), args[1]) : Ref();
    if (!request) {
        return nullptr;  // outside the guarded block: never translated
    }
    bool own_raise = false;
    Ref answer = hdfs_exchange(st, self, request.get(), own_raise);
    return answer ? answer.release() : leave_guarded_block(st, own_raise);
}

}  // namespace vantro::proxy_client
