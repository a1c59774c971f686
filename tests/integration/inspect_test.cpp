// Inspect mode through the whole engine on loopback: a TLS client that trusts the program's
// certificate authority, a TLS origin whose certificate comes from a test authority given as
// the extra CA file, and the scripted origin behind it that records every request byte.
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_text.h"
#include "common/controls.h"
#include "common/texts.h"
#include "common/timing.h"
#include "engine/error_page.h"
#include "engine/listener.h"
#include "logging/logs.h"
#include "net/byte_counters.h"
#include "settings/settings.h"
#include "support/byte_server.h"
#include "support/engine_fixture.h"
#include "support/live_settings.h"
#include "support/tls_peers.h"
#include "tls/authority.h"

namespace tarnovex::testing {
namespace {

using namespace std::chrono_literals;

std::string error_page(const std::string& message) {
    char page[error_page_capacity];
    const int length = compose_error_page(message.c_str(), page);
    return std::string(page, static_cast<std::size_t>(length));
}

std::string formatted(int number, const std::string& first, const std::string& second = "") {
    char message[1024];
    std::snprintf(message, sizeof message, text(number), first.c_str(), second.c_str());
    return message;
}

// The header block of a response or request: up to its blank line.
std::string head_of(const std::string& message) {
    return message.substr(0, message.find("\r\n\r\n") + 4);
}

// A scripted upstream proxy: reads one CONNECT head, records it, connects to the port it
// names on 127.0.0.1, answers 200 and relays both ways until either side ends.
class ConnectProxy {
  public:
    int port() const { return server_.port(); }
    std::vector<std::string> heads() const {
        std::lock_guard<std::mutex> hold(lock_);
        return heads_;
    }

  private:
    void serve(int s) {
        std::string head;
        char byte;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(s, &byte, 1, 0) == 1) {
            head += byte;
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            heads_.push_back(head);
        }
        const std::size_t colon = head.find(':');
        const std::size_t blank = head.find(' ', colon);
        if (colon == std::string::npos || blank == std::string::npos) {
            return;
        }
        const int target_port = std::stoi(head.substr(colon + 1, blank - colon - 1));
        const int target = connect_loopback(target_port);
        if (target < 0) {
            return;
        }
        static const char ok[] = "HTTP/1.1 200 OK\r\n\r\n";
        ::send(s, ok, sizeof ok - 1, MSG_NOSIGNAL);
        char block[16384];
        for (;;) {
            pollfd watch[2] = {{s, POLLIN, 0}, {target, POLLIN, 0}};
            if (::poll(watch, 2, 50) <= 0) {
                continue;
            }
            const int from = (watch[0].revents != 0) ? s : target;
            const int to = from == s ? target : s;
            const ssize_t got = ::recv(from, block, sizeof block, 0);
            if (got <= 0 || ::send(to, block, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) {
                break;
            }
        }
        ::close(target);
    }

    mutable std::mutex lock_;
    std::vector<std::string> heads_;
    // Last, so that its connections end and its threads are joined before the heads go.
    ByteServer server_{[this](int s) { serve(s); }, false, 16};
};

class InspectTest : public EngineFixture {
  protected:
    InspectTest()
        : EngineFixture(1500),
          origin_authority(make_test_authority("Test Origin CA")),
          origin_leaf(make_test_leaf(origin_authority, {"IP:127.0.0.1"})),
          front(origin_leaf, origin.port()) {
        origin_authority.write_certificate(directory.path() / "origin_ca.pem");
        EXPECT_EQ(make_authority(directory.path().string()).state, AuthorityState::ready);
        inspect({front.port()}, {});
        std::lock_guard<std::recursive_mutex> hold(settings_lock());
        copy_text(settings().HTTPS_EXTRA_CA, (directory.path() / "origin_ca.pem").string());
    }

    static void inspect(std::initializer_list<int> ports, std::initializer_list<const char*> pass) {
        std::lock_guard<std::recursive_mutex> hold(settings_lock());
        Settings& s = settings();
        copy_text(s.HTTPS_MODE, "inspect");
        clear_entries(s.HTTPS_PORT_LIST);
        for (int port : ports) {
            auto entry = new_entry<HttpsPort>();
            copy_text(entry->port, std::to_string(port));
            append_entry(s.HTTPS_PORT_LIST, std::move(entry));
        }
        clear_entries(s.HTTPS_PASS_LIST);
        for (const char* pattern : pass) {
            auto entry = new_entry<PassHost>();
            copy_text(entry->pattern, pattern);
            append_entry(s.HTTPS_PASS_LIST, std::move(entry));
        }
    }

    std::filesystem::path our_authority() const {
        return directory.path() / ca_certificate_file_name;
    }
    std::filesystem::path their_authority() const { return directory.path() / "origin_ca.pem"; }

    // A client inside an inspected tunnel to `port`, its TLS session up.
    std::unique_ptr<TlsTunnelClient> inside(int port, const std::string& server_name = "") {
        auto client = std::make_unique<TlsTunnelClient>(listening_port(),
                                                        "127.0.0.1:" + std::to_string(port));
        EXPECT_TRUE(client->established()) << client->connect_answer();
        EXPECT_TRUE(client->open_tls(our_authority(), "127.0.0.1", server_name))
            << client->handshake_error();
        return client;
    }

    std::string authority_text(int port) const { return "127.0.0.1:" + std::to_string(port); }

    std::string access_log() {
        flush_access_log();
        return window.pane_text(control::access_log_pane);
    }
    bool access_log_has(const std::string& fragment) {
        return eventually([&] { return access_log().find(fragment) != std::string::npos; });
    }
    // The client and server fields of the record of `request` ("GET https://.../a "): what
    // stands before its time.
    std::string record_parties(const std::string& request) {
        if (!access_log_has(request)) {
            return "no record of " + request + " in:\n" + access_log();
        }
        const std::string log = access_log();
        const std::size_t at = log.find(request);
        const std::size_t line_start = log.rfind('\n', at) + 1;
        return log.substr(line_start, log.find(" - [", line_start) - line_start);
    }

    TestCredential origin_authority;
    TestCredential origin_leaf;
    TlsFront front;
};

TEST_F(InspectTest, TheFiltersWorkInsideTheSessionAndTheLogsShowTheHttpsUrl) {
    set_setting("USER_AGENT", "Replaced/1");
    set_setting("COOKIE", "1");
    set_setting("SET_COOKIE", "1");
    add_rule(settings().RECV_HEADER_LIST, "TRUE", "delete", "X-Tracking", "");
    set_dele_groups({6});
    const std::string page = "<p><script>x()</script></p>";
    origin.add_reply(
        reply("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nSet-Cookie: id=1\r\n"
              "X-Tracking: yes\r\nTransfer-Encoding: chunked\r\n\r\n" +
              std::string("10\r\n") + page.substr(0, 16) + "\r\n" + "b\r\n" + page.substr(16) +
              "\r\n0\r\n\r\n"));
    start();
    auto client = inside(front.port());
    EXPECT_EQ(client->peer_issuer().find("TARNOVEX") != std::string::npos, true)
        << client->peer_issuer();
    EXPECT_EQ(client->negotiated_alpn(), "http/1.1");
    ASSERT_TRUE(client->send("GET /page?q=1 HTTP/1.1\r\nHost: " + authority_text(front.port()) +
                             "\r\nUser-Agent: curl/8\r\nCookie: a=b\r\nAccept-Encoding: gzip\r\n"
                             "Connection: keep-alive\r\n\r\n"));
    const std::string response = client->read_response();

    ASSERT_TRUE(origin.wait_for_requests(1));
    const std::string request = origin.requests()[0].bytes;
    EXPECT_EQ(request.rfind("GET /page?q=1 HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nHost: " + authority_text(front.port()) + "\r\n"), std::string::npos)
        << request;
    EXPECT_NE(request.find("\r\nUser-Agent: Replaced/1\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("curl/8"), std::string::npos) << request;
    EXPECT_EQ(request.find("Cookie"), std::string::npos) << request;
    EXPECT_EQ(request.find("Accept-Encoding"), std::string::npos) << request;

    const std::string head = head_of(response);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
    EXPECT_EQ(head.find("Set-Cookie"), std::string::npos) << head;
    EXPECT_EQ(head.find("X-Tracking"), std::string::npos) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    // Re-framed as chunks that a client reads to the neutralised page and the last chunk.
    std::string body;
    std::size_t at = head.size();
    for (;;) {
        const std::size_t line_end = response.find("\r\n", at);
        ASSERT_NE(line_end, std::string::npos) << response;
        const std::size_t size = std::stoul(response.substr(at, line_end - at), nullptr, 16);
        if (size == 0) {
            EXPECT_EQ(response.substr(line_end), "\r\n\r\n") << response;
            break;
        }
        body += response.substr(line_end + 2, size);
        at = line_end + 2 + size + 2;
    }
    EXPECT_EQ(body, "<p><!--<script>-->x()<!--</script>--></p>");

    // No SNI for an address; ALPN http/1.1 offered to the origin.
    ASSERT_EQ(front.alpn().size(), 1u);
    EXPECT_EQ(front.alpn()[0], "http/1.1");
    EXPECT_EQ(front.server_names()[0], "");
    EXPECT_TRUE(access_log_has("\"GET https://" + authority_text(front.port()) +
                               "/page?q=1 HTTP/1.1\" \"HTTP/1.1 200 OK\""))
        << access_log();
    EXPECT_TRUE(access_log_has("\"CONNECT " + authority_text(front.port()) +
                               " HTTP/1.1\" \"HTTP/1.1 200 Connection established\""))
        << access_log();
}

TEST_F(InspectTest, KeepsBothSessionsForGetPostAndHead) {
    const std::string kept = "Connection: keep-alive\r\n";
    origin.add_reply(reply("HTTP/1.1 200 OK\r\n" + kept + "Content-Length: 5\r\n\r\nfirst"));
    origin.add_reply(reply("HTTP/1.1 201 Created\r\n" + kept + "Content-Length: 4\r\n\r\ntook"));
    origin.add_reply(reply("HTTP/1.1 200 OK\r\n" + kept + "Content-Length: 1234\r\n\r\n"));
    origin.add_reply(reply("HTTP/1.1 200 OK\r\n" + kept + "Content-Length: 4\r\n\r\nlast"));
    start();
    auto client = inside(front.port());
    const std::string host = "Host: " + authority_text(front.port()) + "\r\n";
    ASSERT_TRUE(client->send("GET /1 HTTP/1.1\r\n" + host + "\r\n"));
    EXPECT_NE(client->read_response().find("\r\n\r\nfirst"), std::string::npos);
    const std::string form(70000, 'f');
    ASSERT_TRUE(client->send("POST /form HTTP/1.1\r\n" + host +
                             "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form));
    EXPECT_NE(client->read_response().find("201 Created"), std::string::npos);
    ASSERT_TRUE(client->send("HEAD /h HTTP/1.1\r\n" + host + "\r\n"));
    EXPECT_EQ(client->read_response(true),
              "HTTP/1.1 200 OK\r\n" + kept + "Content-Length: 1234\r\n\r\n");
    // An absolute URL naming the tunnel's own host goes out in origin form.
    ASSERT_TRUE(client->send("GET https://" + authority_text(front.port()) + "/4 HTTP/1.1\r\n" +
                             host + "\r\n"));
    EXPECT_NE(client->read_response().find("\r\n\r\nlast"), std::string::npos);

    ASSERT_TRUE(origin.wait_for_requests(4));
    const auto requests = origin.requests();
    EXPECT_EQ(requests[1].bytes,
              "POST /form HTTP/1.1\r\n" + host + "Content-Length: 70000\r\n\r\n" + form);
    EXPECT_EQ(requests[3].bytes.rfind("GET /4 HTTP/1.1\r\n", 0), 0u) << requests[3].bytes;
    for (const auto& r : requests) {
        EXPECT_EQ(r.connection, 0) << r.bytes.substr(0, 40);
    }
    EXPECT_EQ(front.handshakes(), 1);
    EXPECT_EQ(front.accepted(), 1);
    // Each record names the server it went to, as a plain exchange's does: the first request
    // on the session the CONNECT opened and those on the kept one alike.
    const std::string server = "127.0.0.1 - 127.0.0.1[127.0.0.1]:" + std::to_string(front.port());
    const std::string https = "https://" + authority_text(front.port());
    for (const std::string& request : {"GET " + https + "/1 ", "POST " + https + "/form ",
                                       "HEAD " + https + "/h ", "GET " + https + "/4 "}) {
        EXPECT_EQ(record_parties(request), server);
    }
}

TEST_F(InspectTest, AnOriginThatCannotBeVerifiedGetsNoRequestAndTheClientGetsThePageInside) {
    const TestCredential stranger = make_test_authority("Stranger CA");
    struct Case {
        const char* name;
        TestCredential leaf;
        int verify_error;
    };
    Case cases[] = {
        {"expired", make_test_leaf(origin_authority, {"IP:127.0.0.1", true}),
         X509_V_ERR_CERT_HAS_EXPIRED},
        {"another host", make_test_leaf(origin_authority, {"DNS:other.test"}),
         X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"self-signed", make_test_leaf(origin_authority, {"IP:127.0.0.1", false, true}),
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"unknown CA", make_test_leaf(stranger, {"IP:127.0.0.1"}),
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    start();
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsFront bad(c.leaf, origin.port());
        inspect({bad.port()}, {});
        auto client = inside(bad.port());
        ASSERT_TRUE(
            client->send("GET / HTTP/1.1\r\nHost: " + authority_text(bad.port()) + "\r\n\r\n"));
        const std::string message =
            formatted(1673, "127.0.0.1", X509_verify_cert_error_string(c.verify_error));
        EXPECT_EQ(client->read_until_close(), error_page(message));
        EXPECT_TRUE(window.wait_for(message));
        EXPECT_TRUE(access_log_has("E127.0.0.1 - 127.0.0.1[127.0.0.1]:" +
                                   std::to_string(bad.port()) + " - [")) << access_log();
        EXPECT_EQ(bad.handshakes(), 0);
        EXPECT_EQ(bad.application_bytes(), 0);
    }
    EXPECT_EQ(origin.connections(), 0);
}

TEST_F(InspectTest, AHostOnThePassListIsTunnelledWithTheOriginsOwnCertificate) {
    origin.add_reply(reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nSet-Cookie: kept=1\r\n\r\nok"));
    set_setting("SET_COOKIE", "1");
    inspect({front.port()}, {"*.example.test", "127.0.0.1"});
    start();
    TlsTunnelClient client(listening_port(), authority_text(front.port()));
    ASSERT_TRUE(client.established()) << client.connect_answer();
    ASSERT_TRUE(client.open_tls(their_authority(), "127.0.0.1", "")) << client.handshake_error();
    EXPECT_EQ(client.peer_issuer(), "Test Origin CA");
    ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Untouched: the cookie the filters would remove arrives.
    EXPECT_NE(client.read_response().find("Set-Cookie: kept=1"), std::string::npos);
    ASSERT_TRUE(origin.wait_for_requests(1));
    EXPECT_EQ(origin.requests()[0].bytes, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
}

TEST_F(InspectTest, AClientThatFailsItsHandshakeEndsTheTunnelWithARecordThatSaysWhy) {
    struct Case {
        const char* name;
        std::function<void(TlsTunnelClient&)> act;
        std::string message;
    };
    const std::string hello = client_hello_bytes("127.0.0.1");
    const Case cases[] = {
        {"plain http", [](TlsTunnelClient& c) { c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"); },
         formatted(1675, "127.0.0.1")},
        {"garbage", [](TlsTunnelClient& c) { c.send(std::string("\0\xff garbage\r\n\r\n", 15)); },
         formatted(1675, "127.0.0.1")},
        {"half a hello", [&](TlsTunnelClient& c) { c.send(hello.substr(0, hello.size() / 2)); },
         formatted(1677, "127.0.0.1")},
        {"refuses our certificate",
         [&](TlsTunnelClient& c) { EXPECT_FALSE(c.open_tls(their_authority(), "127.0.0.1", "")); },
         "The browser does not trust the TARNOVEX certificate authority"},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto began = std::chrono::steady_clock::now();
        TlsTunnelClient client(listening_port(), authority_text(front.port()));
        ASSERT_TRUE(client.established());
        c.act(client);
        EXPECT_TRUE(client.ended(10s));
        EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
        EXPECT_TRUE(window.wait_for(c.message));
    }
    EXPECT_TRUE(access_log_has("E127.0.0.1")) << access_log();
    EXPECT_EQ(front.handshakes(), 0);
}

TEST_F(InspectTest, ARequestForAnotherTargetInsideIsRefusedAndNothingReachesTheOrigin) {
    struct Case {
        const char* name;
        std::string request;
    };
    start();
    const std::string own = authority_text(front.port());
    const Case cases[] = {
        {"Host names another host", "GET / HTTP/1.1\r\nHost: other.test\r\n\r\n"},
        {"Host names another port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"},
        {"a second Host line", "GET / HTTP/1.1\r\nHost: " + own + "\r\nHost: other.test\r\n\r\n"},
        {"absolute URL of another host",
         "GET https://other.test/ HTTP/1.1\r\nHost: " + own + "\r\n\r\n"},
        {"http URL", "GET http://" + own + "/ HTTP/1.1\r\nHost: " + own + "\r\n\r\n"},
        {"a CONNECT inside", "CONNECT other.test:443 HTTP/1.1\r\nHost: other.test:443\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = inside(front.port());
        ASSERT_TRUE(client->send(c.request));
        EXPECT_EQ(client->read_until_close(), error_page(text(1658)));
    }
    EXPECT_EQ(front.application_bytes(), 0);
    EXPECT_EQ(origin.requests().size(), 0u);
}

TEST_F(InspectTest, AServerNameThatIsNotTheConnectHostEndsTheTunnel) {
    start();
    auto client = std::make_unique<TlsTunnelClient>(listening_port(), authority_text(front.port()));
    ASSERT_TRUE(client->established());
    // The leaf is for 127.0.0.1, which the client checks; the name it asks for is another.
    client->open_tls(our_authority(), "127.0.0.1", "other.test");
    EXPECT_TRUE(client->ended(5s));
    EXPECT_TRUE(window.wait_for(formatted(1678, "other.test", "127.0.0.1")));
    EXPECT_EQ(front.handshakes(), 0);
}

TEST_F(InspectTest, ANamedHostIsAskedForByNameOnBothSessions) {
    const TestCredential named = make_test_leaf(origin_authority, {"DNS:localhost"});
    TlsFront front_by_name(named, origin.port());
    inspect({front_by_name.port()}, {});
    origin.add_reply(reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    start();
    const std::string authority = "localhost:" + front_by_name.port_text();
    TlsTunnelClient client(listening_port(), authority);
    ASSERT_TRUE(client.established()) << client.connect_answer();
    // The name the client asks for is the CONNECT host in another letter case.
    ASSERT_TRUE(client.open_tls(our_authority(), "localhost", "LocalHost"))
        << client.handshake_error();
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
    EXPECT_NE(client.read_response().find("\r\n\r\nok"), std::string::npos);
    ASSERT_EQ(front_by_name.server_names().size(), 1u);
    EXPECT_EQ(front_by_name.server_names()[0], "localhost");
    EXPECT_TRUE(access_log_has("\"GET https://" + authority + "/ HTTP/1.1\"")) << access_log();
}

TEST_F(InspectTest, AnIpv6HostIsInspectedWithItsAddressInBrackets) {
    const TestCredential v6_leaf = make_test_leaf(origin_authority, {"IP:::1"});
    TlsFront front_v6(v6_leaf, origin.port(), true, true);
    if (front_v6.port() == 0) {
        GTEST_SKIP() << "no ::1 on this machine";
    }
    inspect({front_v6.port()}, {});
    origin.add_reply(reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6"));
    start();
    const std::string authority = "[::1]:" + front_v6.port_text();
    TlsTunnelClient client(listening_port(), authority);
    ASSERT_TRUE(client.established()) << client.connect_answer();
    ASSERT_TRUE(client.open_tls(our_authority(), "::1", "")) << client.handshake_error();
    ASSERT_TRUE(client.send("GET /six HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
    EXPECT_NE(client.read_response().find("\r\n\r\nv6"), std::string::npos);
    ASSERT_TRUE(origin.wait_for_requests(1));
    EXPECT_NE(origin.requests()[0].bytes.find("\r\nHost: " + authority + "\r\n"), std::string::npos)
        << origin.requests()[0].bytes;
    EXPECT_TRUE(access_log_has("\"GET https://" + authority + "/six HTTP/1.1\"")) << access_log();
}

TEST_F(InspectTest, WithoutAnAuthorityAnInspectedConnectGetsThePlainPageBeforeAnyAnswer) {
    std::filesystem::create_directory(directory.path() / "empty");
    EXPECT_EQ(load_authority((directory.path() / "empty").string()).state, AuthorityState::missing);
    ASSERT_FALSE(authority_ready());
    start();
    RawClient client(listening_port());
    ASSERT_TRUE(client.send("CONNECT " + authority_text(front.port()) +
                            " HTTP/1.1\r\nHost: " + authority_text(front.port()) + "\r\n\r\n"));
    const std::string message = formatted(1679, "127.0.0.1");
    EXPECT_EQ(client.read_until_close(), error_page(message));
    EXPECT_TRUE(window.wait_for(message));
    EXPECT_EQ(front.accepted(), 0);
}

TEST_F(InspectTest, AHelloSentBehindTheConnectHeadIsRefusedNotLost) {
    start();
    RawClient client(listening_port());
    ASSERT_TRUE(client.send("CONNECT " + authority_text(front.port()) +
                            " HTTP/1.1\r\nHost: " + authority_text(front.port()) + "\r\n\r\n" +
                            client_hello_bytes("127.0.0.1")));
    EXPECT_EQ(client.read_until_close(), error_page(text(1658)));
    EXPECT_EQ(front.accepted(), 0);
}

TEST_F(InspectTest, AClearEndsAnInspectedBodyAndAHandshakeAndTheBytesAreCounted) {
    timing().clear_ms = 300;
    std::vector<OriginPiece> pieces{
        {0, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(65536, 'a')}};
    for (int i = 0; i < 100; ++i) {
        pieces.push_back({100, std::string(65536, 'b')});
    }
    origin.add_reply(slow_reply(pieces, OriginReply::After::close));
    start();
    {
        SCOPED_TRACE("a body");
        const long in_before = bytes_in_total();
        auto client = inside(front.port());
        ASSERT_TRUE(client->send("GET /long HTTP/1.1\r\nHost: " + authority_text(front.port()) +
                                 "\r\n\r\n"));
        const std::string part = client->read_response(false, 500ms);
        ASSERT_GT(part.size(), 65536u);
        const auto began = std::chrono::steady_clock::now();
        abort_all_transfers();
        const std::string rest = client->read_until_close(8s);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 8s) << "the session stayed open";
        EXPECT_LT(part.size() + rest.size(), 100u * 65536u);
        EXPECT_GE(bytes_in_total() - in_before, static_cast<long>(part.size() + rest.size()));
    }
    {
        SCOPED_TRACE("a handshake");
        std::this_thread::sleep_for(400ms);  // the Clear before has let go
        timing().header_wait_ms = 60000;
        TlsTunnelClient client(listening_port(), authority_text(front.port()));
        ASSERT_TRUE(client.established());
        const std::string hello = client_hello_bytes("127.0.0.1");
        ASSERT_TRUE(client.send(hello.substr(0, 20)));
        std::this_thread::sleep_for(100ms);
        abort_all_transfers();
        EXPECT_TRUE(client.ended(8s)) << "the handshake waited on";
    }
    EXPECT_TRUE(eventually([] {
        const ConnectionCounters now = read_connection_counters();
        return now.active_clients == 0 && now.active_keep_alive == 0;
    }));
}

TEST_F(InspectTest, AKeptOriginSessionClosedUnderARequestIsOpenedAgainOnlyForAGet) {
    struct Case {
        const char* name;
        std::string second;
        bool sent_again;
    };
    start();
    for (const Case& c : {Case{"GET", "GET /2 HTTP/1.1\r\nHost: ", true},
                          Case{"POST", "POST /2 HTTP/1.1\r\nContent-Length: 4\r\nHost: ", false}}) {
        SCOPED_TRACE(c.name);
        TlsFront fresh(origin_leaf, origin.port());
        inspect({fresh.port()}, {});
        const std::size_t before = origin.requests().size();
        origin.add_reply(
            reply("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\none"));
        origin.add_reply(close_without_reply());
        if (c.sent_again) {
            origin.add_reply(reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain"));
        }
        auto client = inside(fresh.port());
        const std::string host = authority_text(fresh.port()) + "\r\n\r\n";
        ASSERT_TRUE(client->send("GET /1 HTTP/1.1\r\nHost: " + host));
        EXPECT_NE(client->read_response().find("\r\n\r\none"), std::string::npos);
        ASSERT_TRUE(client->send(c.second + host + (c.sent_again ? "" : "body")));
        const std::string answer = client->read_until_close();
        ASSERT_TRUE(origin.wait_for_requests(before + (c.sent_again ? 3 : 2)));
        const auto requests = origin.requests();
        if (c.sent_again) {
            EXPECT_NE(answer.find("\r\n\r\nagain"), std::string::npos) << answer;
            EXPECT_EQ(requests.back().bytes.rfind("GET /2 ", 0), 0u);
            EXPECT_NE(requests.back().connection, requests[before].connection);
            EXPECT_EQ(fresh.handshakes(), 2);
        } else {
            EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(origin.requests().size(), before + 2) << "the POST went twice";
            EXPECT_EQ(fresh.handshakes(), 1);
        }
    }
}

TEST_F(InspectTest, APageThatEndsWithTheSessionIsVouchedForOnlyWhenItCameWhole) {
    struct Case {
        const char* name;
        std::string sent;
        bool whole;
    };
    set_dele_groups({6});
    start();
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 40\r\n\r\n";
    for (const Case& c : {Case{"whole", head + std::string(40, 'p'), true},
                          Case{"cut short", head + std::string(25, 'p'), false}}) {
        SCOPED_TRACE(c.name);
        origin.add_reply(reply_then_close(c.sent));
        auto client = inside(front.port());
        ASSERT_TRUE(
            client->send("GET / HTTP/1.1\r\nHost: " + authority_text(front.port()) + "\r\n\r\n"));
        // The filtered page goes without a length, so only the session's end tells its end.
        const std::string got = client->read_until_close();
        EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
        EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
        EXPECT_EQ(client->closed_cleanly(), c.whole);
    }
}

TEST_F(InspectTest, ABodyThatEndsWithTheOriginsSessionEndsTheClientsTheSameWay) {
    struct Case {
        const char* name;
        bool filtered;
        bool close_notify;
    };
    start();
    for (const Case& c :
         {Case{"plain, close_notify", false, true}, Case{"plain, bare end", false, false},
          Case{"filtered page, close_notify", true, true},
          Case{"filtered page, bare end", true, false}}) {
        SCOPED_TRACE(c.name);
        set_dele_groups(c.filtered ? std::initializer_list<int>{6} : std::initializer_list<int>{});
        TlsFront ending(origin_leaf, origin.port(), c.close_notify);
        inspect({ending.port()}, {});
        origin.add_reply(reply_then_close("HTTP/1.1 200 OK\r\nContent-Type: " +
                                          std::string(c.filtered ? "text/html" : "text/plain") +
                                          "\r\n\r\nall of it"));
        auto client = inside(ending.port());
        ASSERT_TRUE(
            client->send("GET / HTTP/1.1\r\nHost: " + authority_text(ending.port()) + "\r\n\r\n"));
        EXPECT_NE(client->read_until_close().find("\r\n\r\nall of it"), std::string::npos);
        EXPECT_EQ(client->closed_cleanly(), c.close_notify);
    }
}

TEST_F(InspectTest, ThroughAnUpstreamProxyEveryOriginSessionIsOpenedByItsConnect) {
    ConnectProxy proxy;
    set_setting("PROXY_SERVER", ("127.0.0.1:" + std::to_string(proxy.port())).c_str());
    // The first connection closes after its answer: the second request needs a new one.
    origin.add_reply(reply_then_close(
        "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\none"));
    origin.add_reply(reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo"));
    start();
    auto client = inside(front.port());
    const std::string host = "Host: " + authority_text(front.port()) + "\r\n";
    ASSERT_TRUE(client->send("GET /a HTTP/1.1\r\n" + host + "\r\n"));
    EXPECT_NE(client->read_response().find("\r\n\r\none"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return origin.wait_all_closed(100ms); }));
    ASSERT_TRUE(client->send("GET /b HTTP/1.1\r\n" + host + "\r\n"));
    EXPECT_NE(client->read_response().find("\r\n\r\ntwo"), std::string::npos);

    ASSERT_TRUE(origin.wait_for_requests(2));
    EXPECT_EQ(origin.requests()[0].bytes.rfind("GET /a HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(origin.requests()[1].bytes.rfind("GET /b HTTP/1.1\r\n", 0), 0u);
    const auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 2u);
    for (const std::string& head : heads) {
        EXPECT_EQ(head.rfind("CONNECT " + authority_text(front.port()) + " HTTP/1.1\r\n", 0), 0u)
            << head;
    }
    EXPECT_EQ(front.handshakes(), 2);
    // As for plain http through it, the records name the proxy, the server that TARNOVEX
    // connected to, whether the request took the CONNECT's session or a new one.
    const std::string through = "127.0.0.1 - 127.0.0.1[127.0.0.1]:" + std::to_string(proxy.port());
    const std::string https = "https://" + authority_text(front.port());
    EXPECT_EQ(record_parties("GET " + https + "/a "), through);
    EXPECT_EQ(record_parties("GET " + https + "/b "), through);
}

}  // namespace
}  // namespace tarnovex::testing
