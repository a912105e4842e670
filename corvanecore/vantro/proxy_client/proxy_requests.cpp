// ProxyClient: the three proxy requests (chart-data server, scorer, HDFS
// connector), their settings, the proxy request body and the translation of
// a proxy that cannot be reached.
#include "proxy_client/proxy_client.hpp"
#include "runtime/compat.hpp"
#include "runtime/names.hpp"
#include "runtime/runtime.hpp"

namespace vantro::proxy_client {

namespace {

Name n_slash{"/"};
Name n_empty{""};
Name n_getenv{"getenv"};
Name n_environ{"environ"};
Name n_handle{"_handle"};
Name n_make_command_args{"make_command_args"};
Name n_make_command_args_hdfs{"make_command_args_hdfs"};
Name n_method{"method"};
Name n_query{"query"};
Name n_params{"params"};
Name n_command{"command"};
Name n_input{"input"};
Name n_message{"message"};
Name n_reason{"reason"};
Name n_args{"args"};
KwNames kw_json{"json"};

// The three helper programs.
Name n_plotdata_jvm_args{"PLOTDATA_SERVER_JVM_ARGS"};
Name n_plotdata_classpath{"PLOTDATA_SERVER_CLASSPATH"};
Name n_plotdata_jar{"plotdata-server.jar"};
Name n_plotdata_main{"corvane.vis.pipe.PipeWrapper"};
Name n_mli_jvm_args{"MLI_JVM_ARGS"};
Name n_mli_classpath{"MLI_CLASSPATH"};
Name n_scorer_jar{"vantro.jar"};
Name n_scorer_main{"vantro.mli.utils.ScoringWrapper"};
Name n_hdfs_app_jvm_args{"hdfs_app_jvm_args"};
Name n_hdfs_app_classpath{"hdfs_app_classpath"};
Name n_connector_jar{"corvane-lab-connectors.jar"};

Name n_returned_none{"HDFS Java Connector returned None"};
Name n_unable{"Unable to connect to kintra"};

// ---------------------------------------------------------------------------
// Settings

/// An environment setting: None when os.getenv(name, "") == "", else
/// os.environ[name].
Ref env_setting(const Name& name) noexcept {
    Ref os = global(names::os);
    Ref value = os ? call_method(os.get(), n_getenv, {name.get(), n_empty.get()}) : Ref();
    if (!value) {
        return {};
    }
    const int empty = equals(value.get(), n_empty.get());
    if (empty != 0) {
        return empty > 0 ? Ref::borrow(Py_None) : Ref();
    }
    os = global(names::os);
    Ref environ = os ? getattr(os.get(), n_environ) : Ref();
    return environ ? getitem(environ.get(), name) : Ref();
}

/// A host setting: config.<attr>, read again, when it != "", else None.
Ref config_setting(const Name& attr) noexcept {
    Ref config = global(names::config);
    Ref value = config ? getattr(config.get(), attr) : Ref();
    Ref differs =
        value ? Ref::steal(PyObject_RichCompare(value.get(), n_empty.get(), Py_NE)) : Ref();
    const int set = differs ? PyObject_IsTrue(differs.get()) : -1;
    if (set <= 0) {
        return set == 0 ? Ref::borrow(Py_None) : Ref();
    }
    config = global(names::config);
    return config ? getattr(config.get(), attr) : Ref();
}

/// str(random.random()), from the process's shared generator.
Ref random_text() noexcept {
    Ref random = global(names::random);
    Ref number = random ? call_method(random.get(), names::random, {}) : Ref();
    return number ? Ref::steal(PyObject_Str(number.get())) : Ref();
}

// ---------------------------------------------------------------------------
// The request

/// {"method": "query", "params": {"command": command, "input": data}}
Ref proxy_request(PyObject* command, PyObject* data) noexcept {
    Ref params = Ref::steal(PyDict_New());
    if (!params || PyDict_SetItem(params.get(), n_command.get(), command) < 0 ||
        PyDict_SetItem(params.get(), n_input.get(), data) < 0) {
        return {};
    }
    Ref request = Ref::steal(PyDict_New());
    if (!request || PyDict_SetItem(request.get(), n_method.get(), n_query.get()) < 0 ||
        PyDict_SetItem(request.get(), n_params.get(), params.get()) < 0) {
        return {};
    }
    return request;
}

/// requests.post(self.address + "/", json=prepare_data_payload_proxy(request)),
/// then self._handle(response).
Ref send(PyObject* self, PyObject* request) noexcept {
    Ref requests = global(names::requests);
    Ref post = requests ? getattr(requests.get(), names::post) : Ref();
    Ref address = post ? getattr(self, names::address) : Ref();
    Ref url = address ? add(address.get(), n_slash.get()) : Ref();
    Ref encode = url ? global(names::prepare_data_payload_proxy) : Ref();
    Ref body = encode ? call(encode.get(), {request}) : Ref();
    Ref response = body ? call_kw(post.get(), {url.get()}, kw_json, {body.get()}) : Ref();
    return response ? call_method(self, n_handle, {response.get()}) : Ref();
}

/// Builds the command with self.<builder>(*builder_args), wraps it with
/// `data` and sends it; the handled answer.
Ref exchange(PyObject* self, const Name& builder, std::initializer_list<PyObject*> builder_args,
             PyObject* data) noexcept {
    Ref command = call_method(self, builder, builder_args);
    Ref request = command ? proxy_request(command.get(), data) : Ref();
    return request ? send(self, request.get()) : Ref();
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
Ref probe(PyObject* exc, const Name& attr, int& status) noexcept {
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
[[nodiscard]] int carries(PyObject* exc, PyObject* type) noexcept {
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
        enqueue(probe(e, n_reason, status), seen, count);
        Ref args = status == 0 ? probe(e, n_args, status) : Ref();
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
/// (`own_raise`) are matched by their type alone.  Always returns nullptr.
///
/// The search and the new raise run with the handled exception set aside
/// and the context set by hand: the original may carry a context cycle, on
/// which interpreters before 3.9 would loop forever while setting an error.
PyObject* leave_guarded_block(bool own_raise) noexcept {
    Handling handled;
    Ref type = global(names::NewConnectionError);
    if (!type) {
        return nullptr;  // NameError, in the context of the handled exception
    }
    int found = PyErr_GivenExceptionMatches(handled.exception(), type.get());
    if (!found && !own_raise) {
        {
            NotHandling aside;
            found = carries(handled.exception(), type.get());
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
    Ref unable = call(PyExc_Exception, {n_unable.get()});
    if (!unable) {
        return nullptr;
    }
    PyException_SetContext(unable.get(), Py_NewRef(handled.exception()));  // steals the context
    NotHandling aside;
    return raise(std::move(unable));
}

/// The guarded block of the HDFS request: send, handle, check the answer.
/// Sets `own_raise` when the check raises.
Ref hdfs_exchange(PyObject* self, PyObject* request, bool& own_raise) noexcept {
    Ref answer = send(self, request);
    const int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
    if (truth <= 0) {
        if (truth == 0) {
            own_raise = true;
            raise_with(builtins().io_error, n_returned_none.get());
        }
        return {};
    }
    Ref error = getitem(answer.get(), names::error);
    if (!error) {
        return {};
    }
    if (error.get() == Py_None) {
        return answer;
    }
    error = getitem(answer.get(), names::error);  // read again, as the check did
    if (error) {
        own_raise = true;
        raise_with(PyExc_Exception, error.get());
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Bodies

PyObject* post_proxy(PyObject* const* args) noexcept {
    PyObject* self = args[0];
    Ref jvm_args = env_setting(n_plotdata_jvm_args);
    Ref class_path = jvm_args ? env_setting(n_plotdata_classpath) : Ref();
    Ref answer = class_path ? exchange(self, n_make_command_args,
                                       {jvm_args.get(), class_path.get(), n_plotdata_jar.get(),
                                        n_plotdata_main.get()},
                                       args[1])
                            : Ref();
    if (!answer || answer.get() == Py_None) {
        return answer.release();
    }
    Ref error = getitem(answer.get(), names::error);
    if (!error) {
        return nullptr;
    }
    if (error.get() == Py_None) {
        return answer.release();
    }
    error = getitem(answer.get(), names::error);  // read again, as the check did
    Ref message = error ? getitem(error.get(), n_message) : Ref();
    return message ? raise_with(PyExc_Exception, message.get()) : nullptr;
}

PyObject* post_modexscore_proxy(PyObject* const* args) noexcept {
    PyObject* self = args[0];
    Ref jvm_args = env_setting(n_mli_jvm_args);
    Ref class_path = jvm_args ? env_setting(n_mli_classpath) : Ref();
    if (!class_path) {
        return nullptr;
    }
    return exchange(
               self, n_make_command_args,
               {jvm_args.get(), class_path.get(), n_scorer_jar.get(), n_scorer_main.get(), args[1]},
               args[2])
        .release();
}

PyObject* post_hdfs_connector_proxy(PyObject* const* args) noexcept {
    PyObject* self = args[0];
    Ref jvm_args = config_setting(n_hdfs_app_jvm_args);
    Ref class_path = jvm_args ? config_setting(n_hdfs_app_classpath) : Ref();
    Ref param = class_path ? random_text() : Ref();
    Ref command =
        param ? call_method(self, n_make_command_args_hdfs,
                            {jvm_args.get(), class_path.get(), n_connector_jar.get(), param.get()})
              : Ref();
    Ref request = command ? proxy_request(command.get(), args[1]) : Ref();
    if (!request) {
        return nullptr;  // outside the guarded block: never translated
    }
    bool own_raise = false;
    Ref answer = hdfs_exchange(self, request.get(), own_raise);
    return answer ? answer.release() : leave_guarded_block(own_raise);
}

}  // namespace vantro::proxy_client
