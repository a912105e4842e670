// Payload encoding: the bodies of the three module functions.
#pragma once

#include "runtime/ref.hpp"

namespace vantro {

[[nodiscard]] PyObject* prepare_data_payload_body(PyObject* const* args) noexcept;
[[nodiscard]] PyObject* list_to_str_body(PyObject* const* args) noexcept;
[[nodiscard]] PyObject* prepare_data_payload_proxy_body(PyObject* const* args) noexcept;

}  // namespace vantro
