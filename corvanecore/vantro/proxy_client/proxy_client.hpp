// ProxyClient: the bodies of its methods (declared in surface.cpp).
#pragma once

#include "runtime/ref.hpp"

namespace vantro::proxy_client {

// The response check and the command lines (proxy_client.cpp).
[[nodiscard]] PyObject* handle(PyObject* const* args) noexcept;
[[nodiscard]] PyObject* make_command_args(PyObject* const* args) noexcept;
[[nodiscard]] PyObject* make_command_args_hdfs(PyObject* const* args) noexcept;

// The three proxy requests (proxy_requests.cpp).
[[nodiscard]] PyObject* post_proxy(PyObject* const* args) noexcept;
[[nodiscard]] PyObject* post_modexscore_proxy(PyObject* const* args) noexcept;
[[nodiscard]] PyObject* post_hdfs_connector_proxy(PyObject* const* args) noexcept;

}  // namespace vantro::proxy_client
