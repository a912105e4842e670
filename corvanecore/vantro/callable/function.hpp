// The module's function type and the declaration format that describes each
// callable: name, parameters, defaults, annotations, kind and C++ body.
//
// Every function and method of the module is an instance of one type that
// behaves like an interpreter function: vectorcall, descriptor binding,
// __name__/__qualname__/__module__/__doc__/__defaults__/__annotations__,
// a cached __signature__, and one argument binder shared by all of them.
#pragma once

#include <cstddef>

#include "runtime/ref.hpp"

namespace vantro {

struct ModuleState;

/// What a parameter is annotated with, and so what it accepts on entry.
enum class Annotation : unsigned char {
    kNone,      // no annotation, no test
    kStr,       // "str": exactly str, or None
    kDict,      // "dict": exactly dict, or None
    kList,      // "list": exactly list, or None
    kResponse,  // requests.Response itself, no test
};

/// A parameter's default value.
enum class Default : unsigned char {
    kRequired,
    kNone,
    kZero,
    kText,  // ParamDecl::text
};

// The declaration tables are constant data: a body is a function pointer
// and every text a string literal, which the dynamic loader relocates once
// when the library is loaded; nothing in them changes afterwards.
struct ParamDecl {
    const char* name;
    Annotation annotation = Annotation::kNone;
    Default fallback = Default::kRequired;
    const char* text = "";  // the default for Default::kText
};

enum class Kind : unsigned char {
    kMethod,  // bound like a function, `self` is its first parameter
    kStatic,  // stored in its class wrapped in staticmethod
    kUnary,   // module function: one positional argument, no keywords
};

/// The C++ body of a callable.  `st` is the state of the function's own
/// module; `args` holds one borrowed value per parameter, bound and
/// defaulted, alive for the whole call.  Returns a new reference, or null
/// with an exception set.
using Body = PyObject* (*)(const ModuleState& st, PyObject* const* args) noexcept;

constexpr std::size_t kMaxParams = 6;

struct FunctionDecl {
    const char* name;
    Kind kind;
    Body body;
    std::size_t nparams;
    ParamDecl params[kMaxParams];
};

/// Makes the function type of one load of the module, tied to `module`.
Ref function_type_new(PyObject* module) noexcept;

/// Creates the function object for `decl`, of the function type of `st`,
/// whose calls run with `st` and read its namespace.  `owner` is the class
/// name for a method (it prefixes __qualname__) or null for a module
/// function; `name` is its __name__, a text; `response_type` is the object
/// that a kResponse annotation stores.
Ref function_new(ModuleState& st, const FunctionDecl& decl, const char* owner, PyObject* name,
                 PyObject* module_name, PyObject* response_type) noexcept;

/// The declaration of `obj` when it is one of the functions of the load
/// whose state is `st`, else null.  Lets a caller recognise a callable of
/// its own behind a global.
const FunctionDecl* function_decl_of(const ModuleState& st, PyObject* obj) noexcept;

/// Raises the argument-type error for parameter `name`, expected `expected`.
PyObject* raise_arg_type(const char* name, const char* expected, PyObject* given) noexcept;

}  // namespace vantro
