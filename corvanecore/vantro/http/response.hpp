// What both clients do alike with an answer: store the base address, test
// the status, decode the body, and turn a failure body that does not decode
// into VantroClientException.
#pragma once

#include "runtime/state.hpp"

namespace vantro::response {

/// The body of both clients' __init__: self.address = address.
[[nodiscard]] PyObject* store_address(const ModuleState& st, PyObject* const* args) noexcept;

/// What a client's _handle does with a failure answer `r` whose body
/// decoded to `body`; always raises (returns null).
using FailureHandler = PyObject* (*)(const ModuleState& st, PyObject* r, PyObject* body) noexcept;

/// A client's _handle: r.json() when r.status_code == requests.codes.ok
/// (`requests` looked up now); otherwise the failure body is decoded and
/// handed to `on_failure`, or, when it does not decode (an error of the
/// Exception family), VantroClientException(r.text) is raised with the
/// decoding error as its context.
[[nodiscard]] PyObject* handle(const ModuleState& st, PyObject* r,
                               FailureHandler on_failure) noexcept;

}  // namespace vantro::response
