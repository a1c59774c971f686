// A tunnel through two proxies: curl asks one TARNOVEX for a CONNECT, which goes on to a
// second TARNOVEX as its upstream proxy, which connects to nginx serving TLS. curl verifies
// the origin against the test CA alone, so a page that arrives crossed both tunnels intact.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/texts.h"
#include "engine/error_page.h"
#include "support/e2e_checks.h"
#include "support/temp_dir.h"

namespace tarnovex::testing {
namespace {

constexpr int curl_limit_ms = 60000;

const std::string page = "<html><body><p>two tunnels</p></body></html>\n";
const std::string large = pattern_bytes(10 * 1024 * 1024 + 3, 11);

class TunnelChain : public ::testing::Test {
  protected:
    void SetUp() override {
        TARNOVEX_REQUIRE_PROGRAM(curl_, "curl");
        TARNOVEX_REQUIRE_ORIGIN(origin_);
        origin_.put_file("page.html", page);
        origin_.put_file("large.bin", large);
    }

    // curl through `proxy` to the origin's path; the body in body.out of the current folder.
    ProgramResult curl(const HeadlessProxy& proxy, const std::string& path) {
        std::filesystem::remove("body.out");
        return run_program({curl_, "-s", "-S", "--max-time", "30", "--noproxy", "", "--cacert",
                            origin_.ca_file().string(), "--proxy", proxy.url(), "-o", "body.out",
                            "-w", "%{http_code} %{http_connect}\n", origin_.url(path)},
                           curl_limit_ms);
    }

    ProxySettings tunnelling() const {
        ProxySettings settings;
        settings.https_mode = "tunnel";
        settings.https_ports = {origin_.port()};
        return settings;
    }

    TempDir folder_;
    std::string curl_;
    NginxOrigin origin_{Scheme::https};
};

TEST_F(TunnelChain, CarriesVerifiedTlsThroughASecondTarnovex) {
    HeadlessProxy upstream(tunnelling());
    TARNOVEX_REQUIRE_PROXY(upstream);
    ProxySettings front_settings = tunnelling();
    front_settings.proxy_server = "127.0.0.1:" + std::to_string(upstream.port());
    HeadlessProxy front(front_settings);
    TARNOVEX_REQUIRE_PROXY(front);
    struct Case {
        const char* path;
        const std::string* body;
    };
    for (const Case& c : {Case{"/page.html", &page}, Case{"/large.bin", &large}}) {
        SCOPED_TRACE(c.path);
        const ProgramResult run = curl(front, c.path);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, "200 200\n");
        const std::string body = read_file("body.out");
        EXPECT_EQ(body.size(), c.body->size());
        EXPECT_TRUE(body == *c.body) << "the body differs";
    }
    // Each proxy keeps one record per tunnel.
    EXPECT_TRUE(front.wait_for_output("HTTP/1.1 200 Connection established", 5000));
    EXPECT_TRUE(upstream.wait_for_output("HTTP/1.1 200 Connection established", 5000));
}

// An upstream in Refuse mode answers the CONNECT with its page; the front tells the client
// the upstream's status in a page of its own, never the upstream's body.
TEST_F(TunnelChain, AnUpstreamThatRefusesEndsWithAPageNamingItsStatus) {
    HeadlessProxy upstream;
    TARNOVEX_REQUIRE_PROXY(upstream);
    ProxySettings front_settings = tunnelling();
    front_settings.proxy_server = "127.0.0.1:" + std::to_string(upstream.port());
    HeadlessProxy front(front_settings);
    TARNOVEX_REQUIRE_PROXY(front);
    const std::string authority = "127.0.0.1:" + std::to_string(origin_.port());
    const std::string answer = exchange_raw(
        front.port(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    char message[message_capacity];
    std::snprintf(message, sizeof message, text(1672), "500");
    char expected[error_page_capacity];
    const int length = compose_error_page(message, expected);
    EXPECT_EQ(answer, std::string(expected, static_cast<std::size_t>(length)));
    EXPECT_EQ(answer.find(text(1658)), std::string::npos);
    const ProgramResult run = curl(front, "/page.html");
    EXPECT_EQ(run.exit_code, 56) << run.err;
    EXPECT_EQ(run.out, "000 500\n");
}

}  // namespace
}  // namespace tarnovex::testing
