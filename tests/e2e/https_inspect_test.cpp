// https inspected by the proxy, with real programs on both ends: nginx serving TLS with
// certificates of a CA made for the test (and with certificates that must be refused), curl
// and Chromium trusting the authority that the proxy makes in its folder. Inside the two TLS
// sessions the proxy's filters apply as they do to plain http; an origin whose certificate
// does not verify gets no request at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/texts.h"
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

// nginx writes a request's log line only after its answer has gone, so a client can hold the
// answer before the line is there: wait (a while, at most) for the lines a test expects.
std::string requests_once_logged(const NginxOrigin& origin, int port, int lines) {
    std::string found;
    for (int waited_ms = 0; waited_ms <= 5000; waited_ms += 20) {
        found = requests_on(origin, port);
        if (std::count(found.begin(), found.end(), '\n') >= lines) {
            break;
        }
        usleep(20 * 1000);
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
    EXPECT_EQ(requests_once_logged(origin_, origin_.port(), 1),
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

// ---- through the proxy in Inspect mode ---------------------------------------------------

const std::vector<int> script_positions = {24, 25, 26, 27};
constexpr const char* replaced_agent = "ProbeAgent/2.0 (e2e)";

// A page larger than the relay's blocks, with the tags split over block borders somewhere.
std::string script_page(int scripts) {
    std::string text = "<html><head><title>scripts</title></head><body>\n";
    for (int i = 0; i < scripts; ++i) {
        text += "<p>paragraph " + std::to_string(i) + " with some text to fill the line</p>";
        text += (i % 2 == 0) ? "<script>var a" + std::to_string(i) + " = 1;</script>\n"
                             : "<SCRIPT>var b" + std::to_string(i) + " = 2;</SCRIPT>\n";
    }
    return text + "</body></html>\n";
}

std::string neutralised(std::string text) {
    const std::pair<std::string, std::string> swaps[] = {{"<script>", "<!--<script>-->"},
                                                         {"</script>", "<!--</script>-->"},
                                                         {"<SCRIPT>", "<!--<SCRIPT>-->"},
                                                         {"</SCRIPT>", "<!--</SCRIPT>-->"}};
    for (const auto& [from, to] : swaps) {
        for (std::size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

// The proxy inspects every listener of the origin, trusting the test CA as its extra CA, with
// the filters on that a user turns on: the SCRIPT group on Dele, Cookie and Set-Cookie
// removed, the user agent replaced, a rule each way.
class InspectThroughProxy : public OriginCertificates {
  protected:
    void SetUp() override {
        OriginCertificates::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ProxySettings settings;
        settings.https_mode = "inspect";
        settings.extra_ca = origin_.ca_file().string();
        settings.https_ports = {origin_.port()};
        for (const BadCertificate& c : bad_certificates) {
            settings.https_ports.push_back(origin_.port(c.certificate));
        }
        settings.neutralised_positions = script_positions;
        settings.cookie = "1";
        settings.set_cookie = "1";
        settings.user_agent = replaced_agent;
        settings.send_rules = {"TRUE:add:X-Rule:from-the-rule"};
        settings.recv_rules = {"TRUE:add:X-From-Proxy:yes"};
        proxy_ = std::make_unique<HeadlessProxy>(settings);
        TARNOVEX_REQUIRE_PROXY(*proxy_);
        ASSERT_TRUE(std::filesystem::exists(proxy_->ca_file())) << proxy_->output();
    }

    CurlResult curl(const std::vector<std::string>& options, const std::string& url) const {
        std::vector<std::string> all = {"--proxy", proxy_->url()};
        all.insert(all.end(), options.begin(), options.end());
        return curl_https(proxy_->ca_file(), all, url);
    }

    // The access log's record of an inspected exchange names the https URL.
    std::string record_of(const std::string& method, const std::string& path) const {
        return "\"" + method + " " + origin_.url(path) + " HTTP/1.1\"";
    }

    std::unique_ptr<HeadlessProxy> proxy_;
};

struct FilterCase {
    const char* name;
    std::vector<std::string> options;  // curl options before the URL
    const char* path;
    const char* body_has;  // a line of the answer body ("" when none is looked at)
    const char* header;    // an answer field to look at ("" when none)
    bool header_present;
};

// Every rule that applies to an http exchange applies to the one inside the TLS sessions: the
// origin's echo of the request fields shows what the proxy sent, the answer's fields what it
// passed back.
TEST_F(InspectThroughProxy, FiltersApplyInsideTheTlsSessions) {
    const std::string host_line = "host=127.0.0.1:" + std::to_string(origin_.port()) + "\n";
    const FilterCase cases[] = {
        {"user agent replaced",
         {"-A", "curl-probe"},
         "/headers",
         "ua=ProbeAgent/2.0 (e2e)\n",
         "",
         false},
        {"cookie removed", {"-b", "a=1"}, "/headers", "cookie=\n", "", false},
        {"accept-encoding removed while a tag group is on",
         {"-H", "Accept-Encoding: gzip"},
         "/headers",
         "accept-encoding=\n",
         "",
         false},
        {"send rule", {}, "/headers", "rule=from-the-rule\n", "", false},
        {"host of the tunnel", {}, "/headers", host_line.c_str(), "", false},
        {"recv rule", {}, "/page.html", "", "X-From-Proxy", true},
        {"set-cookie removed", {}, "/cookie", "cookie set\n", "Set-Cookie", false},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        CurlResult result = curl(c.options, origin_.url(c.path));
        ASSERT_EQ(result.exit_code, 0) << result.errors;
        EXPECT_EQ(result.written, "200 1\n");
        if (*c.body_has != '\0') {
            EXPECT_NE(result.body.find(c.body_has), std::string::npos) << result.body;
        }
        if (*c.header != '\0') {
            EXPECT_EQ(!header_value(result.headers, c.header).empty(), c.header_present)
                << result.headers;
        }
    }
    // The client saw the proxy's leaf, not the origin's certificate: without the proxy's
    // authority curl refuses it, with the test CA alone as well.
    CurlResult untrusted =
        curl_https(origin_.ca_file(), {"--proxy", proxy_->url()}, origin_.url("/page.html"));
    EXPECT_EQ(untrusted.exit_code, 60) << untrusted.errors;
    EXPECT_TRUE(proxy_->wait_for_output(record_of("GET", "/headers"), 5000)) << proxy_->output();
}

// The SCRIPT group on Dele rewrites the tags of pages with a length and of chunked ones; the
// chunked page goes on chunked, framed anew around the rewritten bytes.
TEST_F(InspectThroughProxy, ScriptTagsAreNeutralisedInLengthAndChunkedPages) {
    const std::string scripts = script_page(3000);
    origin_.put_file("scripts.html", scripts);
    origin_.put_file("chunked/scripts.html", scripts);
    // The origin frames the second page with chunks by itself.
    CurlResult direct = curl_https(origin_.ca_file(), {}, origin_.url("/chunked/scripts.html"));
    ASSERT_EQ(direct.exit_code, 0) << direct.errors;
    ASSERT_EQ(header_value(direct.headers, "Transfer-Encoding"), "chunked") << direct.headers;

    struct Case {
        const char* path;
        bool chunked;
    };
    const std::string expected = neutralised(scripts);
    for (const Case& c : {Case{"/scripts.html", false}, Case{"/chunked/scripts.html", true}}) {
        SCOPED_TRACE(c.path);
        CurlResult result = curl({}, origin_.url(c.path));
        ASSERT_EQ(result.exit_code, 0) << result.errors;
        EXPECT_EQ(result.written, "200 1\n");
        EXPECT_EQ(header_value(result.headers, "Transfer-Encoding") == "chunked", c.chunked)
            << result.headers;
        EXPECT_EQ(result.body.size(), expected.size());
        EXPECT_TRUE(result.body == expected) << "first bytes:\n" << result.body.substr(0, 400);
    }
}

// One curl run, one TLS connection to the proxy, several exchanges inside it: a chunked page,
// a HEAD (whose length names a body that never comes), a POST with a body, and the echo of the
// request fields. Each answer is whole, and the origin saw each request once. (A page framed
// by its length ends its connection, as over http, since its length may change on the way.)
TEST_F(InspectThroughProxy, ExchangesShareOneTlsSession) {
    const std::string posted = pattern_bytes(200 * 1024 + 3, 2);
    const std::string note = "a plain text note\n";
    write_file("post.bin", posted);
    origin_.put_file("chunked/page.html", page);
    origin_.put_file("note.txt", note);
    // Each transfer of the run keeps its own files; `through` puts them through the proxy.
    auto run_four = [this](bool through) {
        const std::filesystem::path& ca = through ? proxy_->ca_file() : origin_.ca_file();
        auto transfer = [&](int index, std::vector<std::string> options, const std::string& path) {
            std::vector<std::string> argv = {
                "--cacert",   ca.string(),
                "-s",         "-S",
                "--max-time", "30",
                "--noproxy",  "",
                "-D",         "headers" + std::to_string(index) + ".out",
                "-o",         "body" + std::to_string(index) + ".out",
                "-w",         "%{http_code} %{num_connects}\n"};
            if (through) {
                argv.insert(argv.end(), {"--proxy", proxy_->url()});
            }
            argv.insert(argv.end(), options.begin(), options.end());
            argv.push_back(origin_.url(path));
            return argv;
        };
        const std::vector<std::vector<std::string>> transfers = {
            transfer(0, {}, "/chunked/page.html"),
            transfer(1, {"-I"}, "/note.txt"),
            transfer(2, {"--data-binary", "@post.bin"}, "/upload"),
            transfer(3, {"-A", "curl-probe"}, "/headers"),
        };
        std::vector<std::string> argv = {curl_};
        for (std::size_t i = 0; i < transfers.size(); ++i) {
            if (i > 0) {
                argv.push_back("--next");
            }
            argv.insert(argv.end(), transfers[i].begin(), transfers[i].end());
        }
        return run_program(argv, curl_limit_ms);
    };
    // The origin keeps one connection for all four when curl talks to it directly.
    ProgramResult direct = run_four(false);
    ASSERT_EQ(direct.exit_code, 0) << direct.err;
    ASSERT_EQ(direct.out, "200 1\n200 0\n200 0\n200 0\n");

    ProgramResult run = run_four(true);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "200 1\n200 0\n200 0\n200 0\n") << proxy_->output();
    EXPECT_EQ(read_file("body0.out"), page);
    EXPECT_EQ(header_value(read_file("headers0.out"), "Transfer-Encoding"), "chunked");
    // curl writes the head of a HEAD as its output; no byte of a body follows it.
    EXPECT_EQ(read_file("body1.out"), read_file("headers1.out"));
    EXPECT_EQ(header_value(read_file("headers1.out"), "Content-Length"),
              std::to_string(note.size()));
    EXPECT_EQ(read_file("body2.out"), "stored\n");
    const std::string body_file = header_value(read_file("headers2.out"), "X-Body-File");
    EXPECT_TRUE(origin_.uploaded(body_file) == posted) << "the posted body differs";
    EXPECT_NE(read_file("body3.out").find("ua=ProbeAgent/2.0 (e2e)\n"), std::string::npos)
        << read_file("body3.out");

    for (const auto& [method, path] :
         {std::pair{"GET", "/chunked/page.html"}, std::pair{"HEAD", "/note.txt"},
          std::pair{"POST", "/upload"}, std::pair{"GET", "/headers"}}) {
        EXPECT_TRUE(proxy_->wait_for_output(record_of(method, path), 5000))
            << method << " " << path << "\n"
            << proxy_->output();
    }
    // The origin saw each request once in each of the two runs.
    const std::string port = std::to_string(origin_.port());
    const std::string four = port + " GET /chunked/page.html\n" + port + " HEAD /note.txt\n" +
                             port + " POST /upload\n" + port + " GET /headers\n";
    EXPECT_EQ(requests_once_logged(origin_, origin_.port(), 8), four + four);
}

// An origin whose certificate does not verify gets nothing: the client's request is answered
// inside its own TLS session with the error page that names the host and the reason, and
// nginx reads no request on that listener.
TEST_F(InspectThroughProxy, BadOriginCertificatesAreRefusedInsideTls) {
    for (const BadCertificate& c : bad_certificates) {
        SCOPED_TRACE(c.name);
        CurlResult result = curl({}, origin_.url("/page.html", c.certificate));
        ASSERT_EQ(result.exit_code, 0) << result.errors;
        EXPECT_EQ(result.written, "500 1\n");
        EXPECT_EQ(result.headers,
                  "HTTP/1.1 200 Connection established\r\n\r\n"
                  "HTTP/1.0 500 InternalServerError\r\n\r\n");
        EXPECT_NE(result.body.find("127.0.0.1"), std::string::npos) << result.body;
        EXPECT_NE(result.body.find(c.reason), std::string::npos) << result.body;
        EXPECT_EQ(result.body.find("tls page"), std::string::npos) << result.body;
        EXPECT_EQ(requests_on(origin_, origin_.port(c.certificate)), "");
        // The status box says it too.
        EXPECT_TRUE(proxy_->wait_for_output(c.reason, 5000)) << proxy_->output();
    }
}

// A host on the pass list is tunnelled as in Tunnel mode: the client verifies the origin's
// own certificate against the test CA, and the proxy's authority does not vouch for it.
TEST_F(OriginCertificates, PassListHostIsTunnelledUntouched) {
    ProxySettings settings;
    settings.https_mode = "inspect";
    settings.extra_ca = origin_.ca_file().string();
    settings.https_ports = {origin_.port()};
    settings.pass_hosts = {"127.0.0.1"};
    settings.neutralised_positions = script_positions;
    HeadlessProxy proxy(settings);
    TARNOVEX_REQUIRE_PROXY(proxy);
    const std::string scripts = script_page(10);
    origin_.put_file("scripts.html", scripts);

    CurlResult result =
        curl_https(origin_.ca_file(), {"--proxy", proxy.url()}, origin_.url("/scripts.html"));
    ASSERT_EQ(result.exit_code, 0) << result.errors;
    EXPECT_EQ(result.written, "200 1\n");
    EXPECT_TRUE(result.body == scripts) << "the page was changed:\n" << result.body.substr(0, 400);
    CurlResult inspected =
        curl_https(proxy.ca_file(), {"--proxy", proxy.url()}, origin_.url("/scripts.html"));
    EXPECT_EQ(inspected.exit_code, 60) << inspected.errors;
    const std::string authority = "127.0.0.1:" + std::to_string(origin_.port());
    EXPECT_TRUE(proxy.wait_for_output(
        "\"CONNECT " + authority + " HTTP/1.1\" \"HTTP/1.1 200 Connection established\"", 5000))
        << proxy.output();
    EXPECT_EQ(proxy.output().find("\"GET https://"), std::string::npos) << proxy.output();
}

// The text of the status box for a client that refused the proxy's leaf for the origin's
// host; the client's own words for it follow in parentheses.
std::string distrust_message_start() {
    const std::string message = text(1674);
    return message.substr(0, message.find("%s")) + "127.0.0.1 (";
}

// A client that does not trust the proxy's authority refuses the leaf: the tunnel ends with
// the status box and the record saying so, and nothing reaches the origin.
TEST_F(InspectThroughProxy, ACurlThatDoesNotTrustTheAuthorityEndsTheTunnelSayingSo) {
    CurlResult result =
        curl_https(origin_.ca_file(), {"--proxy", proxy_->url()}, origin_.url("/page.html"));
    // 60: the peer's certificate could not be verified.
    EXPECT_EQ(result.exit_code, 60) << result.errors;
    EXPECT_TRUE(proxy_->wait_for_output("control 1008 " + distrust_message_start(), 5000))
        << proxy_->output();
    const std::string authority = "127.0.0.1:" + std::to_string(origin_.port());
    EXPECT_TRUE(proxy_->wait_for_output(
        "E127.0.0.1 - 127.0.0.1[127.0.0.1]:" + std::to_string(origin_.port()), 5000))
        << proxy_->output();
    EXPECT_EQ(requests_on(origin_, origin_.port()), "");
}

// A browser loads an https page through Inspect, with a certificate database of its own.
// When it trusts the proxy's authority, the script arrives as a comment and never runs, and
// the access log shows the https exchange; when it does not, it shows no page, the status box
// says why, and the origin gets no request. Its plain http requests, which it sends of its
// own accord, go to a plain nginx so that nothing leaves the machine.
TEST_F(InspectThroughProxy, ChromiumLoadsAnInspectedPageWithoutItsScript) {
    std::string chromium;
    std::string certutil;
    TARNOVEX_REQUIRE_PROGRAM(chromium, "chromium");
    TARNOVEX_REQUIRE_PROGRAM(certutil, "certutil");
    NginxOrigin sink;
    TARNOVEX_REQUIRE_ORIGIN(sink);
    origin_.put_file(
        "browser.html",
        "<html><head><title>inspected</title></head><body><p id=\"state\">static</p>"
        "<script>document.getElementById(\"state\").textContent = \"script ran\";</script>"
        "</body></html>\n");
    for (const bool trusting : {true, false}) {
        SCOPED_TRACE(trusting ? "trusting the authority" : "not trusting it");
        const std::filesystem::path run_folder = folder_.path() / (trusting ? "trusting" : "not");
        const std::filesystem::path home = run_folder / "home";
        std::string why;
        ASSERT_TRUE(make_browser_certificate_database(
            certutil, home, "TARNOVEX", trusting ? proxy_->ca_file() : std::filesystem::path(),
            &why))
            << why;
        ProgramResult run = run_headless_chromium(
            chromium, home, run_folder / "profile",
            "http=127.0.0.1:" + std::to_string(sink.port()) + ";https=" + proxy_->url(),
            origin_.url("/browser.html"));
        ASSERT_FALSE(run.timed_out) << run.err;
        ASSERT_EQ(run.exit_code, 0) << run.err;
        if (trusting) {
            EXPECT_NE(run.out.find("<p id=\"state\">static</p>"), std::string::npos)
                << run.out << run.err;
            EXPECT_NE(run.out.find("<!--<script>-->"), std::string::npos) << run.out;
            EXPECT_TRUE(proxy_->wait_for_output(record_of("GET", "/browser.html"), 10000))
                << proxy_->output();
        } else {
            EXPECT_EQ(run.out.find("id=\"state\""), std::string::npos) << run.out;
            EXPECT_TRUE(proxy_->wait_for_output("control 1008 " + distrust_message_start(), 10000))
                << proxy_->output();
        }
    }
    // The page was asked for once, by the browser that trusted the authority (which may ask
    // for its icon as well).
    const std::string requests = requests_once_logged(origin_, origin_.port(), 1);
    const std::string page_request = std::to_string(origin_.port()) + " GET /browser.html\n";
    EXPECT_NE(requests.find(page_request), std::string::npos) << requests;
    EXPECT_EQ(requests.find(page_request), requests.rfind(page_request)) << requests;
}

}  // namespace
}  // namespace tarnovex::testing
