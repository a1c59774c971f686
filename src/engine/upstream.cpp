#include "engine/upstream.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/bounded_text.h"
#include "common/timing.h"
#include "common/worker.h"
#include "engine/listener.h"
#include "net/abort_flag.h"

namespace tarnovex {
namespace {

using ResolveFunction = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
using ReleaseFunction = void (*)(addrinfo*);

std::atomic<ResolveFunction> resolve_for_test{nullptr};
std::atomic<ReleaseFunction> release_for_test{nullptr};

// Frees the resolver's list on every way out of connect_upstream.
struct ResolvedList {
    addrinfo* head = nullptr;
    ReleaseFunction release = freeaddrinfo;
    ResolvedList() = default;
    ResolvedList(const ResolvedList&) = delete;
    ResolvedList& operator=(const ResolvedList&) = delete;
    ~ResolvedList() {
        if (head != nullptr) {
            release(head);
        }
    }
};

// What to ask the resolver: each family in turn until one has an address.
struct Lookup {
    std::array<int, 2> families{};
    int family_count = 0;
    int protocol = 0;
};

addrinfo lookup_hints(const Lookup& lookup, int family, int flags) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = lookup.protocol;
    hints.ai_flags = flags;
    return hints;
}

// The record a resolution worker shares with its caller; the list in it is freed exactly
// once. When the worker ended in time, the caller takes the list. Otherwise the caller marks
// the record abandoned and the worker frees the list it gets later itself (or the caller
// does, when the list came between the end of the wait and the caller's look).
struct Resolution {
    std::mutex lock;
    addrinfo* head = nullptr;
    bool abandoned = false;
};

// A literal address, read without any lookup.
bool resolve_literal(const char* host, const char* port, const Lookup& lookup, ResolvedList& out) {
    for (int i = 0; i < lookup.family_count; ++i) {
        const addrinfo hints = lookup_hints(lookup, lookup.families[i], AI_NUMERICHOST);
        addrinfo* found = nullptr;
        if (getaddrinfo(host, port, &hints, &found) == 0) {
            out.head = found;
            out.release = freeaddrinfo;
            return true;
        }
    }
    return false;
}

// Resolves on a worker, waited for as connect_upstream's contract says. True with the list
// in `out`; false when no family has an address, the time ran out, a Clear came, or no
// worker could be started.
bool resolve_bounded(const char* host, const char* port, const Lookup& lookup, ResolvedList& out) {
    if (resolve_literal(host, port, lookup, out)) {
        return true;
    }
    ResolveFunction resolve = resolve_for_test.load();
    ReleaseFunction release = release_for_test.load();
    if (resolve == nullptr || release == nullptr) {
        resolve = getaddrinfo;
        release = freeaddrinfo;
    }
    auto shared = std::make_shared<Resolution>();
    auto work = [shared, host_copy = std::string(host), port_copy = std::string(port), lookup,
                 resolve, release] {
        addrinfo* found = nullptr;
        for (int i = 0; i < lookup.family_count; ++i) {
            const addrinfo hints = lookup_hints(lookup, lookup.families[i], 0);
            if (resolve(host_copy.c_str(), port_copy.c_str(), &hints, &found) == 0) {
                break;
            }
            found = nullptr;
        }
        std::lock_guard<std::mutex> hold(shared->lock);
        if (shared->abandoned) {
            if (found != nullptr) {
                release(found);
            }
            return;
        }
        shared->head = found;
    };
    const WorkerResult ended =
        run_worker(std::move(work), timing().connect_ms, timing().wait_slice_ms, abort_requested);
    std::lock_guard<std::mutex> hold(shared->lock);
    if (ended == WorkerResult::ended) {
        out.head = shared->head;
        out.release = release;
        shared->head = nullptr;
        return out.head != nullptr;
    }
    shared->abandoned = true;
    if (shared->head != nullptr) {
        release(shared->head);
        shared->head = nullptr;
    }
    return false;
}

// Waits for a non-blocking connect to finish, within timeout_ms in all. The wait goes in
// wait slices with the abort flag read between them, so a Clear ends it within one slice as
// it ends every transfer. EINTR must not shorten the bound or end the wait early, so the
// remaining time is recomputed after each interruption.
bool await_connect(socket_t socket, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const int slice = static_cast<int>(
            std::min<long long>(left.count(), std::max(1, timing().wait_slice_ms)));
        pollfd watch{socket, POLLOUT, 0};
        const int ready = poll(&watch, 1, slice);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return false;
        }
        if (ready == 0) {
            if (abort_requested()) {
                return false;
            }
            continue;
        }
        // Only a connect that failed adds an error or a hang-up to the readiness.
        if (watch.revents == POLLOUT) {
            return true;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return false;
        }
        return error == 0;
    }
}

bool is_loopback_or_any(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        const std::uint32_t host_order = ntohl(v4->sin_addr.s_addr);
        return (host_order >> 24) == 127 || host_order == 0;
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) || IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr);
    }
    return false;
}

// A connection to an IPv4-mapped IPv6 address arrives at the IPv4 socket of that address, so
// it is judged as that IPv4 address; every other address is judged as it is.
const sockaddr* as_reached(const sockaddr* address, sockaddr_in& unmapped) {
    if (address->sa_family != AF_INET6) {
        return address;
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
        return address;
    }
    unmapped = sockaddr_in{};
    unmapped.sin_family = AF_INET;
    unmapped.sin_port = v6->sin6_port;
    std::memcpy(&unmapped.sin_addr, v6->sin6_addr.s6_addr + 12, sizeof unmapped.sin_addr);
    return reinterpret_cast<const sockaddr*>(&unmapped);
}

bool same_host_address(const sockaddr* a, const sockaddr* b) {
    if (a->sa_family != b->sa_family) {
        return false;
    }
    if (a->sa_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
    }
    if (a->sa_family == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr,
                           sizeof(in6_addr)) == 0;
    }
    return false;
}

bool is_address_of_this_machine(const sockaddr* target) {
    sockaddr_in unmapped;
    const sockaddr* address = as_reached(target, unmapped);
    if (is_loopback_or_any(address)) {
        return true;
    }
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        return false;
    }
    bool found = false;
    for (ifaddrs* entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && same_host_address(entry->ifa_addr, address)) {
            found = true;
        }
    }
    freeifaddrs(interfaces);
    return found;
}

}  // namespace

bool is_this_proxy(const sockaddr* address, int proxy_port) {
    if (proxy_port <= 0) {
        return false;
    }
    sockaddr_in unmapped;
    const sockaddr* reached = as_reached(address, unmapped);
    int port = 0;
    if (reached->sa_family == AF_INET) {
        port = ntohs(reinterpret_cast<const sockaddr_in*>(reached)->sin_port);
    } else if (reached->sa_family == AF_INET6) {
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(reached)->sin6_port);
    }
    return port == proxy_port && is_address_of_this_machine(reached);
}

socket_t connect_upstream(const char* host, const char* port, char* address_text, int proxy_port,
                          bool* this_proxy) {
    bool ignored = false;
    bool& loops = this_proxy != nullptr ? *this_proxy : ignored;
    loops = false;
    ResolvedList resolved;
    if (!resolve_bounded(host, port, Lookup{{AF_INET, AF_INET6}, 2, IPPROTO_TCP}, resolved)) {
        return invalid_socket;
    }
    // Every address of the list is judged, not only the one connected to now, so that no
    // later choice among them can lead back in either.
    for (addrinfo* entry = resolved.head; entry != nullptr; entry = entry->ai_next) {
        if (is_this_proxy(entry->ai_addr, proxy_port)) {
            loops = true;
            return invalid_socket;
        }
    }
    for (addrinfo* entry = resolved.head; entry != nullptr; entry = entry->ai_next) {
        char numeric[NI_MAXHOST];
        if (getnameinfo(entry->ai_addr, entry->ai_addrlen, numeric, sizeof numeric, nullptr, 0,
                        NI_NUMERICHOST) == 0) {
            copy_bounded(address_text, upstream_address_capacity, numeric);
            break;
        }
    }
    const addrinfo* first = resolved.head;
    if (first == nullptr) {
        return invalid_socket;
    }
    // The socket takes the family of the address it is meant for, so that an origin that has
    // only IPv6 addresses is reached too.
    const socket_t socket = ::socket(
        first->ai_family, first->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, first->ai_protocol);
    if (socket < 0) {
        return invalid_socket;
    }
    // The body's blocks follow the request head as sends of their own; without this each one
    // would wait for the peer's delayed acknowledgement of the one before.
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(socket, first->ai_addr, first->ai_addrlen) != 0) {
        if (errno != EINPROGRESS || !await_connect(socket, timing().connect_ms)) {
            close_socket(socket);
            return invalid_socket;
        }
    }
    return socket;
}

socket_t connect_upstream(const char* host, const char* port, char* address_text) {
    return connect_upstream(host, port, address_text, listening_port(), nullptr);
}

void set_resolver_for_test(ResolverForTest resolver) {
    resolve_for_test.store(resolver.resolve);
    release_for_test.store(resolver.release);
}

}  // namespace tarnovex
