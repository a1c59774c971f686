#pragma once
// Opening the connection to an origin server or an upstream proxy.
#include "engine/socket_layer.h"

namespace tarnovex {

constexpr int upstream_address_capacity = 130;

// Resolves host and port (IPv4 preferred, IPv6 otherwise), connects within
// timing().connect_ms, and writes the numeric address (at most 129 characters). Returns the
// connected socket (blocking mode; the caller makes it non-blocking) or invalid_socket.
socket_t connect_upstream(const char* host, const char* port, char* address_text);

}  // namespace tarnovex
