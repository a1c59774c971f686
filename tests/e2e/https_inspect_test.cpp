// https inspected by the proxy, with real programs on both ends: nginx serving TLS with
// certificates of a CA made for the test (and with certificates that must be refused), curl
// and Chromium trusting the authority that the proxy makes in its folder. Inside the two TLS
// sessions the proxy's filters apply as they do to plain http; an origin whose certificate
// does not verify gets no request at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e_checks.h"
#include "support/temp_dir.h"

namespace tarnovex::testing {
namespace {

constexpr int curl_limit_ms = 60000;

const std::string page = "<html><head><title>t</title></head><body><p>tls page</p></body></html>\n";

struct CurlResult {
    int exit_code = -1;
    std::string written;  // what -w printed
    std::string errors;
    std::string headers;  // the -D dump, a proxy's answer to CONNECT included
    std::string body;
};

// One curl run that trusts `ca_file` alone; `options` come before the URL and may name a
// proxy.
CurlResult curl_https(const std::filesystem::path& ca_file, const std::vector<std::string>& options,
                      const std::string& url) {
    std::vector<std::string> argv = {find_program("curl"), "-s", "-S", "--max-time", "30",
                                     // an empty list overrides a NO_PROXY of the environment
                                     "--noproxy", "", "--cacert", ca_file.string(), "-D",
                                     "headers.out", "-o", "body.out", "-w",
                                     "%{http_code} %{num_connects}\n"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    std::filesystem::remove("headers.out");
    std::filesystem::remove("body.out");
    ProgramResult run = run_program(argv, curl_limit_ms);
    return {run.exit_code, run.out, run.err, read_file("headers.out"), read_file("body.out")};
}

// The access log lines of one listener.
std::string requests_on(const NginxOrigin& origin, int port) {
    std::istringstream lines(origin.access_log());
    std::string line;
    std::string found;
    const std::string prefix = std::to_string(port) + " ";
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) == 0) {
            found += line + "\n";
        }
    }
    return found;
}

struct BadCertificate {
    const char* name;
    Certificate certificate;
    const char* curl_error;  // what curl says when it refuses the origin by itself
    const char* reason;      // what the proxy's own verification reports
};

const BadCertificate bad_certificates[] = {
    {"expired", Certificate::expired, "certificate has expired", "certificate has expired"},
    {"other_host", Certificate::other_host, "no alternative certificate subject name matches",
     "IP address mismatch"},
    {"self_signed", Certificate::self_signed, "self-signed certificate", "self-signed certificate"},
    {"unknown_ca", Certificate::unknown_ca, "unable to get local issuer certificate",
     "unable to get local issuer certificate"},
};

class OriginCertificates : public ::testing::Test {
  protected:
    void SetUp() override {
        TARNOVEX_REQUIRE_PROGRAM(curl_, "curl");
        TARNOVEX_REQUIRE_ORIGIN(origin_);
        origin_.put_file("page.html", page);
    }

    TempDir folder_;
    std::string curl_;
    NginxOrigin origin_{Scheme::https, true};
};

// The fixture itself: each bad listener shows the certificate it is named after, so a client
// that verifies against the test CA refuses it for that reason and sends no request, while
// the good listener serves. A refusal through the proxy thus stands for that reason alone.
TEST_F(OriginCertificates, CurlRefusesEachBadCertificateForItsReason) {
    CurlResult good = curl_https(origin_.ca_file(), {}, origin_.url("/page.html"));
    ASSERT_EQ(good.exit_code, 0) << good.errors;
    EXPECT_EQ(good.written, "200 1\n");
    EXPECT_EQ(good.body, page);
    EXPECT_EQ(requests_on(origin_, origin_.port()),
              std::to_string(origin_.port()) + " GET /page.html\n");

    for (const BadCertificate& c : bad_certificates) {
        SCOPED_TRACE(c.name);
        const int port = origin_.port(c.certificate);
        ASSERT_NE(port, 0);
        CurlResult refused =
            curl_https(origin_.ca_file(), {}, origin_.url("/page.html", c.certificate));
        // 60: the peer's certificate could not be verified.
        EXPECT_EQ(refused.exit_code, 60) << refused.errors;
        EXPECT_NE(refused.errors.find(c.curl_error), std::string::npos) << refused.errors;
        EXPECT_TRUE(refused.body.empty());
        EXPECT_EQ(requests_on(origin_, port), "");
    }
}

}  // namespace
}  // namespace tarnovex::testing
