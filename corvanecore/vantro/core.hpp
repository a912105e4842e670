// The module is two libraries built from the same sources.
//
// - `corvanecore.vantro` (the frame, built with VANTRO_FRAME) is what an
//   import loads: the module's namespace, its imports, its classes and the
//   function objects with their names, parameters and argument binding.
//   Its declaration tables carry no bodies, so the bodies and everything
//   they call are left out of it.
// - `corvanecore._vantro_core` (the core) holds the bodies.  The frame
//   imports it at the first call of any function and starts it with the
//   frame's namespace and built-ins, so both see the same module state.
//
// The interpreter loads extension modules with RTLD_NOW: every symbol a
// library imports is looked up when it is loaded.  Splitting the library
// keeps an import to the look-ups that loading itself needs.
#pragma once

#include <span>

#include "function.hpp"
#include "runtime.hpp"

/// The body of a declaration: left out of the frame's tables.
#if defined(VANTRO_FRAME)
#define VANTRO_BODY(fn) nullptr
#else
#define VANTRO_BODY(fn) fn
#endif

namespace vantro::core {

inline constexpr char kModuleName[] = "corvanecore._vantro_core";
inline constexpr char kCapsuleName[] = "corvanecore._vantro_core._api";

/// The declaration tables of one library, in binding order.
struct Tables {
    std::span<const FunctionDecl> vantro_client;
    std::span<const FunctionDecl> proxy_client;
    std::span<const FunctionDecl> payload;
};

/// This library's own tables.
Tables own_tables() noexcept;

/// The declaration at the same place in `to` as `decl` holds in `from`, or
/// null when `decl` is not in `from`.
const FunctionDecl* translate(const FunctionDecl* decl, const Tables& from,
                              const Tables& to) noexcept;

/// What the frame hands the core when it starts it.
struct Context {
    PyObject* module_dict;    // the module's namespace
    PyObject* builtins_dict;  // the built-ins it falls back to
    Builtins builtins;        // fixed when the module loaded
    Tables tables;            // the frame's
    /// The frame's declaration of one of the module's functions, else null.
    const FunctionDecl* (*decl_of)(PyObject* obj) noexcept;
};

/// What the core's capsule points to.  Both libraries come from one build
/// and one directory; the frame checks that before it uses anything else:
/// the layout (`abi`), the place, and every declaration.
struct Api {
    unsigned long long abi;
    Tables tables;  // the core's, with the bodies
    /// Adopts the frame's state and readies the core; false with the error
    /// set on failure.  Later calls return true at once.
    bool (*start)(const Context& context) noexcept;
};

/// The layout that both libraries must share before the frame reads the
/// core's tables: checked first.
inline constexpr unsigned long long kAbi =
    0x5643ull << 48 | static_cast<unsigned long long>(sizeof(Api)) << 40 |
    static_cast<unsigned long long>(sizeof(Context)) << 32 |
    static_cast<unsigned long long>(sizeof(FunctionDecl)) << 16 |
    static_cast<unsigned long long>(sizeof(ParamDecl)) << 8 | kMaxParams;

#if defined(VANTRO_FRAME)
/// The body for `decl`, one of the frame's declarations: imports and starts
/// the core at first need.  Null with the error set when that fails.
Body body_of(const FunctionDecl& decl) noexcept;
#else
/// The core's declaration of `obj` when it is one of the module's
/// functions, else null (function_decl_of() in the core).
const FunctionDecl* decl_of(PyObject* obj) noexcept;
#endif

}  // namespace vantro::core
