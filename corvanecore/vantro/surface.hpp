// The declaration tables of the module's callables, one per owner, in the
// order in which the module binds them (surface.cpp).
#pragma once

#include <span>

#include "callable/function.hpp"

namespace vantro {

/// VantroClient's methods, in class-namespace order.
std::span<const FunctionDecl> vantro_client_methods() noexcept;
/// ProxyClient's methods, in class-namespace order.
std::span<const FunctionDecl> proxy_client_methods() noexcept;
/// The three module functions, in binding order.
std::span<const FunctionDecl> payload_functions() noexcept;

}  // namespace vantro
