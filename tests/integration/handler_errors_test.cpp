// How a failed exchange ends: the message in the status box, the error page for messages of
// six characters or more, the "E" in the access log, and nothing sent upstream.
#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/handler_fixture.h"

namespace tarnovex::testing {
namespace {

using namespace std::chrono_literals;

class ErrorEndTest : public HandlerTest {};

TEST_F(ErrorEndTest, AnUpstreamThatRefusesGetsExactlyTheErrorPage) {
    const std::string port = std::to_string(refused_loopback_port());
    const std::string message = "It cannot connect to 127.0.0.1:" + port + ".";
    RawClient client(host.port());
    ASSERT_TRUE(client.send("GET http://127.0.0.1:" + port + "/x HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(client.read_until_close(), error_page(message));
    wait_handlers_ended();
    EXPECT_EQ(window.control_text(1008), message);
    EXPECT_EQ(access_pane().rfind("E127.0.0.1 - 127.0.0.1[127.0.0.1]:" + port + " - [", 0), 0u)
        << access_pane();
    EXPECT_NE(access_pane().find("] \"GET /x HTTP/1.1\" \"\"\r\n"), std::string::npos)
        << access_pane();
    const ConnectionCounters counters = read_connection_counters();
    EXPECT_EQ(counters.active_clients, 0);
    EXPECT_EQ(counters.total_requests, 1);
}

TEST_F(ErrorEndTest, MessagesOfFailedRequests) {
    struct Case {
        const char* name;
        std::function<std::string()> request;  // sets what it needs, returns the bytes
        std::string message;
        bool page;
    };
    const std::string own = std::to_string(host.port());
    const std::string self = "It cannot access \"127.0.0.1\":" + own + ".";
    const std::string invalid = "It is an invalid header for TARNOVEX";
    auto for_uri = [](const std::string& uri) {
        return [uri] { return "GET " + uri + " HTTP/1.1\r\nHost: h\r\n\r\n"; };
    };
    auto through_proxy = [this](const std::string& proxy) {
        return [this, proxy] {
            set_setting("PROXY_SERVER", proxy.c_str());
            return get("/");
        };
    };
    const std::vector<Case> cases = {
        {"port 0", for_uri("http://127.0.0.1:0/"), "The port(0) cannot be used.", true},
        {"port 70000", for_uri("http://127.0.0.1:70000/"), "The port(70000) cannot be used.", true},
        {"a port too long for its buffer", for_uri("http://127.0.0.1:123456789012/"),
         "The port(123456789012) cannot be used.", true},
        {"a port that is no number", for_uri("http://127.0.0.1:abc/"),
         "The port(abc) cannot be used.", true},
        {"a host too long for its buffer", for_uri("http://" + std::string(5100, 'h') + "/"),
         "The port(80) cannot be used.", true},
        {"a host of 600 characters", for_uri("http://" + std::string(600, 'h') + ":81/"), "",
         false},
        {"the proxy itself by its address", for_uri("http://127.0.0.1:" + own + "/"), self, true},
        {"the proxy itself by name", for_uri("http://localhost:" + own + "/page"), self, true},
        {"the proxy itself as upstream proxy", through_proxy("127.0.0.1:" + own), self, true},
        {"an upstream proxy without a port", through_proxy("proxyhost"), "", false},
        {"an upstream proxy on port 0", through_proxy("127.0.0.1:0"), "The port(0) cannot be used.",
         true},
        {"a method that is refused", [] { return std::string("OPTIONS * HTTP/1.1\r\n\r\n"); },
         invalid, true},
        {"a target of another scheme", for_uri("https://127.0.0.1/"), invalid, true},
        {"a target in path form", for_uri("/index.html"), invalid, true},
        {"a user and password in the URI", for_uri("http://user:pw@127.0.0.1:81/"), invalid, true},
        {"a zero byte among the fields",
         [] { return std::string("GET http://127.0.0.1:81/ HTTP/1.1\r\nX: a\0b\r\n\r\n", 45); },
         invalid, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_setting("PROXY_SERVER", "0");
        set_setting("TARN_PORT", own.c_str());
        window.clear();
        RawClient client(host.port());
        ASSERT_TRUE(client.send(c.request()));
        EXPECT_EQ(client.read_until_close(), c.page ? error_page(c.message) : "");
        wait_handlers_ended();
        EXPECT_TRUE(window.saw("control 1008 = " + c.message)) << c.message;
        EXPECT_EQ(window.control_text(1008), c.message);
    }
    EXPECT_EQ(origin.connections(), 0);
    // Every one of them had a header block: each has its access record, marked.
    const std::string pane = access_pane();
    std::size_t records = 0;
    for (std::size_t at = pane.find("E127.0.0.1 - "); at != std::string::npos;
         at = pane.find("E127.0.0.1 - ", at + 1)) {
        ++records;
    }
    EXPECT_EQ(records, cases.size()) << pane;
}

// A message is cut to 357 characters, the longest its buffer holds. The long host is
// 127.0.0.1 written with 491 leading zeros (octal 0177), which the resolver reads as a number
// and never looks up.
TEST_F(ErrorEndTest, AMessageLongerThanItsBufferIsCutTo357Characters) {
    const std::string long_host = std::string(491, '0') + "177.0.0.1";
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(long_host.c_str(), "80", &hints, &found) != 0) {
        GTEST_SKIP() << "this resolver does not read the long numeric form of 127.0.0.1";
    }
    freeaddrinfo(found);
    const std::string port = std::to_string(refused_loopback_port());
    const std::string whole = "It cannot connect to " + long_host + ":" + port + ".";
    ASSERT_GT(whole.size(), 357u);
    RawClient client(host.port());
    ASSERT_TRUE(
        client.send("GET http://" + long_host + ":" + port + "/ HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(client.read_until_close(), error_page(whole.substr(0, 357)));
    wait_handlers_ended();
    EXPECT_EQ(window.control_text(1008), whole.substr(0, 357));
}

// A refused request whose bytes are not all read yet: the page must reach the client whole and
// then the orderly end. A close with those bytes unread would send a reset, and a reset lets
// the client's system drop the page before the client has read it.
TEST_F(ErrorEndTest, APageGoesOutWholeAndTheConnectionEndsInOrderWithBytesStillUnread) {
    struct Case {
        const char* name;
        std::string request;
    };
    const std::string refused_port =
        "POST http://127.0.0.1:0/ HTTP/1.1\r\nHost: h\r\n"
        "Content-Length: 20000\r\n\r\n" +
        std::string(20000, 'b');
    const Case cases[] = {
        {"a head over the limit without a blank line",
         "GET http://127.0.0.1:81/ HTTP/1.1\r\nX: " + std::string(12 * 1024, 'x')},
        {"a body behind a refused head", refused_port},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.clear();
        RawClient client(host.port());
        ASSERT_TRUE(client.send(c.request));
        const std::string received = client.read_until_close();
        wait_handlers_ended();
        const std::string message = window.control_text(1008);
        ASSERT_FALSE(message.empty());
        EXPECT_EQ(received, error_page(message));
        EXPECT_EQ(client.end_error(), 0) << std::strerror(client.end_error());
    }
    EXPECT_EQ(origin.connections(), 0);
}

// What the origin's connection carried behind the request head; empty when there was none.
std::string body_carried(const ScriptedOrigin& origin, std::size_t connection) {
    const std::vector<std::string> streams = origin.streams();
    if (connection >= streams.size()) {
        return "";
    }
    const std::size_t end = streams[connection].find("\r\n\r\n");
    return end == std::string::npos ? "" : streams[connection].substr(end + 4);
}

// A chunked request body that breaks, its last line arriving a byte at a time: an open line
// is held until it ends, and a line found broken goes nowhere; what went before it went.
TEST_F(ErrorEndTest, AChunkLineGoesUpstreamOnlyOnceItHasEndedValid) {
    struct Case {
        const char* name;
        std::string judged;     // sent whole with the head; all of it valid
        std::string open_line;  // then byte by byte; held while the line is open
        std::string breaking;   // then byte by byte; breaks the body
    };
    const Case cases[] = {
        {"a size that is no number", "3\r\nabc\r\n", "1zz", "\r\n"},
        {"an extension without a name", "3\r\nabc\r\n", "1;=v", "\r\n"},
        {"a size line over its limit", "3\r\nabc\r\n", std::string(100, '0'), "1"},
        {"a line end missing behind the data", "3\r\nabc", "", "X"},
        {"a trailer line that is no field", "3\r\nabc\r\n0\r\n", "no colon", "\r\n"},
    };
    const std::string head = "POST " + url("/up") +
                             " HTTP/1.1\r\nHost: 127.0.0.1:" + origin.port_text() +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::size_t connection = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(host.port());
        client.send_without_delay();
        ASSERT_TRUE(client.send(head + c.judged));
        for (char byte : c.open_line) {
            ASSERT_TRUE(client.send(std::string(1, byte)));
            std::this_thread::sleep_for(2ms);
        }
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (body_carried(origin, connection).size() < c.judged.size() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        // Time for a byte of the open line to follow, were it passed on as it came.
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(body_carried(origin, connection), c.judged) << "while the line was open";
        for (char byte : c.breaking) {
            client.send(std::string(1, byte));
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(client.read_until_close(), error_page("It is an invalid header for TARNOVEX"));
        wait_handlers_ended();
        EXPECT_TRUE(origin.wait_all_closed());
        EXPECT_EQ(body_carried(origin, connection), c.judged) << "after the line broke";
        ++connection;
    }
}

std::string file_text(const char* name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// A password in a URI goes nowhere: not to the server, not into the page, the window or the
// logs.
TEST_F(ErrorEndTest, CredentialsInTheUriAreRefusedAndNeverWritten) {
    set_setting("ACCESS_LOG", "2");
    const std::string uris[] = {
        "http://alice:s3cr3t@127.0.0.1:" + origin.port_text() + "/",
        "http://alice:s3cr3t@127.0.0.1:" + origin.port_text(),
        "http://s3cr3t@127.0.0.1:" + origin.port_text() + "/a@b",
    };
    for (const std::string& uri : uris) {
        SCOPED_TRACE(uri);
        RawClient client(host.port());
        ASSERT_TRUE(client.send("GET " + uri + " HTTP/1.1\r\nHost: h\r\n\r\n"));
        EXPECT_EQ(client.read_until_close(), error_page("It is an invalid header for TARNOVEX"));
        wait_handlers_ended();
    }
    EXPECT_EQ(origin.connections(), 0);
    const std::string pane = access_pane();
    EXPECT_NE(pane.find("\"GET http://****@127.0.0.1:"), std::string::npos) << pane;
    for (const std::string& event : window.events()) {
        EXPECT_EQ(event.find("s3cr3t"), std::string::npos) << event;
    }
    flush_access_log();
    EXPECT_EQ(file_text("access_log").find("s3cr3t"), std::string::npos);
    EXPECT_NE(file_text("access_log").find("****@"), std::string::npos);
}

TEST_F(ErrorEndTest, AClientThatSendsNoHeaderTimesOutWithoutAnAccessRecord) {
    timing().header_wait_ms = 300;
    RawClient client(host.port());
    EXPECT_EQ(client.read_until_close(), error_page("Timeout\n"));
    wait_handlers_ended();
    EXPECT_EQ(window.control_text(1008), "Timeout\n");
    EXPECT_EQ(access_pane(), "");
}

TEST_F(ErrorEndTest, AStatusLineThatCannotReachTheClientEndsWithoutAPage) {
    origin.add_reply(slow_reply({{200, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}},
                                OriginReply::After::keep));
    {
        RawClient client(host.port());
        ASSERT_TRUE(client.send(get("/")));
        ASSERT_TRUE(origin.wait_for_requests(1));
        client.reset();
    }
    wait_handlers_ended();
    EXPECT_EQ(window.control_text(1008), "no1");
    EXPECT_EQ(access_pane().rfind("E127.0.0.1 - 127.0.0.1[127.0.0.1]:", 0), 0u) << access_pane();
}

// No request waits for an answer, so the client gets no page: one would be read as the
// answer to whatever request it sends next.
TEST_F(ErrorEndTest, AKeptConnectionThatStaysSilentEndsWithTheKeepAliveTimeoutAndNoPage) {
    timing().keep_alive_wait_ms = 300;
    origin.add_reply(
        reply("HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok"));
    RawClient client(host.port());
    ASSERT_TRUE(client.send(get("/")));
    EXPECT_EQ(client.read_response(),
              "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(client.read_until_close(), "");
    EXPECT_TRUE(client.closed_by_peer(0ms));
    wait_handlers_ended();
    EXPECT_EQ(window.control_text(1008), "Timeout of Keep-Alive.\n");
    const ConnectionCounters counters = read_connection_counters();
    EXPECT_EQ(counters.active_clients, 0);
    EXPECT_EQ(counters.active_keep_alive, 0);
    EXPECT_EQ(counters.total_requests, 2);
}

}  // namespace
}  // namespace tarnovex::testing
