// ProxyClient: the bodies of its methods (declared in surface.cpp).
#pragma once

#include "runtime/ref.hpp"

namespace vantro::proxy_client {

// The response check and the command lines (proxy_client.cpp).
PyObject* handle(PyObject* const* args) noexcept;
PyObject* make_command_args(PyObject* const* args) noexcept;
PyObject* make_command_args_hdfs(PyObject* const* args) noexcept;

// The three proxy requests (proxy_requests.cpp).
PyObject* post_proxy(PyObject* const* args) noexcept;
PyObject* post_modexscore_proxy(PyObject* const* args) noexcept;
PyObject* post_hdfs_connector_proxy(PyObject* const* args) noexcept;

}  // namespace vantro::proxy_client
