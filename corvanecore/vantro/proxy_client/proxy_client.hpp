// ProxyClient: the bodies of its methods (declared in surface.cpp).
#pragma once

#include "runtime/state.hpp"

namespace vantro::proxy_client {

// The response check and the command lines (proxy_client.cpp).
[[nodiscard]] PyObject* handle(const ModuleState& st, PyObject* const* args) noexcept;
[[nodiscard]] PyObject* make_command_args(const ModuleState& st, PyObject* const* args) noexcept;
[[nodiscard]] PyObject* make_command_args_hdfs(const ModuleState& st,
                                               PyObject* const* args) noexcept;

// The three proxy requests (proxy_requests.cpp).
[[nodiscard]] PyObject* post_proxy(const ModuleState& st, PyObject* const* args) noexcept;
[[nodiscard]] PyObject* post_modexscore_proxy(const ModuleState& st,
                                              PyObject* const* args) noexcept;
[[nodiscard]] PyObject* post_hdfs_connector_proxy(const ModuleState& st,
                                                  PyObject* const* args) noexcept;

}  // namespace vantro::proxy_client
