// ProxyClient: the bodies that live outside proxy_client.cpp.
#pragma once

#include "ref.hpp"

namespace vantro::proxy_client {

// The three proxy requests (proxy_requests.cpp).
// Bodies of ProxyClient's methods (see surface.cpp).
PyObject* handle(PyObject* const* args) noexcept;
PyObject* make_command_args(PyObject* const* args) noexcept;
PyObject* make_command_args_hdfs(PyObject* const* args) noexcept;
PyObject* post_proxy(PyObject* const* args) noexcept;
PyObject* post_modexscore_proxy(PyObject* const* args) noexcept;
PyObject* post_hdfs_connector_proxy(PyObject* const* args) noexcept;

}  // namespace vantro::proxy_client
