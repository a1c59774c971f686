#include "tls/origin_resumption.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <iterator>
#include <list>
#include <mutex>
#include <unordered_map>

namespace tarnovex {

namespace {

// What an origin session carries for the cache: the key its sessions are kept under, and
// which connection it is, so that one connection keeps one session.
struct Mark {
    std::string key;
    std::uint64_t connection;
};

struct KeptSession {
    SSL_SESSION* session;  // the cache's own reference
    std::uint64_t connection;
};

struct OriginSessions {
    std::string key;
    std::deque<KeptSession> sessions;  // most recently kept first
};

// Under session_lock; never destroyed, for the reason the loaded authority is not
// (tls/authority.cpp).
std::mutex session_lock;
std::list<OriginSessions>& kept = *new std::list<OriginSessions>();  // most recently kept first
std::unordered_map<std::string, std::list<OriginSessions>::iterator>& kept_by_key =
    *new std::unordered_map<std::string, std::list<OriginSessions>::iterator>();
int kept_total = 0;
// Numbers the origin sessions made, without the lock.
std::atomic<std::uint64_t> connections_marked{0};

int mark_index() {
    static const int index = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* mark, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<Mark*>(mark);
        });
    return index;
}

void forget_locked(OriginSessions& origin, std::deque<KeptSession>::iterator at) {
    SSL_SESSION_free(at->session);
    origin.sessions.erase(at);
    --kept_total;
}

void forget_origin_if_empty(std::list<OriginSessions>::iterator origin) {
    if (origin->sessions.empty()) {
        kept_by_key.erase(origin->key);
        kept.erase(origin);
    }
}

// OpenSSL hands over each new session of an origin handshake here: after a full handshake,
// and for TLS 1.3 with each ticket the origin sends behind it. A connection's later ticket
// replaces its earlier one: a connection that ends without close_notify marks only its
// newest session unusable, and that must be the one it left here.
int keep_session(SSL* ssl, SSL_SESSION* session) {
    const auto* mark = static_cast<const Mark*>(SSL_get_ex_data(ssl, mark_index()));
    if (mark == nullptr || SSL_get_verify_result(ssl) != X509_V_OK ||
        SSL_SESSION_is_resumable(session) != 1) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(session_lock);
    auto found = kept_by_key.find(mark->key);
    std::list<OriginSessions>::iterator origin;
    if (found == kept_by_key.end()) {
        kept.push_front(OriginSessions{mark->key, {}});
        origin = kept.begin();
        kept_by_key[mark->key] = origin;
    } else {
        origin = found->second;
        kept.splice(kept.begin(), kept, origin);
    }
    auto& sessions = origin->sessions;
    for (auto at = sessions.begin(); at != sessions.end(); ++at) {
        if (at->connection == mark->connection) {
            forget_locked(*origin, at);
            break;
        }
    }
    sessions.push_front(KeptSession{session, mark->connection});
    ++kept_total;
    if (sessions.size() > static_cast<std::size_t>(origin_sessions_per_origin)) {
        forget_locked(*origin, std::prev(sessions.end()));
    }
    while (kept_total > origin_session_capacity) {
        const auto oldest = std::prev(kept.end());
        forget_locked(*oldest, std::prev(oldest->sessions.end()));
        forget_origin_if_empty(oldest);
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
    auto* mark = new Mark{key, ++connections_marked};
    if (SSL_set_ex_data(session, mark_index(), mark) != 1) {
        delete mark;
        return false;
    }
    std::lock_guard<std::mutex> hold(session_lock);
    const auto found = kept_by_key.find(key);
    if (found == kept_by_key.end()) {
        return false;
    }
    const auto origin = found->second;
    auto& sessions = origin->sessions;
    bool offered = false;
    while (!sessions.empty() && !offered) {
        const auto newest = sessions.begin();
        // A connection that ended without our close_notify marks its session unusable (it
        // may have been cut short); such a one is dropped here.
        offered = SSL_SESSION_is_resumable(newest->session) == 1 &&
                  SSL_set_session(session, newest->session) == 1;
        if (!offered || SSL_SESSION_get_protocol_version(newest->session) >= TLS1_3_VERSION) {
            forget_locked(*origin, newest);
        }
    }
    forget_origin_if_empty(origin);
    return offered;
}

int kept_origin_session_count() {
    std::lock_guard<std::mutex> hold(session_lock);
    return kept_total;
}

}  // namespace tarnovex
