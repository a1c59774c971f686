// Opening the upstream connection on loopback: the address text, IPv4 before IPv6, an origin
// with only an IPv6 address, refusal and the connect bound; and recognising the proxy itself.
#include "engine/upstream.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/timing.h"
#include "engine/server_state.h"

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
        EXPECT_EQ(targets_this_proxy(c.host, c.port, c.proxy_port), c.expected);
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
        EXPECT_EQ(targets_this_proxy(own4.c_str(), "8080", 8080), 1) << own4;
        // The mapped form reaches the same IPv4 socket.
        const std::string mapped = "::ffff:" + own4;
        EXPECT_EQ(targets_this_proxy(mapped.c_str(), "8080", 8080), 1) << mapped;
        EXPECT_EQ(targets_this_proxy(mapped.c_str(), "8081", 8080), 0) << mapped;
    }
    if (!own6.empty()) {
        EXPECT_EQ(targets_this_proxy(own6.c_str(), "8080", 8080), 1) << own6;
    }
}

}  // namespace
}  // namespace tarnovex
