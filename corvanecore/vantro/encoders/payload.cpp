// Payload encoding: prepare_data_payload, list_to_str and
// prepare_data_payload_proxy, which turn request fields into form values
// and proxy request bodies.
#include "encoders/payload.hpp"

#include "callable/function.hpp"
#include "encoders/text.hpp"
#include "runtime/calls.hpp"
#include "runtime/compat.hpp"
#include "runtime/errors.hpp"
#include "runtime/recursion.hpp"
#include "runtime/state.hpp"

namespace vantro {

namespace {

// ---------------------------------------------------------------------------
// One call of an encoder

/// The state of one encoder call, and the module's `list_to_str` as it last
/// read it from the namespace.
///
/// The name is read at each list, as at each use, except that a read is used
/// again while nothing that could rebind the name has run since: no Python
/// code of any kind (a value's __str__, a key's __eq__ or __hash__, a
/// list_to_str of the caller's), which is what rebinds a name, and no
/// allocation of an object the collector tracks (it may answer one by
/// running finalizers), which encoding exact texts, numbers and lists
/// makes none of.  With the GIL no other thread runs meanwhile either, so
/// the read used again is what a new one would give.  Without the GIL
/// another thread's rebinding lands before or after such a stretch, as with
/// the GIL it lands between two of its steps; and the threads that encode at
/// once do not each write the one function object's shared reference count
/// at every list, which would make them wait on each other.
class Encoding {
public:
    explicit Encoding(const ModuleState& st) noexcept : st(st) {}
    Encoding(const Encoding&) = delete;
    Encoding& operator=(const Encoding&) = delete;

    const ModuleState& st;

    /// The module's list_to_str: borrowed from this object until the next
    /// read; null with the NameError set.
    PyObject* list_to_str() noexcept {
        if (!fresh_) {
            fn_ = global(st, Name::list_to_str);
            fresh_ = static_cast<bool>(fn_);
        }
        return fn_.get();
    }
    /// Python code may have run: the next list reads the name again.
    void code_ran() noexcept { fresh_ = false; }
    /// Notes that rendering `value` with str() ran code, unless its type is
    /// one whose text is made without any: exact str, int, float, bool,
    /// and None.
    void rendered(PyObject* value) noexcept {
        PyTypeObject* type = Py_TYPE(value);
        if (type != &PyUnicode_Type && type != &PyLong_Type && type != &PyFloat_Type &&
            type != &PyBool_Type && value != Py_None) {
            code_ran();
        }
    }

private:
    Ref fn_;              // the last read, kept while it may be used again
    bool fresh_ = false;  // whether it may
};

// ---------------------------------------------------------------------------
// list_to_str

[[nodiscard]] int render_list(Encoding& enc, TextBuilder& out, PyObject* arr) noexcept;

/// Whether `fn`, the module's `list_to_str` at this moment, is still our own
/// function, which then renders `value` in place: 1 when it is and `value`
/// passes its argument test, 0 when `fn` is something else, -1 with its
/// argument-type TypeError when our own function would refuse `value`.
[[nodiscard]] int is_own_list_to_str(const ModuleState& st, PyObject* fn,
                                     PyObject* value) noexcept {
    const FunctionDecl* decl = function_decl_of(st, fn);
    if (decl == nullptr || decl->body != list_to_str_body) {
        return 0;
    }
    if (Py_TYPE(value) != &PyList_Type) {
        raise_arg_type("arr", "list", value);
        return -1;
    }
    return 1;
}

/// Renders a nested list through whatever the module's `list_to_str` is now.
/// Our own function renders in place; anything else is called and its
/// result joined like the other renderings.
[[nodiscard]] int render_nested(Encoding& enc, TextBuilder& out, PyObject* item,
                                Py_ssize_t index) noexcept {
    Ref held = Ref::borrow(item);      // the parent list may drop it meanwhile
    PyObject* fn = enc.list_to_str();  // borrowed from `enc` until its next read
    if (fn == nullptr) {
        return -1;
    }
    // One level of nesting, whichever function renders it: a Python
    // list_to_str that calls ours back must not run past the guard either.
    RecursionGuard level(" while encoding a list");
    if (!level.ok()) {
        return -1;
    }
    const int own = is_own_list_to_str(enc.st, fn, item);
    if (own != 0) {
        return own > 0 ? render_list(enc, out, held.get()) : -1;
    }
    Ref other = Ref::borrow(fn);  // held: the call runs code
    enc.code_ran();
    Ref s = call(other.get(), {held.get()});
    if (!s) {
        return -1;
    }
    if (!PyUnicode_Check(s.get())) {
        raise_format(PyExc_TypeError, "sequence item %zd: expected str instance, %.80s found",
                     index, Py_TYPE(s.get())->tp_name);
        return -1;
    }
    return out.put_text(s.get());
}

/// "[" + ",".join(renderings) + "]", walking `arr` by index and reading its
/// length again before each step, so a list changed meanwhile (by Python
/// code the rendering runs, or by another thread) is safe.
[[nodiscard]] int render_list(Encoding& enc, TextBuilder& out, PyObject* arr) noexcept {
    if (out.put('[') < 0) {
        return -1;
    }
    for (Py_ssize_t i = 0;; ++i) {
        const compat::ListItem item(arr, i);  // held by each step before code runs
        if (!item) {
            if constexpr (compat::kFreeThreaded) {
                if (PyErr_Occurred()) {  // the read failed, not the walk's end
                    return -1;
                }
            }
            break;
        }
        if (i > 0 && out.put(',') < 0) {
            return -1;
        }
        int rc = 0;
        if (PyList_Check(item.get())) {
            rc = render_nested(enc, out, item.get(), i);
        } else {
            enc.rendered(item.get());
            rc = out.put_value(item.get());
        }
        if (rc < 0) {
            return -1;
        }
    }
    return out.put(']');
}

Ref list_text(Encoding& enc, PyObject* arr) noexcept {
    if (arr == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return {};
    }
    RecursionGuard level(" while encoding a list");  // an element's str() may call back
    if (!level.ok()) {
        return {};
    }
    TextBuilder out;
    if (render_list(enc, out, arr) < 0) {
        return {};
    }
    return out.finish();
}

// ---------------------------------------------------------------------------
// The dictionary encoders

/// list_to_str(value) through the module's namespace.
Ref encode_list(Encoding& enc, PyObject* value) noexcept {
    PyObject* fn = enc.list_to_str();  // borrowed from `enc` until its next read
    if (fn == nullptr) {
        return {};
    }
    const int own = is_own_list_to_str(enc.st, fn, value);
    if (own != 0) {
        return own > 0 ? list_text(enc, value) : Ref();
    }
    Ref other = Ref::borrow(fn);  // held: the call runs code
    enc.code_ran();
    return call(other.get(), {value});
}

/// 1 when `value` is a key reference: a dictionary with "__meta" whose
/// "schema_name" ends with "KeyV3".  0 when not, -1 on error.
[[nodiscard]] int is_key_reference(const ModuleState& st, PyObject* value) noexcept {
    if (!PyDict_Check(value)) {
        return 0;
    }
    // The test and the read of "__meta" under the value's critical section:
    // another thread cannot take the entry out between them (with a GIL no
    // switch falls there either), so a "__meta" found is a "__meta" read.
    int has_meta = 0;
    Ref meta;
    Py_BEGIN_CRITICAL_SECTION(value);
    has_meta = PySequence_Contains(value, st[Name::meta]);
    if (has_meta > 0) {
        meta = getitem(value, st[Name::meta]);
    }
    Py_END_CRITICAL_SECTION();
    if (has_meta <= 0) {
        return has_meta;
    }
    Ref schema = meta ? getitem(meta.get(), st[Name::schema_name]) : Ref();
    if (!schema) {
        return -1;
    }
    if (PyUnicode_CheckExact(schema.get())) {
        return static_cast<int>(
            PyUnicode_Tailmatch(schema.get(), st[Name::KeyV3], 0, PY_SSIZE_T_MAX, 1));
    }
    Ref ends = call_method(schema.get(), st[Name::endswith], {st[Name::KeyV3]});
    return ends ? PyObject_IsTrue(ends.get()) : -1;
}

/// 1 when `key == "params"`, 0 when not, -1 on error.
[[nodiscard]] int is_params_key(const ModuleState& st, PyObject* key) noexcept {
    PyObject* params = st[Name::params];
    if (key == params) {
        return 1;
    }
    if (PyUnicode_CheckExact(key)) {
        return PyUnicode_GET_LENGTH(key) == 6 && PyUnicode_Compare(key, params) == 0;
    }
    return equals(key, params);
}

/// The encoded value of one entry; `skip` is set when the entry is dropped.
Ref encode_value(Encoding& enc, PyObject* key, PyObject* value, bool proxy, bool& skip) noexcept {
    const ModuleState& st = enc.st;
    skip = value == Py_None;
    if (skip) {
        return {};
    }
    if (proxy) {
        const int params = is_params_key(st, key);
        if (params != 0) {
            return params > 0 ? Ref::borrow(value) : Ref();
        }
    }
    if (PyList_Check(value)) {
        return encode_list(enc, value);
    }
    if (PyDict_Check(value)) {
        enc.code_ran();  // looking into it may compare its keys with "__meta"
    }
    const int key_ref = is_key_reference(st, value);
    if (key_ref != 0) {
        return key_ref > 0 ? getitem(value, st[Name::name]) : Ref();
    }
    if (proxy && PyLong_Check(value)) {
        return Ref::borrow(value);
    }
    enc.rendered(value);
    return to_text(st, value);
}

/// One step of the walk over `data`, which held `size` entries when it
/// began: 1 with the next entry's key and value (strong references: the
/// encoding may run any code), 0 at the end, -1 with the RuntimeError that
/// iterating the dictionary's items raises for a change of its size (or,
/// from 3.8, for an entry beyond the count it began with).  Each step reads
/// the dictionary under its critical section, which another thread's change
/// cannot cut in two.
[[nodiscard]] int next_entry(PyObject* data, Py_ssize_t size, Py_ssize_t& pos,
                             [[maybe_unused]] Py_ssize_t& seen, Ref& key, Ref& value) noexcept {
    bool resized = false;
    int more = 0;
    Py_BEGIN_CRITICAL_SECTION(data);
    resized = PyDict_GET_SIZE(data) != size;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    if (!resized) {
        more = PyDict_Next(data, &pos, &k, &v);
    }
    if (more) {
        key = Ref::borrow(k);
        value = Ref::borrow(v);
    }
    Py_END_CRITICAL_SECTION();
    if (resized) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        return -1;
    }
#if PY_VERSION_HEX >= 0x03080000
    // From 3.8 a dict's iterator refuses an entry beyond the count it
    // started with; before, it yields it.
    if (more && ++seen > size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
        return -1;
    }
#endif
    return more;
}

/// Walks data.items() in order and builds the encoded payload.  A change of
/// the dictionary during the walk raises RuntimeError as iterating its items
/// would.
Ref encode_payload(Encoding& enc, PyObject* data, bool proxy) noexcept {
    if (data == Py_None) {
        return getattr(data, enc.st[Name::items]);  // raises the interpreter's AttributeError
    }
    RecursionGuard level(" while encoding a payload");  // a value's str() may call back
    if (!level.ok()) {
        return {};
    }
    Ref result = Ref::steal(PyDict_New());
    if (!result) {
        return {};
    }
    Py_ssize_t size = 0;
    Py_BEGIN_CRITICAL_SECTION(data);
    size = PyDict_GET_SIZE(data);
    Py_END_CRITICAL_SECTION();
    Py_ssize_t pos = 0;
    Py_ssize_t seen = 0;
    Ref key;
    Ref value;
    while (true) {
        const int more = next_entry(data, size, pos, seen, key, value);
        if (more <= 0) {
            if (more < 0) {
                return {};
            }
            break;
        }
        // Comparing a key that is not an exact str may run code: with
        // "params", and again as the result stores it.
        const bool key_runs_code = !PyUnicode_CheckExact(key.get());
        if (key_runs_code) {
            enc.code_ran();
        }
        bool skip = false;
        Ref encoded = encode_value(enc, key.get(), value.get(), proxy, skip);
        if (skip) {
            continue;
        }
        if (!encoded || PyDict_SetItem(result.get(), key.get(), encoded.get()) < 0) {
            return {};
        }
        if (key_runs_code) {
            enc.code_ran();
        }
    }
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Bodies

PyObject* prepare_data_payload_body(const ModuleState& st, PyObject* const* args) noexcept {
    Encoding enc(st);
    return encode_payload(enc, args[0], false).release();
}

PyObject* list_to_str_body(const ModuleState& st, PyObject* const* args) noexcept {
    Encoding enc(st);
    return list_text(enc, args[0]).release();
}

PyObject* prepare_data_payload_proxy_body(const ModuleState& st, PyObject* const* args) noexcept {
    Encoding enc(st);
    return encode_payload(enc, args[0], true).release();
}

}  // namespace vantro
