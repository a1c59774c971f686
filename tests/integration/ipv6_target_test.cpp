// Targets named by an IPv6 literal, end to end on loopback: the origin on ::1 is reached and
// sees the bracketed Host line, the proxy's own port is refused by every spelling of
// loopback, and a malformed literal never reaches a resolver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/handler_fixture.h"

namespace tarnovex::testing {
namespace {

const std::string plain_ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class Ipv6TargetTest : public HandlerTest {
  protected:
    ScriptedOrigin origin6{OriginFamily::ipv6};
};

TEST_F(Ipv6TargetTest, AnIpv6LiteralReachesTheOriginOnThatAddressWithItsBracketsInHost) {
    if (origin6.port() == 0) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    const std::string authority = "[::1]:" + origin6.port_text();
    // The Host line names the URI's authority, brackets and all, whatever the client wrote.
    const std::vector<std::string> client_hosts = {authority, "elsewhere.test"};
    for (std::size_t i = 0; i < client_hosts.size(); ++i) {
        SCOPED_TRACE(client_hosts[i]);
        origin6.add_reply(reply(plain_ok));
        RawClient client(host.port());
        ASSERT_TRUE(client.send("GET http://" + authority + "/x?y=1 HTTP/1.1\r\nHost: " +
                                client_hosts[i] + "\r\nAccept: */*\r\n\r\n"));
        EXPECT_EQ(client.read_response(), plain_ok);
        ASSERT_TRUE(origin6.wait_for_requests(i + 1));
        const std::string sent = origin6.requests().back().bytes;
        EXPECT_EQ(sent.rfind("GET /x?y=1 HTTP/1.1\r\n", 0), 0u) << sent;
        EXPECT_NE(sent.find("\r\nHost: " + authority + "\r\n"), std::string::npos) << sent;
        EXPECT_EQ(sent.find("Host:"), sent.rfind("Host:")) << sent;
        client.close();
        wait_handlers_ended();
    }
    EXPECT_EQ(origin6.requests().size(), 2u);
    EXPECT_EQ(origin.connections(), 0);
    EXPECT_NE(access_pane().find("[::1]:" + origin6.port_text() + " - ["), std::string::npos)
        << access_pane();
}

TEST_F(Ipv6TargetTest, TheProxysOwnPortIsRefusedByEveryLoopbackLiteral) {
    const std::string own = std::to_string(host.port());
    const std::string self = "It cannot access \"127.0.0.1\":" + own + ".";
    // The mapped form really loops: the host listens on 127.0.0.1.
    const std::vector<std::string> authorities = {"[::1]:" + own, "[::ffff:127.0.0.1]:" + own,
                                                  "[::]:" + own};
    set_setting("TARN_PORT", own.c_str());
    for (const std::string& authority : authorities) {
        SCOPED_TRACE(authority);
        window.clear();
        RawClient client(host.port());
        ASSERT_TRUE(client.send("GET http://" + authority + "/ HTTP/1.1\r\nHost: h\r\n\r\n"));
        EXPECT_EQ(client.read_until_close(), error_page(self));
        wait_handlers_ended();
        EXPECT_EQ(window.control_text(1008), self);
    }
    // Only the test's own client connections reached the host: none came back through it.
    EXPECT_EQ(host.started(), static_cast<int>(authorities.size()));
}

TEST_F(Ipv6TargetTest, AMalformedLiteralIsRefusedBeforeAnyConnection) {
    const std::string port = origin.port_text();
    const std::vector<std::string> authorities = {
        "[::1:" + port,       "[127.0.0.1]:" + port, "[::1]x:" + port,        "[localhost]:" + port,
        "127.0.0.1]:" + port, "[::1][::2]:" + port,  "[fe80::1%25lo]:" + port};
    for (const std::string& authority : authorities) {
        SCOPED_TRACE(authority);
        window.clear();
        RawClient client(host.port());
        ASSERT_TRUE(client.send("GET http://" + authority + "/ HTTP/1.1\r\nHost: h\r\n\r\n"));
        const std::string page = client.read_until_close();
        wait_handlers_ended();
        const std::string message = window.control_text(1008);
        EXPECT_EQ(message.rfind("The port(", 0), 0u) << message;
        EXPECT_EQ(page, error_page(message));
    }
    EXPECT_EQ(origin.connections(), 0);
    EXPECT_EQ(origin6.connections(), 0);
}

}  // namespace
}  // namespace tarnovex::testing
