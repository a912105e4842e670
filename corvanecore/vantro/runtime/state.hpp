// The state of one load of the module: its interned texts, the namespace
// its functions read and the built-ins they fall back to, and its function
// type.
//
// Everything the module's code reads besides its arguments belongs to one
// module object (its PEP 489 module state).  Each import of the module, in
// each interpreter, makes a module of its own with a state of its own, and
// nothing made by one interpreter is used by another.  Code never looks the
// state up: every entry from the interpreter takes it from the object being
// called (a function of the module holds its module, the module's own
// slots get the module) and passes it down to what needs it, as `st`.  So a
// call reads its own load's state whatever else runs on its thread:
// greenlets that interleave calls, a call of one load from inside another,
// threads of several interpreters.
#pragma once

#include <cassert>

#include "runtime/names.hpp"
#include "runtime/ref.hpp"

namespace vantro {

/// The built-ins that are fixed when the module loads.
struct Builtins {
    PyObject* staticmethod = nullptr;
    PyObject* open = nullptr;
    PyObject* os_error = nullptr;
    PyObject* io_error = nullptr;
};

/// What one module object owns.  Made zeroed by the interpreter with the
/// module; every reference is strong, except `module`.
struct ModuleState {
    PyObject* module;         // the module object itself (borrowed: it owns this)
    PyObject* globals;        // the module's namespace
    PyObject* builtins_dict;  // the namespace of `builtins`, the fallback
    Builtins builtins;
    PyObject* function_type;                   // the type of the module's functions
    PyObject* names[names::kCount];            // one interned text per Name
    PyObject* kwnames[names::kKeywordsCount];  // one tuple of texts per KwNames

    /// The text of `n` (borrowed from the state, which keeps it until the
    /// module is freed).
    PyObject* operator[](Name n) const noexcept {
        assert(names[slot(n)] != nullptr);
        return names[slot(n)];
    }
    /// The keyword-names tuple of `k` (borrowed, as above).
    PyObject* operator[](KwNames k) const noexcept {
        assert(kwnames[slot(k)] != nullptr);
        return kwnames[slot(k)];
    }

    /// Interns the texts and builds the keyword tuples: the first step of a
    /// load.  0, or -1 with the error set.
    [[nodiscard]] int init(PyObject* module_object) noexcept;
    /// Whether init() has run: a module is executed once.
    bool initialised() const noexcept { return module != nullptr; }
    /// Sets the namespace that global() reads and the built-ins it falls
    /// back to, from the `builtins` module; 0, or -1 with NameError set when
    /// a fixed built-in is missing.
    [[nodiscard]] int set_namespace(PyObject* module_dict, PyObject* builtins_module) noexcept;
    int traverse(visitproc visit, void* arg) noexcept;
    /// Drops what may take part in a reference cycle (the namespace and the
    /// function type); a function called afterwards finds no names.
    void clear() noexcept;
    /// Drops everything; the state is not used again.
    void free() noexcept;
};

/// Looks `name` up in the module's namespace at this moment, then among the
/// built-in names; NameError when neither holds it.  A new reference.
Ref global(const ModuleState& st, Name name) noexcept;

}  // namespace vantro
