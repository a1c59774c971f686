// Opening the upstream connection on loopback: the address text, IPv4 before IPv6, an origin
// with only an IPv6 address, refusal, the connect bound and the resolution bound; and
// recognising the proxy itself in the very addresses connected to.
#include "engine/upstream.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/timing.h"
#include "net/abort_flag.h"
#include "support/gate.h"

namespace tarnovex {
namespace {

// A listening socket of one family on its loopback address, with a chosen backlog.
struct Listener {
    int socket = -1;
    int port = 0;
    Listener(int family, int backlog) {
        socket = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *v4;
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof *v6;
        }
        if (socket < 0 || bind(socket, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
            listen(socket, backlog) != 0) {
            ::close(socket);
            socket = -1;
            return;
        }
        getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    }
    ~Listener() {
        if (socket >= 0) {
            ::close(socket);
        }
    }
    std::string port_text() const { return std::to_string(port); }
};

int peer_family(socket_t socket) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return -1;
    }
    return peer.ss_family;
}

int peer_port(socket_t socket) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return -1;
    }
    return ntohs(peer.sin_port);
}

// 1 when an address that host and port stand for is this proxy on proxy_port, 0 when none
// is, -1 when they stand for no address. Literals and localhost need no name server.
int judged_this_proxy(const char* host, const char* port, int proxy_port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0) {
        return -1;
    }
    int judged = 0;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (is_this_proxy(entry->ai_addr, proxy_port)) {
            judged = 1;
        }
    }
    freeaddrinfo(found);
    return judged;
}

class UpstreamTest : public ::testing::Test {
  protected:
    ~UpstreamTest() override { reset_timing(); }
};

TEST_F(UpstreamTest, ConnectsAndWritesTheNumericAddress) {
    struct Case {
        const char* name;
        const char* host;
        int family;
        const char* address;
    };
    const std::vector<Case> cases = {
        {"an IPv4 address", "127.0.0.1", AF_INET, "127.0.0.1"},
        {"a name with an IPv4 address takes it first", "localhost", AF_INET, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener origin(c.family, 4);
        ASSERT_GE(origin.socket, 0);
        char address[upstream_address_capacity] = "unchanged";
        const socket_t socket = connect_upstream(c.host, origin.port_text().c_str(), address);
        ASSERT_NE(socket, invalid_socket);
        EXPECT_EQ(peer_family(socket), c.family);
        EXPECT_STREQ(address, c.address);
        close_socket(socket);
    }
}

TEST_F(UpstreamTest, AnOriginThatHasOnlyAnIpv6AddressIsReached) {
    Listener origin(AF_INET6, 4);
    if (origin.socket < 0) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    char address[upstream_address_capacity] = "";
    const socket_t socket = connect_upstream("::1", origin.port_text().c_str(), address);
    ASSERT_NE(socket, invalid_socket);
    EXPECT_EQ(peer_family(socket), AF_INET6);
    EXPECT_STREQ(address, "::1");
    close_socket(socket);
}

TEST_F(UpstreamTest, ARefusedPortIsAFailureAtOnce) {
    int port = 0;
    {
        Listener closed(AF_INET, 1);
        port = closed.port;
    }
    char address[upstream_address_capacity] = "";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(connect_upstream("127.0.0.1", std::to_string(port).c_str(), address), invalid_socket);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // The address was resolved before the connect failed: the access log names it.
    EXPECT_STREQ(address, "127.0.0.1");
}

// A listener that accepts nothing, with its queue filled: a further handshake goes
// unanswered, so a connect to it waits. The queued connections close with it.
struct FullQueue {
    Listener listener{AF_INET, 0};
    std::vector<socket_t> queued;
    bool full = false;

    FullQueue() {
        if (listener.socket < 0) {
            return;
        }
        timing().connect_ms = 200;
        char address[upstream_address_capacity];
        for (int attempt = 0; attempt < 8 && !full; ++attempt) {
            const socket_t socket =
                connect_upstream("127.0.0.1", listener.port_text().c_str(), address);
            if (socket == invalid_socket) {
                full = true;
            } else {
                queued.push_back(socket);
            }
        }
        reset_timing();
    }
    ~FullQueue() {
        for (socket_t socket : queued) {
            close_socket(socket);
        }
    }
    // How long one more connect takes to fail; zero when it is made.
    std::chrono::steady_clock::duration time_a_connect() const {
        char address[upstream_address_capacity];
        const auto started = std::chrono::steady_clock::now();
        const socket_t socket =
            connect_upstream("127.0.0.1", listener.port_text().c_str(), address);
        if (socket != invalid_socket) {
            close_socket(socket);
            return std::chrono::steady_clock::duration::zero();
        }
        return std::chrono::steady_clock::now() - started;
    }
};

TEST_F(UpstreamTest, AConnectThatIsNotAnsweredEndsAtTheBound) {
    const FullQueue busy;
    ASSERT_TRUE(busy.full) << "the queue never filled";
    timing().connect_ms = 200;
    const auto waited = busy.time_a_connect();
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
}

TEST_F(UpstreamTest, AClearEndsAConnectWaitWithinOneSlice) {
    const FullQueue busy;
    ASSERT_TRUE(busy.full) << "the queue never filled";
    timing().connect_ms = 5000;
    timing().wait_slice_ms = 100;
    std::thread clear([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        set_abort_flag('1');
    });
    const auto waited = busy.time_a_connect();
    clear.join();
    set_abort_flag('0');
    EXPECT_GE(waited, std::chrono::milliseconds(290)) << "the wait ended before the Clear";
    // One slice after the Clear, with room for a slow machine, and far from the bound.
    EXPECT_LT(waited, std::chrono::milliseconds(1500));
}

TEST_F(UpstreamTest, RecognisesTheProxyItself) {
    struct Case {
        const char* name;
        const char* host;
        const char* port;
        int proxy_port;
        int expected;
    };
    const std::vector<Case> cases = {
        {"loopback on the proxy's port", "127.0.0.1", "8080", 8080, 1},
        {"another loopback address", "127.0.0.2", "8080", 8080, 1},
        {"localhost", "localhost", "8080", 8080, 1},
        {"IPv6 loopback", "::1", "8080", 8080, 1},
        {"the any-address", "0.0.0.0", "8080", 8080, 1},
        {"the IPv6 any-address", "::", "8080", 8080, 1},
        {"IPv4 loopback mapped into IPv6", "::ffff:127.0.0.1", "8080", 8080, 1},
        {"the IPv4 any-address mapped into IPv6", "::ffff:0.0.0.0", "8080", 8080, 1},
        {"IPv6 loopback on another port", "::1", "8081", 8080, 0},
        {"an IPv6 address of another machine", "2001:db8::1", "8080", 8080, 0},
        {"an IPv4 address of another machine mapped into IPv6", "::ffff:192.0.2.1", "8080", 8080,
         0},
        {"loopback on another port", "127.0.0.1", "8081", 8080, 0},
        {"no proxy port known", "127.0.0.1", "8080", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judged_this_proxy(c.host, c.port, c.proxy_port), c.expected);
    }
}

TEST_F(UpstreamTest, RecognisesTheAddressesOfThisMachinesInterfaces) {
    ifaddrs* interfaces = nullptr;
    ASSERT_EQ(getifaddrs(&interfaces), 0);
    std::string own4;
    std::string own6;
    for (ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        char text[INET6_ADDRSTRLEN];
        if (entry->ifa_addr->sa_family == AF_INET && own4.empty()) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                      sizeof text);
            if (std::string(text).rfind("127.", 0) != 0) {
                own4 = text;
            }
        }
        if (entry->ifa_addr->sa_family == AF_INET6 && own6.empty()) {
            const in6_addr& address = reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
            if (!IN6_IS_ADDR_LOOPBACK(&address)) {
                inet_ntop(AF_INET6, &address, text, sizeof text);
                own6 = text;
            }
        }
    }
    freeifaddrs(interfaces);
    if (own4.empty() && own6.empty()) {
        GTEST_SKIP() << "this machine has no address besides loopback";
    }
    if (!own4.empty()) {
        EXPECT_EQ(judged_this_proxy(own4.c_str(), "8080", 8080), 1) << own4;
        // The mapped form reaches the same IPv4 socket.
        const std::string mapped = "::ffff:" + own4;
        EXPECT_EQ(judged_this_proxy(mapped.c_str(), "8080", 8080), 1) << mapped;
        EXPECT_EQ(judged_this_proxy(mapped.c_str(), "8081", 8080), 0) << mapped;
    }
    if (!own6.empty()) {
        EXPECT_EQ(judged_this_proxy(own6.c_str(), "8080", 8080), 1) << own6;
    }
}

// A resolver whose answer changes from one call to the next, as a name with a short-lived
// record may change between two look-ups: each call answers 127.0.0.1 on the next port of
// its list (the last one again when the list runs out).
std::mutex flip_lock;
std::vector<int> flip_ports;
int flip_calls = 0;

int flipping_resolve(const char*, const char*, const addrinfo* hints, addrinfo** found) {
    int answer = 0;
    {
        std::lock_guard<std::mutex> hold(flip_lock);
        answer = flip_ports[std::min<std::size_t>(static_cast<std::size_t>(flip_calls),
                                                  flip_ports.size() - 1)];
        ++flip_calls;
    }
    addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return getaddrinfo("127.0.0.1", std::to_string(answer).c_str(), &numeric, found);
}

class FlippingResolver : public UpstreamTest {
  protected:
    void SetUp() override { set_resolver_for_test({flipping_resolve, freeaddrinfo}); }
    void TearDown() override { set_resolver_for_test({nullptr, nullptr}); }
};

bool connection_waiting(const Listener& listener) {
    pollfd watch{listener.socket, POLLIN, 0};
    return poll(&watch, 1, 0) > 0;
}

TEST_F(FlippingResolver, TheAddressJudgedIsTheAddressConnectedTo) {
    Listener proxy(AF_INET, 4);
    Listener origin(AF_INET, 4);
    ASSERT_GE(proxy.socket, 0);
    ASSERT_GE(origin.socket, 0);
    struct Case {
        const char* name;
        std::vector<int> answers;
        bool reaches_origin;
    };
    const Case cases[] = {
        {"the origin first, then the proxy", {origin.port, proxy.port}, true},
        {"the proxy first, then the origin", {proxy.port, origin.port}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> hold(flip_lock);
            flip_ports = c.answers;
            flip_calls = 0;
        }
        char address[upstream_address_capacity] = "unchanged";
        bool this_proxy = c.reaches_origin;
        const socket_t socket = connect_upstream("flips.test", proxy.port_text().c_str(), address,
                                                 proxy.port, &this_proxy);
        {
            std::lock_guard<std::mutex> hold(flip_lock);
            EXPECT_EQ(flip_calls, 1) << "the name was resolved more than once";
        }
        EXPECT_EQ(this_proxy, !c.reaches_origin);
        EXPECT_FALSE(connection_waiting(proxy)) << "the proxy connected to itself";
        if (c.reaches_origin) {
            ASSERT_NE(socket, invalid_socket);
            EXPECT_EQ(peer_port(socket), origin.port);
            EXPECT_STREQ(address, "127.0.0.1");
            close_socket(socket);
            ASSERT_TRUE(connection_waiting(origin));
            ::close(accept(origin.socket, nullptr, nullptr));
        } else {
            EXPECT_EQ(socket, invalid_socket);
            EXPECT_STREQ(address, "unchanged");
            EXPECT_FALSE(connection_waiting(origin));
        }
    }
}

// A resolver that hangs until the test opens its gate (three seconds at most, so that a
// resolution without a bound fails the test instead of hanging it) and then answers 127.0.0.1
// through the real one, so that a list which comes after the wait has ended must be freed by
// the worker. It notes the host it was asked for only after the gate, when the caller's text
// is gone.
testing::Gate resolver_gate;
std::atomic<int> lists_made{0};
std::atomic<int> lists_freed{0};
std::mutex hosts_lock;
std::vector<std::string> hosts_asked;

int hanging_resolve(const char* host, const char* port, const addrinfo* hints, addrinfo** found) {
    resolver_gate.arrive(std::chrono::seconds(3));
    {
        std::lock_guard<std::mutex> hold(hosts_lock);
        hosts_asked.emplace_back(host);
    }
    addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    const int result = getaddrinfo("127.0.0.1", port, &numeric, found);
    if (result == 0) {
        ++lists_made;
    }
    return result;
}

void counting_release(addrinfo* found) {
    ++lists_freed;
    freeaddrinfo(found);
}

std::vector<std::string> asked() {
    std::lock_guard<std::mutex> hold(hosts_lock);
    return hosts_asked;
}

// True once the resolver has made at least `lists` lists and every one has been freed.
bool every_list_freed(int lists) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lists_made.load() < lists || lists_freed.load() != lists_made.load()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class HangingResolver : public UpstreamTest {
  protected:
    void SetUp() override {
        resolver_gate.hold_everyone();
        lists_made = 0;
        lists_freed = 0;
        {
            std::lock_guard<std::mutex> hold(hosts_lock);
            hosts_asked.clear();
        }
        set_resolver_for_test({hanging_resolve, counting_release});
    }
    void TearDown() override {
        resolver_gate.open();
        set_abort_flag('0');
        // No worker may still be inside the seam when the next test sets its own.
        EXPECT_TRUE(every_list_freed(0));
        set_resolver_for_test({nullptr, nullptr});
    }
};

TEST_F(HangingResolver, AResolutionThatHangsEndsAtTheBoundOrAtAClear) {
    struct Case {
        const char* name;
        std::function<bool(const char*)> failed;  // runs the lookup; true when it failed
        int connect_ms;
        int clear_after_ms;  // -1: no Clear
        int at_least_ms;
        int below_ms;
    };
    const auto connect_fails = [](const char* host) {
        char address[upstream_address_capacity] = "";
        const socket_t socket = connect_upstream(host, "80", address);
        const bool failed = socket == invalid_socket;
        close_socket(socket);
        return failed;
    };
    const Case cases[] = {
        {"connect, at the bound", connect_fails, 200, -1, 190, 1000},
        // One slice after the Clear, with room for a slow machine, and far from the bound.
        {"connect, at a Clear", connect_fails, 5000, 300, 290, 1500},
    };
    int lists = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resolver_gate.hold_everyone();
        timing().connect_ms = c.connect_ms;
        timing().wait_slice_ms = c.clear_after_ms < 0 ? 50 : 100;
        std::thread clear;
        if (c.clear_after_ms >= 0) {
            clear = std::thread([&c] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.clear_after_ms));
                set_abort_flag('1');
            });
        }
        auto host = std::make_unique<char[]>(32);
        std::strcpy(host.get(), "hangs.test");
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.failed(host.get()));
        const auto waited = std::chrono::steady_clock::now() - started;
        if (clear.joinable()) {
            clear.join();
        }
        set_abort_flag('0');
        EXPECT_GE(waited, std::chrono::milliseconds(c.at_least_ms));
        EXPECT_LT(waited, std::chrono::milliseconds(c.below_ms));

        // The worker outlives the wait: it has its own copy of the host, and it frees the list
        // that comes too late.
        host.reset();
        resolver_gate.open();
        EXPECT_TRUE(every_list_freed(++lists));
        EXPECT_EQ(asked().back(), "hangs.test");
    }
}

TEST_F(HangingResolver, ANameAnsweredInTimeIsReachedAndALiteralNeedsNoResolver) {
    resolver_gate.open();
    Listener origin(AF_INET, 4);
    ASSERT_GE(origin.socket, 0);
    for (const char* host : {"quick.test", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        char address[upstream_address_capacity] = "";
        const socket_t socket = connect_upstream(host, origin.port_text().c_str(), address);
        ASSERT_NE(socket, invalid_socket);
        EXPECT_STREQ(address, "127.0.0.1");
        close_socket(socket);
    }
    EXPECT_EQ(asked(), std::vector<std::string>{"quick.test"});
    EXPECT_EQ(lists_made.load(), 1);
    EXPECT_EQ(lists_freed.load(), 1);
}

}  // namespace
}  // namespace tarnovex
