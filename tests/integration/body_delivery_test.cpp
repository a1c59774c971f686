// Bodies on their way through the whole engine on loopback: they stream, each byte reaching
// the client within a few milliseconds of the origin sending it, whatever relay its response
// takes; and a byte that cannot be delivered ends the exchange instead of being skipped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_text.h"
#include "engine/listener.h"
#include "logging/logs.h"
#include "settings/settings.h"
#include "support/engine_fixture.h"

namespace tarnovex::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Far below the kernel's own release of bytes held back for more (about 200 ms), and a
// generous multiple of the few milliseconds a byte takes through the proxy.
constexpr auto arrival_deadline = std::chrono::milliseconds(100);
// Longer than that release, so that each byte is on its own.
constexpr int pause_ms = 250;
// Bytes no head and no chunk framing holds, and no tag.
const std::string drip = "~!#$%*+=@^";

// An origin for one request: it answers with `head` and the first byte of the drip in one
// send, then each further byte after a pause, then `tail`, and closes. It notes when it sent
// each byte.
class DrippingOrigin {
  public:
    DrippingOrigin(std::string head, std::string tail)
        : head_(std::move(head)), tail_(std::move(tail)), sent_at_(drip.size()) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::listen(listener_, 1) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~DrippingOrigin() {
        wait();
        ::close(listener_);
    }
    // Until the origin has sent everything and closed.
    void wait() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    DrippingOrigin(const DrippingOrigin&) = delete;
    DrippingOrigin& operator=(const DrippingOrigin&) = delete;

    int port() const { return port_; }
    Clock::time_point sent_at(std::size_t i) const { return sent_at_[i]; }

  private:
    void serve() {
        pollfd entry{listener_, POLLIN, 0};
        if (::poll(&entry, 1, 10000) != 1) {
            return;
        }
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) {
            return;
        }
        std::string request;
        char block[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(connection, block, sizeof block, 0);
            if (n <= 0) {
                ::close(connection);
                return;
            }
            request.append(block, static_cast<std::size_t>(n));
        }
        auto send_text = [&](const std::string& text) {
            return ::send(connection, text.data(), text.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(text.size());
        };
        sent_at_[0] = Clock::now();
        bool going = send_text(head_ + drip.substr(0, 1));
        for (std::size_t i = 1; going && i < drip.size(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            sent_at_[i] = Clock::now();
            going = send_text(drip.substr(i, 1));
        }
        if (going) {
            send_text(tail_);
        }
        ::close(connection);
    }

    std::string head_;
    std::string tail_;
    std::vector<Clock::time_point> sent_at_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A client that sends one request and notes when each byte of the drip arrived behind the
// response head.
struct Arrivals {
    std::vector<Clock::time_point> at = std::vector<Clock::time_point>(drip.size());
    std::vector<bool> came = std::vector<bool>(drip.size());
    std::string received;
};

Arrivals fetch(int proxy_port, const std::string& request) {
    Arrivals arrivals;
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(proxy_port));
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(socket, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        ::close(socket);
        return arrivals;
    }
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    std::size_t found = 0;
    char block[4096];
    while (found < drip.size() && Clock::now() < give_up) {
        pollfd entry{socket, POLLIN, 0};
        if (::poll(&entry, 1, 50) != 1) {
            continue;
        }
        const ssize_t n = ::recv(socket, block, sizeof block, 0);
        const auto now = Clock::now();
        if (n <= 0) {
            break;
        }
        arrivals.received.append(block, static_cast<std::size_t>(n));
        const std::size_t body = arrivals.received.find("\r\n\r\n");
        for (std::size_t i = 0; body != std::string::npos && i < drip.size(); ++i) {
            if (!arrivals.came[i] && arrivals.received.find(drip[i], body) != std::string::npos) {
                arrivals.came[i] = true;
                arrivals.at[i] = now;
                ++found;
            }
        }
    }
    ::close(socket);
    return arrivals;
}

class BodyDeliveryTest : public EngineFixture {
  protected:
    // The waits for a next request outlast closing_wait by far, so a kept connection cannot
    // pass for a closed one.
    BodyDeliveryTest() : EngineFixture(10000) {}

    static constexpr std::chrono::milliseconds closing_wait{3000};

    // SCRIPT at Dele, so that text/html bodies go through the neutraliser.
    static void filter_scripts() {
        std::lock_guard<std::recursive_mutex> hold(settings_lock());
        Settings& s = settings();
        clear_entries(s.TUG_JOB);
        for (int position = 0; position < tag_switch_capacity; ++position) {
            auto entry = new_entry<TagSwitch>();
            copy_text(entry->tag, tag_position_table[position]);
            copy_text(entry->state, position / tag_group_size == 6 ? "1" : "0");
            append_entry(s.TUG_JOB, std::move(entry));
        }
        s.tag_filter_active = compute_tag_filter_active();
    }
};

TEST_F(BodyDeliveryTest, EachByteReachesTheClientAsTheOriginSendsIt) {
    filter_scripts();
    start();
    struct Case {
        const char* name;
        std::string head;  // the response head, and what stands before the drip
        std::string tail;
    };
    const std::string n = std::to_string(drip.size());
    const Case cases[] = {
        {"known length",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + n + "\r\n\r\n", ""},
        {"until close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", ""},
        {"chunked",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\na\r\n",
         "\r\n0\r\n\r\n"},
        {"filtered page of known length",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + n + "\r\n\r\n", ""},
        {"filtered page until close", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", ""},
        {"filtered chunked page",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\na\r\n",
         "\r\n0\r\n\r\n"},
    };
    ASSERT_EQ(drip.size(), 10u) << "the chunks above are 0xa bytes";
    struct Row {
        std::unique_ptr<DrippingOrigin> origin;
        Arrivals arrivals;
    };
    std::vector<Row> rows(std::size(cases));
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].origin = std::make_unique<DrippingOrigin>(cases[i].head, cases[i].tail);
        ASSERT_GT(rows[i].origin->port(), 0);
        const std::string port = std::to_string(rows[i].origin->port());
        const std::string request =
            "GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
        clients.emplace_back(
            [&row = rows[i], request] { row.arrivals = fetch(listening_port(), request); });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    for (Row& row : rows) {
        row.origin->wait();
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Row& row = rows[i];
        for (std::size_t b = 0; b < drip.size(); ++b) {
            ASSERT_TRUE(row.arrivals.came[b])
                << "byte " << b << " never came; the client got " << row.arrivals.received;
            const auto took = row.arrivals.at[b] - row.origin->sent_at(b);
            EXPECT_LT(took, arrival_deadline)
                << "byte " << b << " took "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        }
    }
}

// The proxy's listening socket, found among this process's descriptors by its port.
int proxy_listener() {
    for (int fd = 0; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == listening_port()) {
            return fd;
        }
    }
    return -1;
}

// The body bytes that came with a response head go out with it in one send. When that send
// times out in the body bytes, the client is short of them: the exchange ends there, as a
// failure, and the connection with it, instead of counting as done and being kept for a
// next response the client would read from the middle of this body.
TEST_F(BodyDeliveryTest, BodyBytesThatDoNotGoWithTheHeadEndTheExchange) {
    start();
    // The smallest send queue towards every client the listener takes (the accepted
    // connections inherit it), and a client that never reads through the smallest window:
    // the body bytes below cannot all go.
    const int listener = proxy_listener();
    ASSERT_GE(listener, 0);
    const int smallest = 1;
    ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
    const std::string body(9000, 'b');
    origin.add_reply(
        reply("HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: "
              "text/plain\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body));
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(listening_port()));
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = get("/");
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // The exchange has ended when its access record is written.
    ASSERT_TRUE(eventually([&] {
        flush_access_log();
        return !window.pane_text(1007).empty();
    }));
    flush_access_log();
    EXPECT_EQ(window.pane_text(1007).rfind("E", 0), 0u) << window.pane_text(1007);
    // Now the client reads: part of the body, then the end of the connection.
    std::string received;
    bool closed = false;
    const auto give_up = Clock::now() + closing_wait;
    char block[4096];
    while (!closed && Clock::now() < give_up) {
        pollfd entry{client, POLLIN, 0};
        if (::poll(&entry, 1, 50) != 1) {
            continue;
        }
        const ssize_t n = ::recv(client, block, sizeof block, 0);
        if (n <= 0) {
            closed = true;
        } else {
            received.append(block, static_cast<std::size_t>(n));
        }
    }
    ::close(client);
    EXPECT_TRUE(closed) << "the connection was kept after a body that did not go whole";
    EXPECT_LT(received.size(), body.size()) << "the send did not time out: a larger queue?";
}

}  // namespace
}  // namespace tarnovex::testing
