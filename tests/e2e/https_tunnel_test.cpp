// https through the proxy, with real programs on both ends: nginx serving TLS with a
// certificate of a CA made for the test, curl and Chromium trusting that CA alone. The proxy
// never sees inside the TLS connection; what these tests show is that the bytes of both
// directions cross it unchanged, so the client's own verification of the origin holds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/texts.h"
#include "engine/error_page.h"
#include "support/e2e_checks.h"
#include "support/temp_dir.h"

namespace tarnovex::testing {
namespace {

constexpr int curl_limit_ms = 60000;

const std::string page = "<html><head><title>t</title></head><body><p>tls page</p></body></html>\n";
// Many TLS records and relay blocks, every byte value in them.
const std::string large = pattern_bytes(10 * 1024 * 1024 + 5, 7);

struct CurlResult {
    int exit_code = -1;
    std::string written;  // what -w printed
    std::string errors;
    std::string headers;  // the -D dump, the proxy's answer to CONNECT included
    std::string body;
};

// One curl run; `options` come before the URL and may name a proxy. The origin is trusted
// through the test CA only.
CurlResult curl_https(const NginxOrigin& origin, const std::vector<std::string>& options,
                      const std::string& path) {
    std::vector<std::string> argv = {find_program("curl"), "-s", "-S", "--max-time", "30",
                                     // an empty list overrides a NO_PROXY of the environment
                                     "--noproxy", "", "--cacert", origin.ca_file().string(), "-D",
                                     "headers.out", "-o", "body.out", "-w",
                                     "%{http_code} %{http_connect} %{num_connects}\n"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(origin.url(path));
    std::filesystem::remove("headers.out");
    std::filesystem::remove("body.out");
    ProgramResult run = run_program(argv, curl_limit_ms);
    return {run.exit_code, run.out, run.err, read_file("headers.out"), read_file("body.out")};
}

std::string error_page_for(int id) {
    char bytes[error_page_capacity];
    const int length = compose_error_page(text(id), bytes);
    return std::string(bytes, static_cast<std::size_t>(length));
}

class TlsOrigin : public ::testing::Test {
  protected:
    void SetUp() override {
        TARNOVEX_REQUIRE_PROGRAM(curl_, "curl");
        TARNOVEX_REQUIRE_ORIGIN(origin_);
        origin_.put_file("page.html", page);
        origin_.put_file("large.bin", large);
    }

    TempDir folder_;
    std::string curl_;
    NginxOrigin origin_{Scheme::https};
};

// The fixture itself: without a proxy, curl verifies the origin against the test CA and
// gets whole answers, and without that CA it refuses the origin. A tunnel test that passes
// thus passes with verification on.
TEST_F(TlsOrigin, ServesVerifiedTlsWithTheTestCa) {
    struct Case {
        const char* path;
        const std::string* body;
    };
    for (const Case& c : {Case{"/page.html", &page}, Case{"/large.bin", &large}}) {
        SCOPED_TRACE(c.path);
        CurlResult result = curl_https(origin_, {}, c.path);
        ASSERT_EQ(result.exit_code, 0) << result.errors;
        EXPECT_EQ(result.written.substr(0, 3), "200");
        EXPECT_EQ(result.body.size(), c.body->size());
        EXPECT_TRUE(result.body == *c.body) << "the body differs";
    }
    ProgramResult untrusted = run_program({curl_, "-s", "-S", "--max-time", "30", "--noproxy", "",
                                           "-o", "/dev/null", origin_.url("/page.html")},
                                          curl_limit_ms);
    // 60: the peer's certificate could not be verified.
    EXPECT_EQ(untrusted.exit_code, 60) << untrusted.err;
}

// In the default mode CONNECT is refused exactly as before there was a tunnel: the error
// page, then the end of the connection, and curl gives up on the https URL.
TEST_F(TlsOrigin, RefuseModeAnswersConnectWithTheErrorPage) {
    HeadlessProxy proxy;
    TARNOVEX_REQUIRE_PROXY(proxy);
    const std::string authority = "127.0.0.1:" + std::to_string(origin_.port());
    EXPECT_EQ(exchange_raw(proxy.port(),
                           "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"),
              error_page_for(1658));

    CurlResult result = curl_https(origin_, {"--proxy", proxy.url()}, "/page.html");
    // 56: the proxy did not open the tunnel.
    EXPECT_EQ(result.exit_code, 56) << result.errors;
    EXPECT_EQ(result.written, "000 500 1\n");
    EXPECT_TRUE(result.body.empty());
}

// The proxy in Tunnel mode, with the origin's port as the one tunnel port.
class TunnelThroughProxy : public TlsOrigin {
  protected:
    void SetUp() override {
        TlsOrigin::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ProxySettings settings;
        settings.https_mode = "tunnel";
        settings.https_ports = {origin_.port()};
        proxy_ = std::make_unique<HeadlessProxy>(settings);
        TARNOVEX_REQUIRE_PROXY(*proxy_);
        authority_ = "127.0.0.1:" + std::to_string(origin_.port());
    }

    // The access log's record of a tunnel, written when it ends.
    std::string tunnel_record() const {
        return "\"CONNECT " + authority_ + " HTTP/1.1\" \"HTTP/1.1 200 Connection established\"";
    }

    std::unique_ptr<HeadlessProxy> proxy_;
    std::string authority_;
};

TEST_F(TunnelThroughProxy, CurlGetsVerifiedAnswersThroughTheTunnel) {
    struct Case {
        const char* path;
        const std::string* body;
    };
    for (const Case& c : {Case{"/page.html", &page}, Case{"/large.bin", &large}}) {
        SCOPED_TRACE(c.path);
        CurlResult result = curl_https(origin_, {"--proxy", proxy_->url()}, c.path);
        ASSERT_EQ(result.exit_code, 0) << result.errors;
        // The origin's answer, after the proxy's 200 to CONNECT.
        EXPECT_EQ(result.written, "200 200 1\n");
        EXPECT_EQ(result.body.size(), c.body->size());
        EXPECT_TRUE(result.body == *c.body) << "the body differs";
    }
    EXPECT_TRUE(proxy_->wait_for_output(tunnel_record(), 5000)) << proxy_->output();
}

// curl keeps its TLS connection, and with it the tunnel, for a second request: both answers
// arrive whole on one connection, and the proxy logs one tunnel when curl closes it.
TEST_F(TunnelThroughProxy, TwoRequestsShareOneTunnel) {
    std::vector<std::string> argv = {curl_,
                                     "-s",
                                     "-S",
                                     "--max-time",
                                     "30",
                                     "--noproxy",
                                     "",
                                     "--proxy",
                                     proxy_->url(),
                                     "--cacert",
                                     origin_.ca_file().string(),
                                     "-w",
                                     "%{http_code} %{num_connects}\n",
                                     "-o",
                                     "first.out",
                                     origin_.url("/large.bin"),
                                     "-o",
                                     "second.out",
                                     origin_.url("/page.html")};
    ProgramResult run = run_program(argv, curl_limit_ms);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "200 1\n200 0\n");
    EXPECT_TRUE(read_file("first.out") == large) << "the first body differs";
    EXPECT_EQ(read_file("second.out"), page);
    ASSERT_TRUE(proxy_->wait_for_output(tunnel_record(), 5000)) << proxy_->output();
    const std::string output = proxy_->output();
    EXPECT_EQ(output.find("\"CONNECT "), output.rfind("\"CONNECT ")) << output;
}

// A browser set to the proxy loads an https page through the tunnel, trusting the test CA
// from a certificate database of its own. Its https requests all go to the proxy; only the
// origin's port is a tunnel port, so anything the browser tries elsewhere on 443 is refused
// and nothing leaves the machine. Its plain http requests, which it sends of its own accord
// whatever its flags say, go to a plain nginx instead, for the same reason.
TEST_F(TunnelThroughProxy, ChromiumLoadsAnHttpsPage) {
    std::string chromium;
    std::string certutil;
    TARNOVEX_REQUIRE_PROGRAM(chromium, "chromium");
    TARNOVEX_REQUIRE_PROGRAM(certutil, "certutil");
    NginxOrigin sink;
    TARNOVEX_REQUIRE_ORIGIN(sink);
    const std::filesystem::path home = folder_.path() / "home";
    std::string why;
    ASSERT_TRUE(make_browser_certificate_database(certutil, home, "test CA", origin_.ca_file(), &why))
        << why;
    origin_.put_file("browser.html",
                     "<html><head><title>tls</title></head><body>"
                     "<p id=\"state\">came through the tunnel</p></body></html>\n");

    ProgramResult run = run_headless_chromium(
        chromium, home, folder_.path() / "profile",
        "http=127.0.0.1:" + std::to_string(sink.port()) + ";https=" + proxy_->url(),
        origin_.url("/browser.html"));
    ASSERT_FALSE(run.timed_out) << run.err;
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("<p id=\"state\">came through the tunnel</p>"), std::string::npos)
        << run.out << run.err;
    // The page came through the proxy's tunnel, not around it.
    EXPECT_TRUE(proxy_->wait_for_output(tunnel_record(), 10000)) << proxy_->output();
}

}  // namespace
}  // namespace tarnovex::testing
