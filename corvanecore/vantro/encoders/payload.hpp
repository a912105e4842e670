// Payload encoding: the bodies of the three module functions.
#pragma once

#include "runtime/ref.hpp"

namespace vantro {

struct ModuleState;

[[nodiscard]] PyObject* prepare_data_payload_body(const ModuleState& st,
                                                  PyObject* const* args) noexcept;
[[nodiscard]] PyObject* list_to_str_body(const ModuleState& st, PyObject* const* args) noexcept;
[[nodiscard]] PyObject* prepare_data_payload_proxy_body(const ModuleState& st,
                                                        PyObject* const* args) noexcept;

}  // namespace vantro
