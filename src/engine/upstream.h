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
struct sockaddr;

namespace tarnovex {

constexpr int upstream_address_capacity = 130;

// Resolves host and port (IPv4 preferred, IPv6 otherwise) within timing().connect_ms,
// connects to the first address found within timing().connect_ms more, and writes the
// numeric text of the first address that has one (at most 129 characters; left as it was
// when none has). Returns the connected socket, non-blocking, or invalid_socket for every
// failure: no address, a resolution not done in time, no socket, refused, unreachable, not
// connected in time, or a Clear that came while the resolution or the connect was awaited.
//
// The name is resolved once, and the addresses it gave are the ones judged and connected
// to: a name whose answer changes between a check and a connect cannot lead back into the
// proxy. When proxy_port is above 0 and one of them is this proxy (is_this_proxy), nothing
// is connected, the address text is left as it was, and *this_proxy (when given) is set;
// it is cleared otherwise. The three-argument form takes the port the listener is bound to.
socket_t connect_upstream(const char* host, const char* port, char* address_text, int proxy_port,
                          bool* this_proxy);
socket_t connect_upstream(const char* host, const char* port, char* address_text);

// True when a connection to `address` (port included) would reach this proxy listening on
// proxy_port: an address of this machine (loopback, the any-address, or one of its
// interfaces; an IPv4-mapped IPv6 address counts as its IPv4 address) on that port. False
// for a proxy_port of 0.
bool is_this_proxy(const sockaddr* address, int proxy_port);

// Test seam: the resolver that names go to, and the release of what it returns, in place of
// getaddrinfo and freeaddrinfo; null members restore those. A worker keeps the pair it started
// with. Set it while no resolution runs.
struct ResolverForTest {
    int (*resolve)(const char* host, const char* port, const addrinfo* hints, addrinfo** found);
    void (*release)(addrinfo* found);
};
void set_resolver_for_test(ResolverForTest resolver);

}  // namespace tarnovex
