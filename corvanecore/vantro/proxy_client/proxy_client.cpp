// ProxyClient: construction, the answer handler and the Java command lines.
// The three proxy requests live in proxy_requests.cpp.
#include "proxy_client/proxy_client.hpp"

#include "http/response.hpp"
#include "runtime/calls.hpp"
#include "runtime/compat.hpp"
#include "runtime/errors.hpp"

namespace vantro::proxy_client {

namespace {

// ---------------------------------------------------------------------------
// Answer handling

/// The failure path of _handle once the body has decoded: the body's "msg",
/// stripped.  Always raises.
PyObject* handle_failure(const ModuleState& st, PyObject*, PyObject* body) noexcept {
    Ref type = global(st, Name::VantroClientException);
    Ref msg = type ? getitem(body, st[Name::msg]) : Ref();
    Ref stripped = msg ? call_method(msg.get(), st[Name::strip], {}) : Ref();
    return stripped ? raise_with(type.get(), stripped.get()) : nullptr;
}

// ---------------------------------------------------------------------------
// Java command lines

/// os.path.expandvars("$JAVA_HOME/bin/java"), with `os` looked up now.
Ref launcher_path(const ModuleState& st) noexcept {
    Ref os = global(st, Name::os);
    Ref path = os ? getattr(os.get(), st[Name::path]) : Ref();
    return path ? call_method(path.get(), st[Name::expandvars], {st[Name::java_launcher]}) : Ref();
}

/// The command list: the launcher, `jvm_args` when given, `option`, the
/// class-path element, `class_name` unless it is null (the "-jar" form has
/// none), and `param` when given.  "Given" is the interpreter's truth test.
PyObject* command_list(const ModuleState& st, PyObject* jvm_args, PyObject* class_path,
                       PyObject* jar_name, PyObject* option, PyObject* class_name,
                       PyObject* param) noexcept {
    Ref launcher = launcher_path(st);
    if (!launcher) {
        return nullptr;
    }
    // GCOVR_EXCL_START: the binding admits str and None alone for these
    // three, and their truth tests cannot fail; the checks stay for safety.
    const int with_jvm_args = PyObject_IsTrue(jvm_args);
    const int with_class_path = with_jvm_args < 0 ? -1 : PyObject_IsTrue(class_path);
    const int with_param = with_class_path < 0 ? -1 : PyObject_IsTrue(param);
    if (with_param < 0) {
        return nullptr;
    }
    // GCOVR_EXCL_STOP
    Ref element = Ref::borrow(jar_name);
    if (with_class_path) {
        // class_path + ":" + jar_name, the interpreter's `+` twice.
        element = concat({class_path, st[Name::colon], jar_name});
    }
    if (!element) {
        return nullptr;
    }
    PyObject* items[6];  // borrowed: the arguments, `launcher` and `element`
    Py_ssize_t n = 0;
    items[n++] = launcher.get();
    if (with_jvm_args) {
        items[n++] = jvm_args;
    }
    items[n++] = option;
    items[n++] = element.get();
    if (class_name != nullptr) {
        items[n++] = class_name;
    }
    if (with_param) {
        items[n++] = param;
    }
    Ref list = Ref::steal(PyList_New(n));
    if (!list) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyList_SET_ITEM(list.get(), i, Py_NewRef(items[i]));  // steals the new reference
    }
    return list.release();
}

}  // namespace

// ---------------------------------------------------------------------------
// Bodies

PyObject* handle(const ModuleState& st, PyObject* const* args) noexcept {
    return response::handle(st, args[1], handle_failure);
}

PyObject* make_command_args(const ModuleState& st, PyObject* const* args) noexcept {
    return command_list(st, args[0], args[1], args[2], st[Name::class_path_option], args[3],
                        args[4]);
}

PyObject* make_command_args_hdfs(const ModuleState& st, PyObject* const* args) noexcept {
    return command_list(st, args[0], args[1], args[2], st[Name::jar_option], nullptr, args[3]);
}

}  // namespace vantro::proxy_client
