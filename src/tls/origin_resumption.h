#pragma once
// Sessions of origins kept for resumption (used inside tls/ only). A browser opens several
// connections to one site; each one after the first resumes the session its origin handed
// out, which spares the key exchange's certificate checks (and, over TLS 1.2, the key
// exchange itself). A session is kept only after a handshake that verified the origin, and
// offered again only for the same host, on the same address and port, under the same trust
// (extra CA file), so resuming never takes an identity that was not checked for that host.
#include <openssl/ssl.h>

#include <string>

#include "net/socket_layer.h"

namespace tarnovex {

// Sessions kept at most; the origin kept from least recently loses its oldest first.
constexpr int origin_session_capacity = 256;
// Sessions kept at most for one origin, one from each connection: a browser opens several
// connections to a site at once, and a TLS 1.3 session resumes one connection only.
constexpr int origin_sessions_per_origin = 8;

// Keeps the sessions of the origin context's handshakes from now on.
void keep_origin_sessions(SSL_CTX* context);

// The key of the sessions of `host` reached over `socket` under `extra_ca` ("" for none).
std::string origin_session_key(socket_t socket, const char* host, const std::string& extra_ca);

// Marks session as one of `key`, so what its handshake brings is kept under it, and offers
// it the newest kept session of that key, if any. A TLS 1.3 session is offered once: its
// tickets are meant for one use each, and every resumed handshake brings new ones.
bool offer_kept_session(SSL* session, const std::string& key);

// The sessions kept now, for tests.
int kept_origin_session_count();

}  // namespace tarnovex
