#include "tls/origin_resumption.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <list>
#include <mutex>
#include <unordered_map>

namespace tarnovex {

namespace {

struct KeptSession {
    std::string key;
    SSL_SESSION* session;  // the cache's own reference
};

// Under session_lock; never destroyed, for the reason the loaded authority is not
// (tls/authority.cpp).
std::mutex session_lock;
std::list<KeptSession>& kept = *new std::list<KeptSession>();  // most recently kept first
std::unordered_map<std::string, std::list<KeptSession>::iterator>& kept_by_key =
    *new std::unordered_map<std::string, std::list<KeptSession>::iterator>();

int key_index() {
    static const int index = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* key, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<std::string*>(key);
        });
    return index;
}

void forget_locked(std::unordered_map<std::string, std::list<KeptSession>::iterator>::iterator at) {
    SSL_SESSION_free(at->second->session);
    kept.erase(at->second);
    kept_by_key.erase(at);
}

// OpenSSL hands over each new session of an origin handshake here: after a full handshake,
// and for TLS 1.3 with each ticket the origin sends behind it.
int keep_session(SSL* ssl, SSL_SESSION* session) {
    const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, key_index()));
    if (key == nullptr || SSL_get_verify_result(ssl) != X509_V_OK ||
        SSL_SESSION_is_resumable(session) != 1) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(session_lock);
    const auto found = kept_by_key.find(*key);
    if (found != kept_by_key.end()) {
        forget_locked(found);
    }
    kept.push_front(KeptSession{*key, session});
    kept_by_key[*key] = kept.begin();
    while (kept.size() > static_cast<std::size_t>(origin_session_capacity)) {
        forget_locked(kept_by_key.find(kept.back().key));
    }
    return 1;
}

}  // namespace

void keep_origin_sessions(SSL_CTX* context) {
    // The client's cache is ours alone: OpenSSL's internal one would not know the host.
    SSL_CTX_set_session_cache_mode(context,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, keep_session);
}

std::string origin_session_key(socket_t socket, const char* host, const std::string& extra_ca) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    char address[INET6_ADDRSTRLEN + 8] = "unnamed";
    unsigned port = 0;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        if (peer.ss_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
            inet_ntop(AF_INET, &v4->sin_addr, address, sizeof address);
            port = ntohs(v4->sin_port);
        } else if (peer.ss_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
            inet_ntop(AF_INET6, &v6->sin6_addr, address, sizeof address);
            port = ntohs(v6->sin6_port);
        }
    }
    // Fields that cannot hold a line end, joined by one.
    return std::string(host) + "\n" + address + "\n" + std::to_string(port) + "\n" + extra_ca;
}

bool offer_kept_session(SSL* session, const std::string& key) {
    auto* owned = new std::string(key);
    if (SSL_set_ex_data(session, key_index(), owned) != 1) {
        delete owned;
        return false;
    }
    std::lock_guard<std::mutex> hold(session_lock);
    const auto found = kept_by_key.find(key);
    if (found == kept_by_key.end()) {
        return false;
    }
    SSL_SESSION* offered = found->second->session;
    // A connection that ended without our close_notify marks its session unusable (it may
    // have been cut short); such a one is dropped here.
    const bool offered_now =
        SSL_SESSION_is_resumable(offered) == 1 && SSL_set_session(session, offered) == 1;
    if (!offered_now || SSL_SESSION_get_protocol_version(offered) >= TLS1_3_VERSION) {
        forget_locked(found);
    }
    return offered_now;
}

int kept_origin_session_count() {
    std::lock_guard<std::mutex> hold(session_lock);
    return static_cast<int>(kept.size());
}

}  // namespace tarnovex
