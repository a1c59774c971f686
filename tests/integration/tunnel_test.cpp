// CONNECT through the whole engine on loopback: Refuse mode as before, and in Tunnel mode the
// refusals, the bytes both ways, the ends of a tunnel, and an upstream proxy's answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_text.h"
#include "common/controls.h"
#include "common/texts.h"
#include "common/timing.h"
#include "engine/connection_handler.h"
#include "engine/counters.h"
#include "engine/listener.h"
#include "logging/logs.h"
#include "net/byte_counters.h"
#include "settings/settings.h"
#include "support/byte_server.h"
#include "support/engine_fixture.h"
#include "support/handler_fixture.h"
#include "support/live_settings.h"

namespace tarnovex::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";

// Bytes that differ from position to position, so a lost, doubled or moved block shows.
std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed;
    for (char& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<char>(state >> 16);
    }
    return bytes;
}

bool send_whole(int s, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t went = ::send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (went <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(went);
    }
    return true;
}

// Reads until the peer ends its sending, `limit` bytes have come, or the time is up.
// *ended tells whether the peer's end was seen.
std::string read_until_end(int s, std::chrono::milliseconds timeout, bool* ended = nullptr,
                           std::size_t limit = static_cast<std::size_t>(-1)) {
    std::string got;
    const auto deadline = Clock::now() + timeout;
    char block[65536];
    if (ended != nullptr) {
        *ended = false;
    }
    while (got.size() < limit && Clock::now() < deadline) {
        pollfd watch{s, POLLIN, 0};
        if (::poll(&watch, 1, 20) != 1) {
            continue;
        }
        const ssize_t n = ::recv(s, block, std::min(sizeof block, limit - got.size()), 0);
        if (n <= 0) {
            if (ended != nullptr) {
                *ended = true;
            }
            break;
        }
        got.append(block, static_cast<std::size_t>(n));
    }
    return got;
}

// What one side of a test saw, filled in by a server thread and read once it is done.
struct Seen {
    std::mutex lock;
    std::string bytes;
    bool ended = false;
    std::atomic<bool> done{false};
    void keep(std::string got, bool end) {
        std::lock_guard<std::mutex> hold(lock);
        bytes = std::move(got);
        ended = end;
        done = true;
    }
};

void open_tunnels(std::initializer_list<std::string> ports) {
    std::lock_guard<std::recursive_mutex> hold(settings_lock());
    Settings& s = settings();
    copy_text(s.HTTPS_MODE, "tunnel");
    clear_entries(s.HTTPS_PORT_LIST);
    for (const std::string& port : ports) {
        auto entry = new_entry<HttpsPort>();
        copy_text(entry->port, port);
        append_entry(s.HTTPS_PORT_LIST, std::move(entry));
    }
}

std::string connect_line(const std::string& authority) {
    return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

class TunnelTest : public EngineFixture {
  protected:
    TunnelTest() : EngineFixture(1500) {}

    // The access record of the one exchange, once written.
    std::string access_record() {
        EXPECT_TRUE(eventually([&] {
            flush_access_log();
            return !window.pane_text(control::access_log_pane).empty();
        }));
        return window.pane_text(control::access_log_pane);
    }

    // A CONNECT answered by a page: the page, the status box and the "E" record.
    void expect_page(const std::string& request, const std::string& message) {
        RawClient client(listening_port());
        ASSERT_TRUE(client.send(request));
        EXPECT_EQ(client.read_until_close(), error_page(message)) << request;
        EXPECT_TRUE(window.wait_for(message)) << request;
        EXPECT_EQ(access_record().rfind("E127.0.0.1", 0), 0u) << access_record();
    }
};

TEST_F(TunnelTest, RefuseModeAnswersConnectWithTheInvalidHeaderPageAsBefore) {
    ByteServer target([](int) {});
    {
        // Ports on the list change nothing while the mode is Refuse.
        open_tunnels({target.port_text()});
        std::lock_guard<std::recursive_mutex> hold(settings_lock());
        copy_text(settings().HTTPS_MODE, "refuse");
    }
    start();
    expect_page(connect_line("127.0.0.1:" + target.port_text()), text(1658));
    EXPECT_EQ(target.accepted(), 0);
}

TEST_F(TunnelTest, CarriesMegabytesBothWaysAtOnceWithTheBytesBehindTheHead) {
    const std::string upload = pattern(4 * 1024 * 1024 + 17, 1);
    const std::string download = pattern(3 * 1024 * 1024 + 5, 2);
    Seen origin_saw;
    ByteServer target([&](int s) {
        std::thread writer([&] {
            send_whole(s, download);
            ::shutdown(s, SHUT_WR);
        });
        bool ended = false;
        std::string got = read_until_end(s, 20s, &ended);
        writer.join();
        origin_saw.keep(std::move(got), ended);
    });
    open_tunnels({"443", target.port_text()});
    start();
    const long in_before = bytes_in_total();
    const long out_before = bytes_out_total();

    const int client = connect_loopback(listening_port());
    ASSERT_GE(client, 0);
    // A client that starts its handshake at once: those bytes share the CONNECT's send.
    const std::string early = std::string("\x16\x03\x01\0\x05hello", 10);
    ASSERT_TRUE(send_whole(client, connect_line("127.0.0.1:" + target.port_text()) + early));
    EXPECT_EQ(read_until_end(client, 5s, nullptr, established.size()), established);
    EXPECT_TRUE(eventually([] { return read_connection_counters().active_clients == 1; }));
    std::thread sender([&] {
        send_whole(client, upload);
        ::shutdown(client, SHUT_WR);
    });
    bool ended = false;
    const std::string received = read_until_end(client, 20s, &ended);
    sender.join();
    ::close(client);

    EXPECT_TRUE(ended);
    EXPECT_EQ(received.size(), download.size());
    EXPECT_TRUE(received == download) << "the bytes towards the client changed";
    ASSERT_TRUE(eventually([&] { return origin_saw.done.load(); }));
    EXPECT_TRUE(origin_saw.ended);
    EXPECT_EQ(origin_saw.bytes.size(), early.size() + upload.size());
    EXPECT_TRUE(origin_saw.bytes == early + upload) << "the bytes towards the origin changed";

    // One record, with the CONNECT line and our answer's line; the bytes in the totals.
    const std::string record = access_record();
    EXPECT_EQ(record.rfind("127.0.0.1", 0), 0u) << record;
    EXPECT_NE(record.find("CONNECT 127.0.0.1:" + target.port_text() + " HTTP/1.1"),
              std::string::npos)
        << record;
    EXPECT_NE(record.find("HTTP/1.1 200 Connection established"), std::string::npos) << record;
    // The header logs keep the CONNECT head and our answer, and nothing of the tunnel's bytes.
    flush_send_log();
    flush_recv_log();
    const std::string sent_log = window.pane_text(control::send_log_pane);
    EXPECT_NE(sent_log.find(connect_line("127.0.0.1:" + target.port_text())), std::string::npos)
        << sent_log;
    EXPECT_EQ(sent_log.find("hello"), std::string::npos);
    EXPECT_NE(window.pane_text(control::recv_log_pane).find(established), std::string::npos)
        << window.pane_text(control::recv_log_pane);
    EXPECT_TRUE(eventually([] { return read_connection_counters().active_clients == 0; }));
    EXPECT_EQ(bytes_in_total() - in_before, static_cast<long>(download.size()));
    EXPECT_GE(bytes_out_total() - out_before, static_cast<long>(early.size() + upload.size()));
}

TEST_F(TunnelTest, PassesEachSidesEndOnWhileTheOtherWayStaysOpen) {
    struct Case {
        const char* name;
        bool client_ends_first;
    };
    start();
    for (const Case& c : {Case{"client first", true}, Case{"origin first", false}}) {
        SCOPED_TRACE(c.name);
        Seen origin_saw;
        ByteServer target([&](int s) {
            if (c.client_ends_first) {
                // The end must arrive here while this side may still answer.
                bool ended = false;
                std::string got = read_until_end(s, 5s, &ended);
                send_whole(s, "answer after your end");
                ::shutdown(s, SHUT_WR);
                origin_saw.keep(std::move(got), ended);
            } else {
                send_whole(s, "origin done");
                ::shutdown(s, SHUT_WR);
                bool ended = false;
                std::string got = read_until_end(s, 5s, &ended);
                origin_saw.keep(std::move(got), ended);
            }
        });
        open_tunnels({target.port_text()});
        const int client = connect_loopback(listening_port());
        ASSERT_TRUE(send_whole(client, connect_line("127.0.0.1:" + target.port_text())));
        ASSERT_EQ(read_until_end(client, 5s, nullptr, established.size()), established);
        bool ended = false;
        if (c.client_ends_first) {
            ASSERT_TRUE(send_whole(client, "question"));
            ::shutdown(client, SHUT_WR);
            EXPECT_EQ(read_until_end(client, 5s, &ended), "answer after your end");
            EXPECT_TRUE(ended);
        } else {
            EXPECT_EQ(read_until_end(client, 5s, &ended), "origin done");
            EXPECT_TRUE(ended);
            ASSERT_TRUE(send_whole(client, "still here"));
            ::shutdown(client, SHUT_WR);
        }
        ASSERT_TRUE(eventually([&] { return origin_saw.done.load(); }));
        EXPECT_TRUE(origin_saw.ended);
        EXPECT_EQ(origin_saw.bytes, c.client_ends_first ? "question" : "still here");
        ::close(client);
        EXPECT_TRUE(eventually([] { return read_connection_counters().active_clients == 0; }));
    }
}

// A CONNECT behind a kept-alive request to the same host and port: the kept upstream
// connection awaits HTTP, so the tunnel gets a connection of its own.
TEST_F(TunnelTest, AKeptConnectionIsNeverTheTunnels) {
    origin.add_reply(
        reply("HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok"));
    open_tunnels({origin.port_text()});
    start();
    RawClient client(listening_port());
    ASSERT_TRUE(client.send(get("/first")));
    EXPECT_EQ(client.read_response().substr(0, 15), "HTTP/1.1 200 OK");
    ASSERT_TRUE(client.send(connect_line("127.0.0.1:" + origin.port_text())));
    EXPECT_EQ(client.read_response(true), established);
    EXPECT_TRUE(eventually([&] { return origin.connections() == 2; })) << origin.connections();
    client.close();
}

TEST_F(TunnelTest, ReachesAnIpv6LiteralWithoutItsBrackets) {
    Seen origin_saw;
    ByteServer target(
        [&](int s) {
            send_whole(s, "over ::1");
            ::shutdown(s, SHUT_WR);
            bool ended = false;
            std::string got = read_until_end(s, 5s, &ended);
            origin_saw.keep(std::move(got), ended);
        },
        true);
    if (target.port() == 0) {
        GTEST_SKIP() << "no ::1 on this machine";
    }
    open_tunnels({target.port_text()});
    start();
    const int client = connect_loopback(listening_port());
    ASSERT_TRUE(send_whole(client, connect_line("[::1]:" + target.port_text()) + "first"));
    EXPECT_EQ(read_until_end(client, 5s), established + "over ::1");
    ASSERT_TRUE(send_whole(client, " second"));
    ::shutdown(client, SHUT_WR);
    ASSERT_TRUE(eventually([&] { return origin_saw.done.load(); }));
    EXPECT_EQ(origin_saw.bytes, "first second");
    ::close(client);
    EXPECT_NE(access_record().find("CONNECT [::1]:" + target.port_text()), std::string::npos);
}

TEST_F(TunnelTest, RefusesWhatIsNoTunnelRequestWithAPage) {
    ByteServer target([](int) {});
    open_tunnels({"443", target.port_text()});
    start();
    const std::string port = target.port_text();
    struct Case {
        const char* name;
        std::string request;
        std::string message;
    };
    char not_listed[message_capacity];
    format_bounded(not_listed, sizeof not_listed, text(1671), "8443");
    const Case cases[] = {
        {"port not on the list", connect_line("127.0.0.1:8443"), not_listed},
        {"no port", connect_line("127.0.0.1"), text(1658)},
        {"port out of range", connect_line("127.0.0.1:65536"), text(1658)},
        {"absolute form", connect_line("http://127.0.0.1:" + port + "/"), text(1658)},
        {"open bracket", connect_line("[::1:" + port), text(1658)},
        {"version", "CONNECT 127.0.0.1:" + port + " HTTP/2.0\r\n\r\n", text(1658)},
        {"a body", "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nContent-Length: 2\r\n\r\nab",
         text(1658)},
        {"folded field", "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: a\r\n b\r\n\r\n",
         text(1658)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.clear();
        reset_logs_for_test();
        expect_page(c.request, c.message);
    }
    EXPECT_EQ(target.accepted(), 0);
}

TEST_F(TunnelTest, RefusesUserinfoAndWritesItsPasswordNowhere) {
    ByteServer target([](int) {});
    start();
    for (const char* mode : {"tunnel", "refuse"}) {
        SCOPED_TRACE(mode);
        open_tunnels({target.port_text()});
        {
            std::lock_guard<std::recursive_mutex> hold(settings_lock());
            copy_text(settings().HTTPS_MODE, mode);
        }
        window.clear();
        reset_logs_for_test();
        expect_page(connect_line("user:s3@cr3t@127.0.0.1:" + target.port_text()), text(1658));
        const std::string record = access_record();
        EXPECT_EQ(record.find("cr3t"), std::string::npos) << record;
        EXPECT_NE(record.find("CONNECT ****@127.0.0.1:"), std::string::npos) << record;
    }
    EXPECT_EQ(target.accepted(), 0);
}

TEST_F(TunnelTest, FailsToOpenAsOtherRequestsDo) {
    open_tunnels({std::to_string(refused_loopback_port())});
    start();
    const std::string refused = std::to_string(refused_loopback_port());
    open_tunnels({refused, std::to_string(listening_port())});
    char cannot_connect[message_capacity];
    format_bounded(cannot_connect, sizeof cannot_connect, text(1663), "127.0.0.1", refused.c_str());
    expect_page(connect_line("127.0.0.1:" + refused), cannot_connect);

    // The port is read as the number it names.
    window.clear();
    reset_logs_for_test();
    open_tunnels({"9"});
    char padded[message_capacity];
    format_bounded(padded, sizeof padded, text(1663), "127.0.0.1", "009");
    expect_page(connect_line("127.0.0.1:009"), padded);

    window.clear();
    reset_logs_for_test();
    open_tunnels({std::to_string(listening_port())});
    const std::string own = std::to_string(listening_port());
    char loop[message_capacity];
    format_bounded(loop, sizeof loop, text(1661), "\"127.0.0.1\"", own.c_str());
    expect_page(connect_line("127.0.0.1:" + own), loop);
}

TEST_F(TunnelTest, EndsAnIdleTunnelAndOneThatAClearOrAStopCuts) {
    enum class Cut { idle, clear, stop };
    struct Case {
        const char* name;
        Cut cut;
        bool clear;  // the origin sends all the time
    };
    start();
    for (const Case& c :
         {Case{"idle", Cut::idle, false}, Case{"clear during a transfer", Cut::clear, true},
          Case{"stop during a transfer", Cut::stop, true}}) {
        SCOPED_TRACE(c.name);
        // The origin sends without end until its connection is gone.
        std::atomic<bool> origin_ended{false};
        ByteServer target([&](int s) {
            const std::string block = c.clear ? pattern(65536, 3) : std::string();
            if (c.clear) {
                while (send_whole(s, block)) {
                }
            } else {
                read_until_end(s, 20s);
            }
            origin_ended = true;
        });
        open_tunnels({target.port_text()});
        timing().tunnel_idle_ms = c.clear ? 60000 : 300;
        timing().clear_ms = 300;
        const int client = connect_loopback(listening_port());
        ASSERT_TRUE(send_whole(client, connect_line("127.0.0.1:" + target.port_text())));
        ASSERT_EQ(read_until_end(client, 5s, nullptr, established.size()), established);
        std::thread clear;
        if (c.clear) {
            // Part of the stream has come when the Clear is made.
            EXPECT_GT(read_until_end(client, 5s, nullptr, 1024 * 1024).size(), 0u);
            clear = std::thread([&] {
                if (c.cut == Cut::clear) {
                    abort_all_transfers();
                } else {
                    stop_server();
                }
            });
        }
        bool ended = false;
        read_until_end(client, 10s, &ended);
        EXPECT_TRUE(ended) << "the tunnel stayed open";
        if (clear.joinable()) {
            clear.join();
        }
        ::close(client);
        EXPECT_TRUE(eventually([&] { return origin_ended.load(); }));
        EXPECT_TRUE(eventually([] { return read_connection_counters().active_clients == 0; }));
        EXPECT_NE(access_record().find("HTTP/1.1 200 Connection established"), std::string::npos);
        window.clear();
        reset_logs_for_test();
    }
}

TEST_F(TunnelTest, AClientThatGoesHalfWayEndsTheTunnelAndItsOrigin) {
    std::atomic<bool> origin_ended{false};
    ByteServer target([&](int s) {
        const std::string block = pattern(65536, 4);
        while (send_whole(s, block)) {
        }
        origin_ended = true;
    });
    open_tunnels({target.port_text()});
    start();
    RawClient client(listening_port());
    ASSERT_TRUE(client.send(connect_line("127.0.0.1:" + target.port_text())));
    ASSERT_EQ(client.read_response(true).substr(0, established.size()), established);
    client.reset();
    EXPECT_TRUE(eventually([&] { return origin_ended.load(); }));
    EXPECT_TRUE(eventually([] { return read_connection_counters().active_clients == 0; }));
}

TEST_F(TunnelTest, SixtyFourOpenTunnelsHoldTheClientLimit) {
    ByteServer target([](int s) {
        read_until_end(s, 20s);
        ::shutdown(s, SHUT_WR);
    });
    open_tunnels({target.port_text()});
    start();
    std::vector<int> tunnels;
    for (int i = 0; i < client_limit; ++i) {
        const int client = connect_loopback(listening_port());
        ASSERT_TRUE(send_whole(client, connect_line("127.0.0.1:" + target.port_text())));
        ASSERT_EQ(read_until_end(client, 5s, nullptr, established.size()), established) << i;
        tunnels.push_back(client);
    }
    EXPECT_EQ(read_connection_counters().active_clients, client_limit);
    RawClient refused(listening_port());
    EXPECT_TRUE(refused.closed_by_peer());
    EXPECT_TRUE(window.wait_for(std::string(text(1617)) + ":."));
    for (int client : tunnels) {
        ::close(client);
    }
    EXPECT_TRUE(eventually([] { return read_connection_counters().active_clients == 0; }));
}

// A scripted upstream proxy: it keeps the head it was sent and answers with `answer`; on a
// 2xx it then echoes.
struct ScriptedProxy {
    std::string answer;
    Seen head;
    ByteServer server{[this](int s) {
        std::string got;
        char byte;
        while (got.find("\r\n\r\n") == std::string::npos && ::recv(s, &byte, 1, 0) == 1) {
            got.push_back(byte);
        }
        head.keep(got, false);
        if (answer.empty()) {
            return;  // closes without a word
        }
        send_whole(s, answer);
        if (answer.rfind("HTTP/1.1 2", 0) != 0) {
            ::shutdown(s, SHUT_WR);
            return;
        }
        char block[4096];
        for (;;) {
            const ssize_t n = ::recv(s, block, sizeof block, 0);
            if (n <= 0 || !send_whole(s, std::string(block, static_cast<std::size_t>(n)))) {
                break;
            }
        }
        ::shutdown(s, SHUT_WR);
    }};
};

TEST_F(TunnelTest, GoesThroughAnUpstreamProxyOnlyWhenItAnswers2xx) {
    struct Case {
        const char* name;
        std::string answer;
        std::string page_message;  // empty: the tunnel opens
    };
    char said_407[message_capacity];
    format_bounded(said_407, sizeof said_407, text(1672), "407");
    char said_502[message_capacity];
    format_bounded(said_502, sizeof said_502, text(1672), "502");
    const Case cases[] = {
        {"200", "HTTP/1.1 200 OK\r\n\r\n", ""},
        {"200 with the origin's first bytes behind it", "HTTP/1.1 200 OK\r\n\r\nserver first, ",
         ""},
        {"407",
         "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 14\r\n\r\nproxy's secret",
         said_407},
        {"502", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 14\r\n\r\nproxy's secret", said_502},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProxy proxy;
        proxy.answer = c.answer;
        set_setting("PROXY_SERVER", ("127.0.0.1:" + proxy.server.port_text()).c_str());
        open_tunnels({"443"});
        RawClient client(listening_port());
        ASSERT_TRUE(client.send(connect_line("origin.test:443")));
        if (c.page_message.empty()) {
            const std::string behind = c.answer.substr(c.answer.find("\r\n\r\n") + 4);
            ASSERT_TRUE(client.send("through the chain"));
            std::string echoed;
            EXPECT_TRUE(eventually([&] {
                echoed += client.read_response(true, 100ms);
                return echoed == established + behind + "through the chain";
            })) << echoed;
        } else {
            const std::string page = client.read_until_close();
            EXPECT_EQ(page, error_page(c.page_message));
            EXPECT_EQ(page.find("proxy's secret"), std::string::npos);
        }
        ASSERT_TRUE(eventually([&] { return proxy.head.done.load(); }));
        EXPECT_EQ(proxy.head.bytes,
                  "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\n");
        client.close();
        EXPECT_TRUE(eventually([] { return read_connection_counters().active_clients == 0; }));
        window.clear();
        reset_logs_for_test();
    }
}

TEST_F(TunnelTest, AnUpstreamProxyThatClosesEndsWithAPage) {
    ScriptedProxy proxy;  // no answer: it closes
    set_setting("PROXY_SERVER", ("127.0.0.1:" + proxy.server.port_text()).c_str());
    open_tunnels({"443"});
    start();
    RawClient client(listening_port());
    ASSERT_TRUE(client.send(connect_line("origin.test:443")));
    const std::string page = client.read_until_close();
    EXPECT_EQ(page.rfind("HTTP/1.", 0), 0u) << page;
    EXPECT_EQ(page.find("200 Connection established"), std::string::npos) << page;
    EXPECT_EQ(access_record().rfind("E127.0.0.1", 0), 0u);
}

}  // namespace
}  // namespace tarnovex::testing
