// Argument binding for the module's functions.
#pragma once

#include "callable/function.hpp"

namespace vantro {

/// What binding needs of a function: its declaration, the number of leading
/// parameters without a default, its interned parameter names (a tuple) and
/// the tuple of its trailing defaults (null when it has none).
struct Parameters {
    const FunctionDecl& decl;
    std::size_t nrequired;
    PyObject* param_names;
    PyObject* defaults;
};

/// Binds positional and keyword arguments to parameters, fills in the
/// defaults and runs the exact-type tests.  `bound` receives one borrowed
/// value per parameter.  0 on success, -1 with TypeError set.
[[nodiscard]] int bind(const Parameters& f, PyObject* const* args, std::size_t npos,
                       PyObject* kwnames, PyObject** bound) noexcept;

/// The rules of the one-argument module functions: no keywords, exactly one
/// positional argument, then its type test.  0 on success, -1 with TypeError.
[[nodiscard]] int check_unary(const FunctionDecl& decl, PyObject* const* args, Py_ssize_t npos,
                              PyObject* kwnames) noexcept;

}  // namespace vantro
