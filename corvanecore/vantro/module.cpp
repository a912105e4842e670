// The module: initialisation, the load order, the imports and host names,
// the exception type, and the classes and functions of the surface.
//
// Initialised in two phases (PEP 489): the interpreter makes the module
// object with a zeroed state, enters it in sys.modules, and runs exec(),
// which fills both.  Every import of the module, in every interpreter, so
// makes a module of its own: its functions read its own namespace, and
// nothing made by one interpreter is used by another.
#include "callable/function.hpp"
#include "runtime/calls.hpp"
#include "runtime/compat.hpp"
#include "runtime/errors.hpp"
#include "runtime/state.hpp"
#include "surface.hpp"

#include <frameobject.h>  // after Python.h, for PyFrame_New

namespace vantro {

namespace {

constexpr const char kModuleName[] = "corvanecore.vantro";

// ---------------------------------------------------------------------------
// Imports

/// import `module` (absolute, a text), binding nothing.
Ref import(PyObject* globals, PyObject* module, PyObject* fromlist) noexcept {
    return Ref::steal(PyImport_ImportModuleLevelObject(module, globals, nullptr, fromlist, 0));
}

/// ImportError "cannot import name ...", replacing the AttributeError
/// pending.
Ref cannot_import(PyObject* name) noexcept {
    PyErr_Clear();
    raise_format(PyExc_ImportError, "cannot import name %S", name);
    return {};
}

/// from `module` import `name`: the attribute, or ImportError.
///
/// A from-import hands the import system a fromlist, and the import system
/// then asks the module for `__path__` to learn whether it is a package:
/// for a plain module that raises and discards two AttributeErrors.  So the
/// module is imported without a fromlist and taken from sys.modules, as the
/// import system takes it, and the attribute read; only a package that lacks
/// the attribute goes the fromlist way, which may import a submodule by that
/// name.
Ref import_from(const ModuleState& st, PyObject* globals, Name module, Name name) noexcept {
    if (!import(globals, st[module], nullptr)) {
        return {};
    }
    Ref m = compat::imported_module(st[module]);  // held: reading its attributes may run code
    if (!m && PyErr_Occurred()) {
        return {};
    }
    if (m) {
        Ref value = getattr(m.get(), st[name]);
        if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return value;
        }
        PyErr_Clear();
        if (!getattr(m.get(), st[Name::dunder_path])) {  // not a package: no submodule either
            return PyErr_ExceptionMatches(PyExc_AttributeError) ? cannot_import(st[name]) : Ref();
        }
    }
    // A package, or a module that left sys.modules: the import system's way.
    Ref fromlist = Ref::steal(PyTuple_Pack(1, st[name]));
    m = fromlist ? import(globals, st[module], fromlist.get()) : Ref();
    if (!m) {
        return {};
    }
    Ref value = getattr(m.get(), st[name]);
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return cannot_import(st[name]);
    }
    return value;
}

/// Binds the standard modules and the host's names, in namespace order.
/// 0, or -1 with the error set.
[[nodiscard]] int bind_imports(const ModuleState& st, PyObject* globals) noexcept {
    struct Step {
        Name module;
        bool from;  // from `module` import `bound`, else import `module` as `bound`
        Name bound;
    };
    constexpr Step steps[] = {
        {Name::typing, true, Name::Dict},
        {Name::requests, false, Name::requests},
        {Name::time, false, Name::time},
        {Name::logging, false, Name::logging},
        {Name::os, false, Name::os},
        {Name::json, false, Name::json},
        {Name::random, false, Name::random},
        {Name::systemutils_module, true, Name::config},
        {Name::messages_module, true, Name::VantroProgress},
        {Name::urllib3_exceptions_module, true, Name::NewConnectionError},
        {Name::systemutils_module, true, Name::InvalidDataError},
    };
    for (const Step& s : steps) {
        Ref value = s.from ? import_from(st, globals, s.module, s.bound)
                           : import(globals, st[s.module], nullptr);
        if (!value || PyDict_SetItem(globals, st[s.bound], value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Classes

/// A class namespace holding __module__ and __qualname__.
Ref class_namespace(const ModuleState& st, PyObject* module_name, Name qualname) noexcept {
    Ref ns = Ref::steal(PyDict_New());
    if (!ns || PyDict_SetItem(ns.get(), st[Name::dunder_module], module_name) < 0 ||
        PyDict_SetItem(ns.get(), st[Name::dunder_qualname], st[qualname]) < 0) {
        return {};
    }
    return ns;
}

/// class VantroClientException(Exception), made with Exception's metaclass.
/// 0, or -1 with the error set.
[[nodiscard]] int bind_exception(const ModuleState& st, PyObject* globals,
                                 PyObject* module_name) noexcept {
    Ref ns = class_namespace(st, module_name, Name::VantroClientException);
    Ref doc = text("Vantro Failure (MLI)");
    Ref bases = Ref::steal(PyTuple_Pack(1, PyExc_Exception));
    if (!ns || !doc || !bases || PyDict_SetItem(ns.get(), st[Name::dunder_doc], doc.get()) < 0) {
        return -1;
    }
    PyObject* metaclass = reinterpret_cast<PyObject*>(Py_TYPE(PyExc_Exception));
    Ref cls = call(metaclass, {st[Name::VantroClientException], bases.get(), ns.get()});
    return cls ? PyDict_SetItem(globals, st[Name::VantroClientException], cls.get()) : -1;
}

/// Creates the function for `decl` and binds it in `ns` under its name.  The
/// name is interned, as the interpreter's own names are: the key and the
/// function's __name__ are the same text.  A static method is wrapped in
/// staticmethod first.  0, or -1 with the error set.
[[nodiscard]] int bind_function(ModuleState& st, PyObject* ns, const FunctionDecl& decl,
                                const char* owner, PyObject* module_name,
                                PyObject* response_type) noexcept {
    Ref name = Ref::steal(PyUnicode_InternFromString(decl.name));
    Ref f = name ? function_new(st, decl, owner, name.get(), module_name, response_type) : Ref();
    if (f && decl.kind == Kind::kStatic) {
        f = call(st.builtins.staticmethod, {f.get()});
    }
    return f ? PyDict_SetItem(ns, name.get(), f.get()) : -1;
}

/// Builds a class from its declaration table with `type` and binds it.
/// `response_type` is what a kResponse annotation holds.  0, or -1 with the
/// error set.
[[nodiscard]] int bind_class(ModuleState& st, PyObject* globals, PyObject* module_name,
                             PyObject* response_type, Name class_name,
                             std::span<const FunctionDecl> methods) noexcept {
    Ref ns = class_namespace(st, module_name, class_name);
    if (!ns) {
        return -1;
    }
    for (const FunctionDecl& decl : methods) {
        if (bind_function(st, ns.get(), decl, names::kTexts[slot(class_name)], module_name,
                          response_type) < 0) {
            return -1;
        }
    }
    Ref bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    if (!bases) {
        return -1;
    }
    Ref cls =
        call(reinterpret_cast<PyObject*>(&PyType_Type), {st[class_name], bases.get(), ns.get()});
    return cls ? PyDict_SetItem(globals, st[class_name], cls.get()) : -1;
}

/// Binds the module functions.  0, or -1 with the error set.
[[nodiscard]] int bind_functions(ModuleState& st, PyObject* globals,
                                 PyObject* module_name) noexcept {
    for (const FunctionDecl& decl : payload_functions()) {
        if (bind_function(st, globals, decl, nullptr, module_name, Py_None) < 0) {
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Loading

/// Adds the traceback entry "init corvanecore.vantro" to the pending error.
void add_init_traceback(PyObject* globals) noexcept {
    PyCodeObject* code = PyCode_NewEmpty("corvanecore/vantro", "init corvanecore.vantro", 0);
    if (code == nullptr) {
        return;
    }
    Ref exc = compat::fetch_exception();
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    compat::restore_exception(std::move(exc));
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
    Py_DECREF(code);
}

/// The `builtins` module: taken from sys.modules, where it always is unless
/// a program removed it, in which case it is imported.  Anything there that
/// is not a module is refused.
Ref builtins_module_now(const ModuleState& st) noexcept {
    Ref builtins = compat::imported_module(st[Name::builtins_module]);
    if (!builtins && !PyErr_Occurred()) {
        builtins = Ref::steal(PyImport_Import(st[Name::builtins_module]));
    }
    if (builtins && !PyModule_Check(builtins.get())) {
        PyErr_SetString(PyExc_ImportError, "sys.modules['builtins'] is not a module");
        return {};
    }
    return builtins;
}

/// Runs the load steps in order on a new module; 0, or -1 with the error of
/// the first step that failed.
[[nodiscard]] int load(ModuleState& st, PyObject* module) noexcept {
    PyObject* globals = PyModule_GetDict(module);  // borrowed from module
    Ref module_name = text(kModuleName);
    Ref builtins_module = builtins_module_now(st);
    if (!module_name || !builtins_module ||
        PyDict_SetItem(globals, st[Name::dunder_builtins], builtins_module.get()) < 0 ||
        st.set_namespace(globals, builtins_module.get()) < 0) {
        return -1;
    }
    if (bind_imports(st, globals) < 0 || bind_exception(st, globals, module_name.get()) < 0) {
        return -1;
    }
    // requests.Response, read once for both classes' _handle annotation.
    Ref requests = global(st, Name::requests);
    Ref response = requests ? getattr(requests.get(), st[Name::Response]) : Ref();
    if (!response ||
        bind_class(st, globals, module_name.get(), response.get(), Name::VantroClient,
                   vantro_client_methods()) < 0 ||
        bind_class(st, globals, module_name.get(), response.get(), Name::ProxyClient,
                   proxy_client_methods()) < 0) {
        return -1;
    }
    return bind_functions(st, globals, module_name.get());
}

ModuleState* state_of(PyObject* module) noexcept {
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

/// Py_mod_exec: the state first (names, keyword tuples, the function
/// type), then the load steps.  0, or -1 with the error of the first step
/// that failed and the traceback entry "init corvanecore.vantro"; the
/// import system then takes the module out of sys.modules again.
int exec_module(PyObject* module) noexcept {
    ModuleState* s = state_of(module);
    if (s == nullptr) {
        return -1;
    }
    if (s->initialised()) {
        return 0;  // executed before: as the interpreter treats a module with a state
    }
    if (s->init(module) == 0) {
        s->function_type = function_type_new(module).release();
        if (s->function_type != nullptr && load(*s, module) == 0) {
            return 0;
        }
    }
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, "init corvanecore.vantro");
    }
    add_init_traceback(PyModule_GetDict(module));
    return -1;
}

// The module state is reached only through a module made by the import
// system, which allocates it before exec: where an older interpreter asks
// these of a module not yet executed, there is no state to visit.
int traverse_module(PyObject* module, visitproc visit, void* arg) noexcept {
    ModuleState* s = state_of(module);
    return s != nullptr ? s->traverse(visit, arg) : 0;
}

int clear_module(PyObject* module) noexcept {
    if (ModuleState* s = state_of(module)) {
        s->clear();
    }
    return 0;
}

void free_module(void* module) noexcept {
    if (ModuleState* s = state_of(static_cast<PyObject*>(module))) {
        s->free();
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // Nothing is shared between interpreters, so each may have a GIL of its
    // own (PEP 684).
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
#ifdef Py_GIL_DISABLED
    // Safe without the GIL (PEP 703): nothing the module keeps changes after
    // load, containers that other threads may change are read through
    // strong references and critical sections, and so are the functions'
    // settable attributes.  A free-threaded interpreter keeps running
    // without the GIL when it imports the module.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// No docstring and no functions of its own: the surface is bound into the
// namespace by load().
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, kModuleName,     nullptr,      sizeof(ModuleState), nullptr,
    module_slots,          traverse_module, clear_module, free_module,
};
#pragma GCC diagnostic pop

}  // namespace

}  // namespace vantro

// The entry point is exported explicitly: the build hides every other symbol,
// and before 3.9 PyMODINIT_FUNC does not mark it visible.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vantro(void) {
    return PyModuleDef_Init(&vantro::module_def);
}
