// The module's function type: vectorcall entry (a tp_call that lays its
// arguments out the same way before 3.8), descriptor binding, the function
// attributes and the signature.  Arguments are bound by binding.cpp.
#include "callable/function.hpp"

#include <cstddef>
#include <cstring>

#include "callable/binding.hpp"
#include "runtime/calls.hpp"
#include "runtime/compat.hpp"
#include "runtime/errors.hpp"
#include "runtime/state.hpp"

namespace vantro {

namespace {

struct FunctionObject {
    PyObject_HEAD
#if VANTRO_HAVE_VECTORCALL
    vectorcallfunc vectorcall;
#endif
    const FunctionDecl* decl;
    std::size_t nrequired;  // leading parameters without a default
    // The module whose namespace the function reads, as a Python function
    // holds its __globals__, and that module's state.  Kept until the
    // function is freed, so a call always has a state to run in.
    PyObject* owner;
    ModuleState* state;
    // Set when the function is made and kept until it is freed: calls and
    // repr() read them.  Texts, ints and None, so no cycle runs through
    // them (a text subclass set as a name may hold one; the interpreter's
    // own functions take that risk too).
    PyObject* param_names;  // tuple of interned texts
    PyObject* defaults;     // tuple of trailing defaults, or null
    PyObject* name;         // text
    PyObject* qualname;     // text
    // Set when the function is made; tp_clear may empty them.
    PyObject* annotations;  // dict, or null once cleared
    PyObject* module;       // any object, normally a text
    PyObject* doc;          // any object, None at creation
    PyObject* dict;         // instance __dict__, or null until first use
    PyObject* signature;    // cached inspect.Signature, or null
    PyObject* weakreflist;
};

FunctionObject* as_function(PyObject* o) noexcept { return reinterpret_cast<FunctionObject*>(o); }

// ---------------------------------------------------------------------------
// Calls

/// Binds the arguments and runs the body: where both call protocols meet.
/// `args` holds `npos` positional values, then the keyword values named by
/// `kwnames` (a tuple, or null); all are kept alive by the caller.
PyObject* function_invoke(PyObject* self, PyObject* const* args, Py_ssize_t npos,
                          PyObject* kwnames) noexcept {
    FunctionObject* f = as_function(self);
    const FunctionDecl& decl = *f->decl;
    const ModuleState& st = *f->state;
    assert(decl.body != nullptr && f->param_names != nullptr);
    if (decl.kind == Kind::kUnary) {
        if (check_unary(decl, args, npos, kwnames) < 0) {
            return nullptr;
        }
        return decl.body(st, args);
    }
    PyObject* bound[kMaxParams];
    // The defaults belong to the function: keep it alive while they are lent.
    Ref keep = Ref::borrow(self);
    const Parameters params{decl, f->nrequired, f->param_names, f->defaults};
    if (bind(params, args, static_cast<std::size_t>(npos), kwnames, bound) < 0) {
        return nullptr;
    }
    return decl.body(st, bound);
}

#if VANTRO_HAVE_VECTORCALL

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
    return function_invoke(self, args, compat::nargs(nargsf), kwnames);
}

#else

/// The positional values of a call followed by its keyword values, each a
/// strong reference, as one array: on the stack for the common case, on
/// the heap beyond that.  A caller's keyword dict may be reachable from
/// Python code that runs during the call, so its values are held here.
class ArgumentArray {
public:
    ArgumentArray() = default;
    ArgumentArray(const ArgumentArray&) = delete;
    ArgumentArray& operator=(const ArgumentArray&) = delete;
    ~ArgumentArray() {
        for (Py_ssize_t i = 0; i < size_; ++i) {
            Py_DECREF(items_[i]);
        }
        if (items_ != inline_) {
            PyMem_Free(items_);
        }
    }

    /// Lays out `args` (a tuple) and `kwargs` (a dict) and makes the tuple
    /// of keyword names.  0, or -1 with the error set.
    [[nodiscard]] int fill(PyObject* args, PyObject* kwargs, Ref& kwnames) noexcept {
        const Py_ssize_t npos = PyTuple_GET_SIZE(args);
        const Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
        if (npos + nkw > kInline) {
            const auto n = static_cast<std::size_t>(npos + nkw);
            items_ = static_cast<PyObject**>(PyMem_Malloc(n * sizeof(PyObject*)));
            if (items_ == nullptr) {
                items_ = inline_;
                PyErr_NoMemory();
                return -1;
            }
        }
        kwnames = Ref::steal(PyTuple_New(nkw));
        if (!kwnames) {
            return -1;
        }
        for (Py_ssize_t i = 0; i < npos; ++i) {
            items_[size_++] = Py_NewRef(PyTuple_GET_ITEM(args, i));
        }
        // No Python code runs in this loop: the dict cannot change under it.
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        for (Py_ssize_t k = 0; k < nkw && PyDict_Next(kwargs, &pos, &key, &value); ++k) {
            PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(key));
            items_[size_++] = Py_NewRef(value);
        }
        assert(size_ == npos + nkw);
        return 0;
    }

    PyObject* const* data() const noexcept { return items_; }

private:
    static constexpr Py_ssize_t kInline = 8;
    PyObject* inline_[kInline];
    PyObject** items_ = inline_;
    Py_ssize_t size_ = 0;
};

/// tp_call before 3.8, where there is no vectorcall: turns the argument
/// tuple and keyword dict into the array and keyword names that the binder
/// takes.  Without keywords the tuple's own items are that array.
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    const Py_ssize_t npos = PyTuple_GET_SIZE(args);
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        return function_invoke(self, &PyTuple_GET_ITEM(args, 0), npos, nullptr);
    }
    ArgumentArray array;
    Ref kwnames;
    if (array.fill(args, kwargs, kwnames) < 0) {
        return nullptr;
    }
    return function_invoke(self, array.data(), npos, kwnames.get());
}

#endif

// ---------------------------------------------------------------------------
// Slots

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    FunctionObject* f = as_function(self);
    // The type (a heap type, owned by each instance), the owner and the
    // names are set before function_new allocates anything that could start
    // a collection, and kept until the function is freed: never null here.
    PyObject* const always[] = {reinterpret_cast<PyObject*>(Py_TYPE(self)), f->owner, f->name,
                                f->qualname};
    for (PyObject* o : always) {
        if (int r = visit(o, arg)) {
            return r;
        }
    }
    // Null while function_new makes them, which a collection may see.
    Py_VISIT(f->param_names);
    Py_VISIT(f->defaults);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    return 0;
}

/// Drops what may take part in a reference cycle.  What a call reads (the
/// parameter names and defaults, the owning module) and the names stay
/// until the function is freed: a finalizer in the same cycle may still
/// call it.  The module's own clearing breaks a cycle through it.
int function_clear(PyObject* self) noexcept {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    FunctionObject* f = as_function(self);
    if (f->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    Py_CLEAR(f->param_names);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->owner);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // allocated by tp_alloc, which took a reference to it
}

// ---------------------------------------------------------------------------
// Fields
//
// The fields that Python code may set (the names, __module__, __doc__) or
// that are made on first use (__annotations__ after a collection cleared
// it, the cached __signature__) are read and written under the function's
// critical section, and a reader takes its own reference inside it: without
// a GIL another thread may replace the value at any moment.  A replaced
// value is dropped outside the section, since dropping it may run code.
// With a GIL the sections are plain blocks.

/// A new reference to the field `slot` of `self`, or to `fallback` (borrowed)
/// when the field is null.
PyObject* read_field([[maybe_unused]] PyObject* self, PyObject* const* slot,
                     PyObject* fallback) noexcept {
    PyObject* value = nullptr;
    Py_BEGIN_CRITICAL_SECTION(self);
    value = Py_NewRef(*slot != nullptr ? *slot : fallback);
    Py_END_CRITICAL_SECTION();
    return value;
}

/// Stores `value` (a new reference, stolen) in the field `slot` of `self`;
/// the value it held is dropped afterwards.
void write_field([[maybe_unused]] PyObject* self, PyObject** slot, PyObject* value) noexcept {
    PyObject* old = nullptr;
    Py_BEGIN_CRITICAL_SECTION(self);
    old = *slot;
    *slot = value;
    Py_END_CRITICAL_SECTION();
    Py_XDECREF(old);
}

/// Stores `value` (stolen) in the field `slot` of `self` unless it holds a
/// value already; the field's value, a new reference.  `value` may be null
/// (a failed allocation): the field's value, or null, is returned.
PyObject* store_once([[maybe_unused]] PyObject* self, PyObject** slot, PyObject* value) noexcept {
    PyObject* unused = nullptr;
    PyObject* result = nullptr;
    Py_BEGIN_CRITICAL_SECTION(self);
    if (*slot == nullptr) {
        *slot = value;
    } else {
        unused = value;
    }
    result = Py_XNewRef(*slot);
    Py_END_CRITICAL_SECTION();
    Py_XDECREF(unused);
    return result;
}

PyObject* function_repr(PyObject* self) noexcept {
    Ref qualname = Ref::steal(read_field(self, &as_function(self)->qualname, Py_None));
    return PyUnicode_FromFormat("<function %S at %p>", qualname.get(), self);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

// ---------------------------------------------------------------------------
// Attributes

PyObject* function_get_defaults(PyObject* self, void*) noexcept {
    PyObject* d = as_function(self)->defaults;  // fixed when the function was made
    return Py_NewRef(d != nullptr ? d : Py_None);
}

PyObject* function_get_kwdefaults(PyObject*, void*) noexcept { Py_RETURN_NONE; }

/// The annotations dict, made anew (empty) once a collection cleared it.
PyObject* annotations_of(FunctionObject* f) noexcept {
    PyObject* self = reinterpret_cast<PyObject*>(f);
    PyObject* annotations = read_field(self, &f->annotations, Py_None);
    if (annotations != Py_None) {
        return annotations;
    }
    Py_DECREF(annotations);
    return store_once(self, &f->annotations, PyDict_New());
}

PyObject* function_get_annotations(PyObject* self, void*) noexcept {
    return annotations_of(as_function(self));
}

/// Builds the inspect.Signature of the function: its parameters, kinds,
/// defaults and annotations.
Ref build_signature(FunctionObject* f) noexcept {
    const FunctionDecl& decl = *f->decl;
    const ModuleState& st = *f->state;
    Ref inspect = Ref::steal(PyImport_Import(st[Name::inspect]));
    if (!inspect) {
        return {};
    }
    Ref parameter = getattr(inspect.get(), st[Name::Parameter]);
    Ref signature = getattr(inspect.get(), st[Name::Signature]);
    if (!parameter || !signature) {
        return {};
    }
    Ref kind = getattr(
        parameter.get(),
        st[decl.kind == Kind::kUnary ? Name::POSITIONAL_ONLY : Name::POSITIONAL_OR_KEYWORD]);
    Ref empty = getattr(parameter.get(), st[Name::empty]);
    // None once a collection cleared the annotations: there are none.
    Ref annotations =
        Ref::steal(read_field(reinterpret_cast<PyObject*>(f), &f->annotations, Py_None));
    Ref params = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(decl.nparams)));
    if (!kind || !empty || !params) {
        return {};
    }
    for (std::size_t i = 0; i < decl.nparams; ++i) {
        PyObject* name = PyTuple_GET_ITEM(f->param_names, i);
        PyObject* dflt =
            i < f->nrequired ? empty.get() : PyTuple_GET_ITEM(f->defaults, i - f->nrequired);
        Ref annotation;
        if (annotations.get() != Py_None &&
            compat::dict_get(annotations.get(), name, annotation) < 0) {
            return {};
        }
        Ref p = call_kw(parameter.get(), {name, kind.get()}, st[KwNames::default_annotation],
                        {dflt, annotation ? annotation.get() : empty.get()});
        if (!p) {
            return {};
        }
        PyTuple_SET_ITEM(params.get(), static_cast<Py_ssize_t>(i), p.release());  // steals
    }
    return call(signature.get(), {params.get()});
}

PyObject* function_get_signature(PyObject* self, void*) noexcept {
    FunctionObject* f = as_function(self);
    PyObject* cached = read_field(self, &f->signature, Py_None);
    if (cached != Py_None) {
        return cached;
    }
    Py_DECREF(cached);
    // Built outside the section (it runs Python code); a thread that built
    // one meanwhile keeps its own, and both callers get the stored one.
    Ref sig = build_signature(f);
    return sig ? store_once(self, &f->signature, sig.release()) : nullptr;
}

/// A writable text attribute (__name__, __qualname__).
int set_text(PyObject* self, PyObject** slot, PyObject* value, const char* what) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        raise_format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    write_field(self, slot, Py_NewRef(value));
    return 0;
}

PyObject* function_get_name(PyObject* self, void*) noexcept {
    return read_field(self, &as_function(self)->name, Py_None);
}
int function_set_name(PyObject* self, PyObject* value, void*) noexcept {
    return set_text(self, &as_function(self)->name, value, "__name__");
}
PyObject* function_get_qualname(PyObject* self, void*) noexcept {
    return read_field(self, &as_function(self)->qualname, Py_None);
}
int function_set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return set_text(self, &as_function(self)->qualname, value, "__qualname__");
}

/// A writable attribute of any value (__module__, __doc__); deleting sets
/// None, and a field the collector cleared reads as None.
int set_any(PyObject* self, PyObject** slot, PyObject* value) noexcept {
    write_field(self, slot, Py_NewRef(value != nullptr ? value : Py_None));
    return 0;
}
PyObject* function_get_module(PyObject* self, void*) noexcept {
    return read_field(self, &as_function(self)->module, Py_None);
}
int function_set_module(PyObject* self, PyObject* value, void*) noexcept {
    return set_any(self, &as_function(self)->module, value);
}
PyObject* function_get_doc(PyObject* self, void*) noexcept {
    return read_field(self, &as_function(self)->doc, Py_None);
}
int function_set_doc(PyObject* self, PyObject* value, void*) noexcept {
    return set_any(self, &as_function(self)->doc, value);
}

PyGetSetDef function_getset[] = {
    {VANTRO_GETSET_NAME("__name__"), function_get_name, function_set_name, nullptr, nullptr},
    {VANTRO_GETSET_NAME("__qualname__"), function_get_qualname, function_set_qualname, nullptr,
     nullptr},
    {VANTRO_GETSET_NAME("__module__"), function_get_module, function_set_module, nullptr, nullptr},
    {VANTRO_GETSET_NAME("__doc__"), function_get_doc, function_set_doc, nullptr, nullptr},
    {VANTRO_GETSET_NAME("__defaults__"), function_get_defaults, nullptr, nullptr, nullptr},
    {VANTRO_GETSET_NAME("__kwdefaults__"), function_get_kwdefaults, nullptr, nullptr, nullptr},
    {VANTRO_GETSET_NAME("__annotations__"), function_get_annotations, nullptr, nullptr, nullptr},
    {VANTRO_GETSET_NAME("__signature__"), function_get_signature, nullptr, nullptr, nullptr},
    {VANTRO_GETSET_NAME("__dict__"), PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/// Pickled and copied by reference, like the interpreter's functions: the
/// qualified name, looked up in __module__ when loaded.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    return read_field(self, &as_function(self)->qualname, Py_None);
}

PyMethodDef function_methods[] = {
    {VANTRO_GETSET_NAME("__reduce__"), function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
#if PY_VERSION_HEX >= 0x03090000
#if VANTRO_HAVE_VECTORCALL
    {VANTRO_GETSET_NAME("__vectorcalloffset__"), VANTRO_T_PYSSIZET,
     offsetof(FunctionObject, vectorcall), VANTRO_READONLY, nullptr},
#endif
    {VANTRO_GETSET_NAME("__dictoffset__"), VANTRO_T_PYSSIZET, offsetof(FunctionObject, dict),
     VANTRO_READONLY, nullptr},
    {VANTRO_GETSET_NAME("__weaklistoffset__"), VANTRO_T_PYSSIZET,
     offsetof(FunctionObject, weakreflist), VANTRO_READONLY, nullptr},
#endif
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
#if VANTRO_HAVE_VECTORCALL
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
#else
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
#endif
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_type_shape = {
    "corvanecore.vantro.function",
    sizeof(FunctionObject),
    0,
#if VANTRO_HAVE_VECTORCALL
    // Bound and unbound calls are the same call: the interpreter may skip
    // making a bound method.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | compat::kTypeFlagsSealed,
#else
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
#endif
    function_slots,
};

// ---------------------------------------------------------------------------
// Construction

/// The default value of a parameter, as a new reference.
Ref default_value(const ParamDecl& p) noexcept {
    switch (p.fallback) {
        case Default::kZero:
            return Ref::steal(PyLong_FromLong(0));
        case Default::kText:
            return text(p.text);
        default:
            return Ref::borrow(Py_None);
    }
}

/// The annotation that __annotations__ stores for a parameter, or null Ref
/// (without an error) for none.
Ref annotation_value(const ModuleState& st, const ParamDecl& p, PyObject* response_type) noexcept {
    switch (p.annotation) {
        case Annotation::kStr:
            return Ref::borrow(st[Name::str]);
        case Annotation::kDict:
            return Ref::borrow(st[Name::dict]);
        case Annotation::kList:
            return Ref::borrow(st[Name::list]);
        case Annotation::kResponse:
            return Ref::borrow(response_type);
        default:
            return {};
    }
}

/// Fills the parameter names, defaults and annotations of a new function.
/// 0, or -1 with the error set.
[[nodiscard]] int make_parameters(FunctionObject* f, PyObject* response_type) noexcept {
    const FunctionDecl& decl = *f->decl;
    const std::size_t nrequired = f->nrequired;
    assert(decl.nparams <= kMaxParams && nrequired <= decl.nparams);
    f->param_names = PyTuple_New(static_cast<Py_ssize_t>(decl.nparams));
    f->annotations = PyDict_New();
    if (f->param_names == nullptr || f->annotations == nullptr) {
        return -1;
    }
    if (nrequired < decl.nparams) {
        f->defaults = PyTuple_New(static_cast<Py_ssize_t>(decl.nparams - nrequired));
        if (f->defaults == nullptr) {
            return -1;
        }
    }
    for (std::size_t i = 0; i < decl.nparams; ++i) {
        const ParamDecl& p = decl.params[i];
        PyObject* name = PyUnicode_InternFromString(p.name);
        if (name == nullptr) {
            return -1;
        }
        PyTuple_SET_ITEM(f->param_names, i, name);  // steals name
        if (i >= nrequired) {
            Ref d = default_value(p);
            if (!d) {
                return -1;
            }
            assert(i - nrequired < static_cast<std::size_t>(PyTuple_GET_SIZE(f->defaults)));
            PyTuple_SET_ITEM(f->defaults, i - nrequired, d.release());  // steals d
        }
        Ref a = annotation_value(*f->state, p, response_type);
        if (PyErr_Occurred() || (a && PyDict_SetItem(f->annotations, name, a.get()) < 0)) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

Ref function_type_new(PyObject* module) noexcept {
    Ref type = compat::heap_type(module, &function_type_shape);
    if (!type) {
        // The slot table is fixed and valid: only a failed allocation stops the
        // type, and 3.11's PyType_FromModuleAndSpec can return null for one
        // without setting the MemoryError.
        if (!PyErr_Occurred()) {
            PyErr_NoMemory();
        }
        return {};
    }
    auto* t = reinterpret_cast<PyTypeObject*>(type.get());
#if PY_VERSION_HEX < 0x03090000
    // Before 3.9 a slot table cannot name these offsets; the type reads them
    // at each use, so they are set on the type made.
    t->tp_dictoffset = offsetof(FunctionObject, dict);
    t->tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
#if VANTRO_HAVE_VECTORCALL
    t->tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
#endif
    // Before 3.9 a heap type also gets its module's name as a plain
    // `__module__` entry of its namespace, over the functions' own
    // attribute of that name: the attribute is put back.
    for (PyGetSetDef* g = function_getset; g->name != nullptr; ++g) {
        if (std::strcmp(g->name, "__module__") == 0) {
            Ref descr = Ref::steal(PyDescr_NewGetSet(t, g));
            if (!descr || PyDict_SetItemString(t->tp_dict, g->name, descr.get()) < 0) {
                return {};
            }
            PyType_Modified(t);
        }
    }
#endif
#if PY_VERSION_HEX < 0x030A0000
    // Only the module makes its functions: without Py_TPFLAGS_DISALLOW_-
    // INSTANTIATION (3.10) the type would inherit object's constructor.
    t->tp_new = nullptr;
#endif
    (void)t;
    return type;
}

Ref function_new(ModuleState& st, const FunctionDecl& decl, const char* owner, PyObject* name,
                 PyObject* module_name, PyObject* response_type) noexcept {
    auto* type = reinterpret_cast<PyTypeObject*>(st.function_type);
    // tp_alloc zeroes the object, takes a reference to its type and tracks
    // it: every field is null until set below, which tp_traverse accepts.
    auto* f = reinterpret_cast<FunctionObject*>(type->tp_alloc(type, 0));
    if (f == nullptr) {
        return {};
    }
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(f));  // owns f from here on
#if VANTRO_HAVE_VECTORCALL
    f->vectorcall = function_vectorcall;
#endif
    f->decl = &decl;
    std::size_t nrequired = 0;
    while (nrequired < decl.nparams && decl.params[nrequired].fallback == Default::kRequired) {
        ++nrequired;
    }
    f->nrequired = nrequired;
    f->owner = Py_NewRef(st.module);
    f->state = &st;
    f->name = Py_NewRef(name);
    f->qualname = owner == nullptr ? Py_NewRef(name) : PyUnicode_FromFormat("%s.%U", owner, name);
    f->module = Py_NewRef(module_name);
    f->doc = Py_NewRef(Py_None);
    if (f->qualname == nullptr || make_parameters(f, response_type) < 0) {
        return {};
    }
    return self;
}

const FunctionDecl* function_decl_of(const ModuleState& st, PyObject* obj) noexcept {
    PyObject* type = st.function_type;  // null once the module was cleared
    return type != nullptr && Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(type)
               ? as_function(obj)->decl
               : nullptr;
}

}  // namespace vantro
