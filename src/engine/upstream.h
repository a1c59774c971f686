#pragma once
// Opening the connection to an origin server or an upstream proxy.
//
// A name is resolved on a short worker thread (common/worker.h) and waited for at most
// timing().connect_ms, in wait slices with the abort flag read between them, so a resolver
// that hangs costs an exchange no more than a connect that hangs, and a Clear ends the wait
// within one slice. The worker owns copies of the host and port; when the wait ends first,
// the worker frees the list it gets later itself and touches nothing of the caller's. An
// address written as digits is read on the caller's thread: it needs no lookup. No lock is
// held while a resolution is awaited (common/lock_order.h).
#include "net/socket_layer.h"

struct addrinfo;

namespace tarnovex {

constexpr int upstream_address_capacity = 130;

// Resolves host and port (IPv4 preferred, IPv6 otherwise) within timing().connect_ms,
// connects to the first address found within timing().connect_ms more, and writes the
// numeric text of the first address that has one (at most 129 characters; left as it was
// when none has). Returns the connected socket, non-blocking, or invalid_socket for every
// failure: no address, a resolution not done in time, no socket, refused, unreachable, not
// connected in time, or a Clear that came while the resolution or the connect was awaited.
socket_t connect_upstream(const char* host, const char* port, char* address_text);

// 1 when host and port are this proxy itself: the port text is the decimal proxy_port and
// the host resolves, within timing().connect_ms, to an address of this machine (loopback,
// the any-address, or one of its interfaces); 0 otherwise, also when the name does not
// resolve in time (connect_upstream reports that) or proxy_port is 0.
int targets_this_proxy(const char* host, const char* port, int proxy_port);

// Test seam: the resolver that names go to, and the release of what it returns, in place of
// getaddrinfo and freeaddrinfo; null members restore those. A worker keeps the pair it started
// with. Set it while no resolution runs.
struct ResolverForTest {
    int (*resolve)(const char* host, const char* port, const addrinfo* hints, addrinfo** found);
    void (*release)(addrinfo* found);
};
void set_resolver_for_test(ResolverForTest resolver);

}  // namespace tarnovex
