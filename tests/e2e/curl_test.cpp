// curl as the browser, nginx as the origin, the headless host as the proxy: what a real
// client sends arrives intact at a real server and what it answers comes back intact.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/e2e_checks.h"
#include "support/temp_dir.h"

namespace tarnovex::testing {
namespace {

constexpr int curl_limit_ms = 60000;

struct CurlResult {
    int exit_code = -1;
    std::string written;  // what -w printed
    std::string errors;
    std::string headers;  // the -D dump of the last transfer
    std::string body;     // the -o file of the last transfer
};

// One curl run through the proxy. Its header dump and body go to files in the current
// (temporary) folder; `arguments` come after the proxy options.
CurlResult curl_through(const HeadlessProxy& proxy, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {find_program("curl"), "-s", "-S", "--max-time", "30",
                                     // an empty list overrides a NO_PROXY of the environment
                                     "--noproxy", "", "-x", proxy.url(), "-D", "headers.out", "-o",
                                     "body.out", "-w", "%{http_code} %{num_connects}\n"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::filesystem::remove("headers.out");
    std::filesystem::remove("body.out");
    ProgramResult run = run_program(argv, curl_limit_ms);
    return {run.exit_code, run.out, run.err, read_file("headers.out"), read_file("body.out")};
}

// The options of one transfer inside a --next sequence: each transfer keeps its own body.
std::vector<std::string> transfer(const HeadlessProxy& proxy, int index,
                                  std::vector<std::string> arguments) {
    std::vector<std::string> argv = {"-s",         "-S",
                                     "--max-time", "30",
                                     "--noproxy",  "",
                                     "-x",         proxy.url(),
                                     "-o",         "body" + std::to_string(index) + ".out",
                                     "-w",         "%{http_code} %{num_connects}\n"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

class CurlThroughProxy : public ::testing::Test {
  protected:
    void SetUp() override {
        TARNOVEX_REQUIRE_PROGRAM(curl_, "curl");
        TARNOVEX_REQUIRE_ORIGIN(origin_);
        proxy_ = std::make_unique<HeadlessProxy>();
        TARNOVEX_REQUIRE_PROXY(*proxy_);
        origin_.put_file("page.html", page_);
        origin_.put_file("blob.bin", blob_);
        origin_.put_file("note.txt", note_);
        write_file("post.bin", post_);
    }

    TempDir folder_;
    std::string curl_;
    NginxOrigin origin_;
    std::unique_ptr<HeadlessProxy> proxy_;
    const std::string page_ =
        "<html><head><title>t</title></head><body><p>page</p></body></html>\n";
    const std::string note_ = "a plain text note\n";
    // Large enough for many relay blocks, with every byte value in it.
    const std::string blob_ = pattern_bytes(4 * 1024 * 1024 + 17, 1);
    const std::string post_ = pattern_bytes(200 * 1024 + 3, 2);
};

TEST_F(CurlThroughProxy, RequestsAndBodiesPassIntact) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* status;
        std::optional<std::string> body;  // expected answer body (not looked at when empty)
        std::string stored;               // expected request body at the origin ("" when none)
        std::string length;               // expected Content-Length ("" when not looked at)
    };
    const std::vector<Case> cases = {
        {"get a page", {origin_.url("/page.html")}, "200", page_, "", ""},
        {"get a large binary", {origin_.url("/blob.bin")}, "200", blob_, "", ""},
        // curl -I writes the header into the body file; that no body follows is shown by
        // the transfers after a HEAD on a kept connection (below).
        {"head keeps the length",
         {"-I", origin_.url("/blob.bin")},
         "200",
         std::nullopt,
         "",
         std::to_string(blob_.size())},
        {"missing file", {origin_.url("/no-such-file.html")}, "404", std::nullopt, "", ""},
        {"post with a length",
         {"--data-binary", "@post.bin", origin_.url("/upload")},
         "200",
         "stored\n",
         post_,
         ""},
        {"chunked post",
         {"-H", "Transfer-Encoding: chunked", "--data-binary", "@post.bin", origin_.url("/upload")},
         "200",
         "stored\n",
         post_,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CurlResult result = curl_through(*proxy_, c.arguments);
        ASSERT_EQ(result.exit_code, 0) << result.errors;
        EXPECT_EQ(result.written.substr(0, 3), c.status);
        if (c.body) {
            EXPECT_EQ(result.body.size(), c.body->size());
            EXPECT_TRUE(result.body == *c.body) << "the body differs";
        }
        if (!c.stored.empty()) {
            std::string stored = origin_.uploaded(header_value(result.headers, "X-Body-File"));
            EXPECT_EQ(stored.size(), c.stored.size());
            EXPECT_TRUE(stored == c.stored) << "the origin stored other bytes";
        }
        if (!c.length.empty()) {
            EXPECT_EQ(header_value(result.headers, "Content-Length"), c.length);
        }
    }
}

// Every kind of message framing must leave the connection at the start of the next
// request: a body left behind, or one read too far, shows up as a new connection or a
// broken answer in the transfers that follow. An HTML page with a length is the one answer
// that ends the connection (its length may change on the way), so the transfer after it
// connects anew.
TEST_F(CurlThroughProxy, OneConnectionCarriesGetHeadAndBothKindsOfPost) {
    std::vector<std::string> argv = {curl_};
    auto add = [&argv](std::vector<std::string> part) {
        if (argv.size() > 1) {
            argv.push_back("--next");
        }
        argv.insert(argv.end(), part.begin(), part.end());
    };
    add(transfer(*proxy_, 0, {origin_.url("/note.txt")}));
    add(transfer(*proxy_, 1, {"-I", origin_.url("/blob.bin")}));
    add(transfer(*proxy_, 2, {"--data-binary", "@post.bin", origin_.url("/upload")}));
    add(transfer(*proxy_, 3,
                 {"-H", "Transfer-Encoding: chunked", "--data-binary", "@post.bin",
                  origin_.url("/upload")}));
    add(transfer(*proxy_, 4, {origin_.url("/blob.bin")}));
    add(transfer(*proxy_, 5, {origin_.url("/page.html")}));
    add(transfer(*proxy_, 6, {origin_.url("/note.txt")}));

    ProgramResult run = run_program(argv, curl_limit_ms);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "200 1\n200 0\n200 0\n200 0\n200 0\n200 0\n200 1\n");
    EXPECT_EQ(read_file("body0.out"), note_);
    EXPECT_EQ(read_file("body2.out"), "stored\n");
    EXPECT_EQ(read_file("body3.out"), "stored\n");
    EXPECT_TRUE(read_file("body4.out") == blob_) << "the binary after the posts differs";
    EXPECT_EQ(read_file("body5.out"), page_);
    EXPECT_EQ(read_file("body6.out"), note_);
}

TEST_F(CurlThroughProxy, UnreachableOriginGetsTheErrorPageAndAnErrorRecord) {
    int closed_port = free_loopback_port();
    ASSERT_NE(closed_port, 0);
    const std::string target = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
    CurlResult result = curl_through(*proxy_, {target});
    ASSERT_EQ(result.exit_code, 0) << result.errors;
    EXPECT_EQ(result.written.substr(0, 3), "500");
    EXPECT_NE(result.body.find("<title>Proxy Error</title>"), std::string::npos) << result.body;
    EXPECT_NE(
        result.body.find("It cannot connect to 127.0.0.1:" + std::to_string(closed_port) + "."),
        std::string::npos)
        << result.body;
    // The access record of a failed exchange begins with "E".
    EXPECT_TRUE(proxy_->wait_for_output("pane 1007 E127.0.0.1", 5000)) << proxy_->output();
}

TEST_F(CurlThroughProxy, EveryExchangeIsInTheAccessLog) {
    CurlResult result = curl_through(*proxy_, {origin_.url("/page.html")});
    ASSERT_EQ(result.exit_code, 0) << result.errors;
    // Requests go upstream in path form, and the record holds the status line as received.
    EXPECT_TRUE(proxy_->wait_for_output("\"GET /page.html HTTP/1.1\" \"HTTP/1.1 200 OK\"", 5000))
        << proxy_->output();
    EXPECT_EQ(proxy_->output().find("pane 1007 E"), std::string::npos);
}

// ---- settings that change what passes ----------------------------------------------------

struct EditCase {
    const char* name;
    ProxySettings settings;
    std::vector<std::string> arguments;  // curl options before the URL
    const char* path;
    std::vector<std::string> body_has;  // lines the answer body must contain
    std::string header;                 // an answer header to look at ("" when none)
    bool header_present = false;
};

void PrintTo(const EditCase& c, std::ostream* out) {
    *out << c.name;
}

ProxySettings with(void (*change)(ProxySettings&)) {
    ProxySettings settings;
    change(settings);
    return settings;
}

const std::vector<int> script_positions = {24, 25, 26, 27};

const EditCase edit_cases[] = {
    {"cookie_kept", {}, {"-b", "a=1"}, "/headers", {"cookie=a=1"}, "", false},
    {"cookie_removed",
     with([](ProxySettings& s) { s.cookie = "1"; }),
     {"-b", "a=1"},
     "/headers",
     {"cookie=\n"},
     "",
     false},
    {"user_agent_replaced",
     with([](ProxySettings& s) { s.user_agent = "ProbeAgent/2.0 (e2e)"; }),
     {"-A", "curl-probe"},
     "/headers",
     {"ua=ProbeAgent/2.0 (e2e)\n"},
     "",
     false},
    {"user_agent_kept", {}, {"-A", "curl-probe"}, "/headers", {"ua=curl-probe\n"}, "", false},
    {"version_forced",
     with([](ProxySettings& s) { s.http_version = "1.0"; }),
     {},
     "/headers",
     {"protocol=HTTP/1.0\n"},
     "",
     false},
    {"version_kept", {}, {}, "/headers", {"protocol=HTTP/1.1\n"}, "", false},
    {"send_rule_adds_a_field",
     with([](ProxySettings& s) { s.send_rules = {"TRUE:add:X-Rule:from-the-rule"}; }),
     {},
     "/headers",
     {"rule=from-the-rule\n"},
     "",
     false},
    {"disabled_send_rule",
     with([](ProxySettings& s) { s.send_rules = {"FALSE:add:X-Rule:no"}; }),
     {},
     "/headers",
     {"rule=\n"},
     "",
     false},
    {"recv_rule_adds_a_field",
     with([](ProxySettings& s) { s.recv_rules = {"TRUE:add:X-From-Proxy:yes"}; }),
     {},
     "/headers",
     {},
     "X-From-Proxy",
     true},
    {"set_cookie_kept", {}, {}, "/cookie", {"cookie set\n"}, "Set-Cookie", true},
    {"set_cookie_removed",
     with([](ProxySettings& s) { s.set_cookie = "1"; }),
     {},
     "/cookie",
     {"cookie set\n"},
     "Set-Cookie",
     false},
    {"tags_drop_accept_encoding",
     with([](ProxySettings& s) { s.neutralised_positions = script_positions; }),
     {"-H", "Accept-Encoding: gzip"},
     "/headers",
     {"accept-encoding=\n"},
     "",
     false},
    {"no_tags_keep_accept_encoding",
     {},
     {"-H", "Accept-Encoding: gzip"},
     "/headers",
     {"accept-encoding=gzip\n"},
     "",
     false},
};

class CurlSettings : public ::testing::TestWithParam<EditCase> {};

TEST_P(CurlSettings, ReachTheOriginAndTheClient) {
    const EditCase& c = GetParam();
    std::string curl;
    TARNOVEX_REQUIRE_PROGRAM(curl, "curl");
    TempDir folder;
    NginxOrigin origin;
    TARNOVEX_REQUIRE_ORIGIN(origin);
    HeadlessProxy proxy(c.settings);
    TARNOVEX_REQUIRE_PROXY(proxy);

    std::vector<std::string> arguments = c.arguments;
    arguments.push_back(origin.url(c.path));
    CurlResult result = curl_through(proxy, arguments);
    ASSERT_EQ(result.exit_code, 0) << result.errors;
    EXPECT_EQ(result.written.substr(0, 3), "200");
    for (const std::string& line : c.body_has) {
        EXPECT_NE(result.body.find(line), std::string::npos) << "missing \"" << line << "\" in:\n"
                                                             << result.body;
    }
    if (!c.header.empty()) {
        EXPECT_EQ(!header_value(result.headers, c.header).empty(), c.header_present)
            << result.headers;
    }
}

INSTANTIATE_TEST_SUITE_P(Edits, CurlSettings, ::testing::ValuesIn(edit_cases),
                         [](const ::testing::TestParamInfo<EditCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- neutralised tags ----------------------------------------------------------------------

// A page larger than the relay's blocks, with the tags split over block borders somewhere.
std::string script_page(int scripts) {
    std::string page = "<html><head><title>scripts</title></head><body>\n";
    for (int i = 0; i < scripts; ++i) {
        page += "<p>paragraph " + std::to_string(i) + " with some text to fill the line</p>";
        page += (i % 2 == 0) ? "<script>var a" + std::to_string(i) + " = 1;</script>\n"
                             : "<SCRIPT>var b" + std::to_string(i) + " = 2;</SCRIPT>\n";
    }
    return page + "</body></html>\n";
}

std::string neutralised(std::string page) {
    const std::pair<std::string, std::string> swaps[] = {{"<script>", "<!--<script>-->"},
                                                         {"</script>", "<!--</script>-->"},
                                                         {"<SCRIPT>", "<!--<SCRIPT>-->"},
                                                         {"</SCRIPT>", "<!--</SCRIPT>-->"}};
    for (const auto& [from, to] : swaps) {
        for (std::size_t at = page.find(from); at != std::string::npos;
             at = page.find(from, at + to.size())) {
            page.replace(at, from.size(), to);
        }
    }
    return page;
}

struct TagCase {
    const char* name;
    bool neutralise;
    const char* path;
    bool ask_gzip;
    bool chunked;      // the origin frames the page with chunks
    bool gzip_answer;  // the answer comes compressed
};

void PrintTo(const TagCase& c, std::ostream* out) {
    *out << c.name;
}

const TagCase tag_cases[] = {
    {"page_with_length", true, "/scripts.html", false, false, false},
    {"chunked_page", true, "/chunked/scripts.html", false, true, false},
    {"gzip_is_not_asked_for", true, "/scripts.html", true, false, false},
    {"untouched_without_tags", false, "/scripts.html", false, false, false},
    {"gzip_passes_without_tags", false, "/scripts.html", true, true, true},
};

class CurlTags : public ::testing::TestWithParam<TagCase> {};

TEST_P(CurlTags, ScriptTagsAreWrappedIntoComments) {
    const TagCase& c = GetParam();
    std::string curl;
    TARNOVEX_REQUIRE_PROGRAM(curl, "curl");
    TempDir folder;
    NginxOrigin origin;
    TARNOVEX_REQUIRE_ORIGIN(origin);
    ProxySettings settings;
    if (c.neutralise) {
        settings.neutralised_positions = script_positions;
    }
    HeadlessProxy proxy(settings);
    TARNOVEX_REQUIRE_PROXY(proxy);
    const std::string page = script_page(3000);
    origin.put_file("scripts.html", page);
    origin.put_file("chunked/scripts.html", page);

    std::vector<std::string> arguments;
    if (c.ask_gzip) {
        arguments.push_back("--compressed");
    }
    arguments.push_back(origin.url(c.path));
    CurlResult result = curl_through(proxy, arguments);
    ASSERT_EQ(result.exit_code, 0) << result.errors;
    EXPECT_EQ(result.written.substr(0, 3), "200");
    EXPECT_EQ(header_value(result.headers, "Content-Encoding") == "gzip", c.gzip_answer)
        << result.headers;
    if (c.chunked) {
        EXPECT_EQ(header_value(result.headers, "Transfer-Encoding"), "chunked") << result.headers;
    }
    const std::string expected = c.neutralise ? neutralised(page) : page;
    EXPECT_EQ(result.body.size(), expected.size());
    EXPECT_TRUE(result.body == expected) << "first bytes:\n" << result.body.substr(0, 400);
}

INSTANTIATE_TEST_SUITE_P(Tags, CurlTags, ::testing::ValuesIn(tag_cases),
                         [](const ::testing::TestParamInfo<TagCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tarnovex::testing
