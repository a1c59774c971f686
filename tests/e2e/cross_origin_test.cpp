// A hostile origin must never answer for another site. curl fetches a page from a hostile
// origin and then, on the same connection to the proxy, one from an honest origin: what
// curl shows for the second must be the honest origin's answer, whatever framing tricks the
// first one plays and whatever it sends after its response.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/e2e_checks.h"
#include "support/scripted_origin.h"
#include "support/temp_dir.h"

namespace tarnovex::testing {
namespace {

constexpr int curl_limit_ms = 30000;

// The honest answer, and the forged one the hostile origin slips in behind its own.
const std::string honest_body = "the honest origin's page\n";
const std::string forged_response =
    "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: keep-alive\r\n\r\nforged answer\n";

struct HostileCase {
    const char* name;
    std::string coding_line;  // a Transfer-Encoding line as the hostile origin writes it
};

void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

class CrossOrigin : public ::testing::TestWithParam<HostileCase> {};

TEST_P(CrossOrigin, ASecondSiteGetsItsOwnAnswer) {
    std::string curl;
    TARNOVEX_REQUIRE_PROGRAM(curl, "curl");
    TempDir folder;
    HeadlessProxy proxy;
    TARNOVEX_REQUIRE_PROXY(proxy);

    // A length that covers the chunked body and the forged response behind it: a reader of
    // the length relays both as one body, a reader of the chunks stops after the first.
    const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
    const std::string head =
        "HTTP/1.1 200 OK\r\n" + GetParam().coding_line +
        "\r\nContent-Length: " + std::to_string(chunks.size() + forged_response.size()) +
        "\r\nConnection: keep-alive\r\n\r\n";
    ScriptedOrigin hostile;
    hostile.add_reply(
        slow_reply({{0, head + chunks}, {300, forged_response}}, OriginReply::After::keep));
    ScriptedOrigin honest;
    honest.add_reply(
        reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(honest_body.size()) +
              "\r\nConnection: keep-alive\r\n\r\n" + honest_body));

    // Two transfers in one curl run, so the second goes over the proxy connection the first
    // left open.
    auto transfer = [&proxy](const std::string& out, const std::string& url) {
        return std::vector<std::string>{
            "-s", "-S",        "--max-time", "10", "--noproxy", "",
            "-x", proxy.url(), "-o",         out,  "-w",        "%{http_code} %{num_connects}\n",
            url};
    };
    std::vector<std::string> argv = {curl};
    for (const std::string& part :
         transfer("first.out", "http://127.0.0.1:" + hostile.port_text() + "/")) {
        argv.push_back(part);
    }
    argv.push_back("--next");
    for (const std::string& part :
         transfer("second.out", "http://127.0.0.1:" + honest.port_text() + "/")) {
        argv.push_back(part);
    }
    const ProgramResult run = run_program(argv, curl_limit_ms);
    // The hostile page may be refused (an error page) or relayed, but never run together
    // with what comes behind it.
    const std::string first = read_file("first.out");
    EXPECT_EQ(first.find("forged"), std::string::npos) << first;
    EXPECT_EQ(read_file("second.out"), honest_body) << run.out << run.err;
    EXPECT_TRUE(honest.wait_for_requests(1));
    EXPECT_EQ(proxy.stop(), 0) << proxy.errors();
}

INSTANTIATE_TEST_SUITE_P(
    Framing, CrossOrigin,
    ::testing::Values(HostileCase{"no_blank", "Transfer-Encoding:chunked"},
                      HostileCase{"odd_case", "transfer-Encoding: chunked"},
                      HostileCase{"tab", "Transfer-Encoding:\tchunked"},
                      HostileCase{"coding_list", "Transfer-Encoding: gzip, chunked"},
                      HostileCase{"blank_before_colon", "Transfer-Encoding : chunked"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnovex::testing
