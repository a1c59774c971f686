#pragma once
// The two kinds of TLS session an inspected tunnel holds: one towards the browser, in which
// the program answers as the host with a leaf of the local authority, and one towards the
// origin, which verifies the origin's certificate as a browser would. Each function returns
// a session bound to `socket` and set to its role, ready for the handshake of the stream
// layer; the caller owns it and frees it through close_stream. When no session can be made
// the result is nullptr and `reason` (reason_capacity bytes, zero-terminated, cut to fit)
// says why. Every function is thread-safe.
#include "net/socket_layer.h"

typedef struct ssl_st SSL;

namespace tarnovex {

// Leaves kept at most; the least recently used goes first.
constexpr int leaf_cache_capacity = 1000;

// Server role, towards the browser, as `host`: a name (letters, digits, '-', '.', '_', as a
// CONNECT target has it) or an IP literal without brackets. The leaf names host in its
// subjectAltName (DNS or IP), is signed by the loaded authority and comes from the leaf
// cache. TLS 1.2 and 1.3; ALPN http/1.1 only: a client that offers no http/1.1 gets no ALPN
// answer, never h2. Fails when no authority is loaded or host is not a name or literal.
SSL* new_client_session(socket_t socket, const char* host, char* reason, int reason_capacity);

// Client role, towards the origin `host` (the same forms): SNI for names, not for IP
// literals; ALPN http/1.1; TLS 1.2 or later; the chain verified against the system's store
// and the PEM file extra_ca (null, "" or "0" for none), and the name or address checked
// against the certificate, so the handshake fails unless the origin is who it says. The
// session of an earlier verified handshake with the same host, peer address and port and
// extra_ca is offered for resumption, if that connection ended with our close_notify
// (close_stream). Fails when extra_ca cannot be read as certificates.
SSL* new_origin_session(socket_t socket, const char* host, const char* extra_ca, char* reason,
                        int reason_capacity);

// After a client session's handshake: the server name the browser sent, or "" when none.
const char* client_server_name(SSL* session);

// The leaf cache, for tests: the leaves held now, and a smaller bound (0 restores
// leaf_cache_capacity); a bound below the count drops the least recently used at once.
int leaf_cache_count();
void set_leaf_cache_limit_for_test(int limit);

}  // namespace tarnovex
