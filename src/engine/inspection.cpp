// The two TLS sessions of an inspected tunnel: ours towards the client, as the host it asked
// for, and ours towards that host, verified. Once both are up the ordinary exchange runs
// inside them (request_side.cpp, response_side.cpp).
#include <cstring>

#include "common/bounded_text.h"
#include "common/texts.h"
#include "common/timing.h"
#include "engine/client_connection.h"
#include "http/host_pattern.h"
#include "net/stream.h"
#include "tls/sessions.h"

namespace tarnovex {
namespace {

constexpr int reason_capacity = 256;

// The alerts a client sends when it does not accept the certificate it was shown: it does
// not trust the authority behind our leaves.
bool refused_our_certificate(const char* reason) {
    static constexpr const char* refusals[] = {
        "unknown ca",       "bad certificate",     "certificate unknown",
        "unsupported cert", "certificate revoked", "certificate expired",
    };
    if (std::strstr(reason, "alert") == nullptr) {
        return false;
    }
    for (const char* refusal : refusals) {
        if (std::strstr(reason, refusal) != nullptr) {
            return true;
        }
    }
    return false;
}

void fail_client_handshake(ClientConnection& c, int result, const char* reason) {
    if (result == 0) {
        format_bounded(c.message, message_capacity, text(1677), c.inspect_host);
    } else if (std::strcmp(reason, "not TLS") == 0) {
        format_bounded(c.message, message_capacity, text(1675), c.inspect_host);
    } else if (refused_our_certificate(reason)) {
        format_bounded(c.message, message_capacity, text(1674), c.inspect_host, reason);
    } else {
        format_bounded(c.message, message_capacity, text(1676), c.inspect_host, reason);
    }
}

}  // namespace

bool open_origin_session(ClientConnection& c) {
    char reason[reason_capacity] = "";
    c.upstream_tls =
        new_origin_session(c.upstream_socket, c.inspect_host, c.extra_ca, reason, reason_capacity);
    int result = -1;
    if (c.upstream_tls != nullptr) {
        result =
            tls_handshake(upstream_stream(c), timing().header_wait_ms, reason, reason_capacity);
    }
    if (result == 1) {
        return true;
    }
    if (result == 0) {
        copy_text(reason, "no answer in time");
    }
    format_bounded(c.message, message_capacity, text(1673), c.inspect_host, reason);
    close_upstream(c);
    return false;
}

bool open_inspected_sessions(ClientConnection& c) {
    char reason[reason_capacity] = "";
    c.client_tls = new_client_session(c.client_socket, c.inspect_host, reason, reason_capacity);
    if (c.client_tls == nullptr) {
        format_bounded(c.message, message_capacity, text(1676), c.inspect_host, reason);
        return false;
    }
    const int result =
        tls_handshake(client_stream(c), timing().header_wait_ms, reason, reason_capacity);
    if (result != 1) {
        fail_client_handshake(c, result, reason);
        return false;
    }
    // Our leaf vouches for the CONNECT's host only: a session that asked for another name
    // would carry its requests under a certificate for the wrong host.
    const char* named = client_server_name(c.client_tls);
    if (named != nullptr && named[0] != '\0' && !same_host(named, c.inspect_host)) {
        char shown[longest_connect_host + 1];
        copy_text(shown, named);
        format_bounded(c.message, message_capacity, text(1678), shown, c.inspect_host);
        return false;
    }
    c.inspecting = true;
    if (open_origin_session(c)) {
        c.upstream_unused = true;
    } else {
        copy_text(c.origin_failure, c.message);
        c.message[0] = '\0';
    }
    return true;
}

}  // namespace tarnovex
