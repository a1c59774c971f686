#pragma once
// Opening the connection to an origin server or an upstream proxy.
#include "engine/socket_layer.h"

namespace tarnovex {

constexpr int upstream_address_capacity = 130;

// Resolves host and port (IPv4 preferred, IPv6 otherwise), connects to the first address
// found within timing().connect_ms, and writes the numeric text of the first address that
// has one (at most 129 characters; left as it was when none has). Returns the connected
// socket, in either blocking mode (the caller makes it non-blocking), or invalid_socket for
// every failure: no address, no socket, refused, unreachable, not connected in time, or a
// Clear that came while the connect was awaited.
socket_t connect_upstream(const char* host, const char* port, char* address_text);

// 1 when host and port are this proxy itself: the port text is the decimal proxy_port and
// the host resolves to an address of this machine (loopback, the any-address, or one of its
// interfaces); 0 otherwise, also when the name does not resolve (connect_upstream reports
// that) or proxy_port is 0.
int targets_this_proxy(const char* host, const char* port, int proxy_port);

}  // namespace tarnovex
