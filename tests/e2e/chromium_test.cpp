// A real browser through the proxy: headless Chromium loads a page whose script would change
// the document. With the SCRIPT group on Dele the script reaches the browser as a comment and
// never runs; with it on Pass the same page runs its script, which shows that the page, the
// browser and the proxy route are sound and the first result is the proxy's doing.
// The proxy forwards to nginx as its upstream proxy here, so this also covers that mode.
#include <gtest/gtest.h>

#include <string>

#include "support/e2e_checks.h"
#include "support/temp_dir.h"

namespace tarnovex::testing {
namespace {

constexpr const char* page =
    "<html><head><title>browser</title></head><body>"
    "<p id=\"state\">static</p>"
    "<script>document.getElementById(\"state\").textContent = \"script ran\";</script>"
    "</body></html>\n";

struct BrowserCase {
    const char* name;
    bool neutralise;
    const char* paragraph;  // what the document holds after loading
    bool comment;           // the script tag appears as a comment
};

void PrintTo(const BrowserCase& c, std::ostream* out) {
    *out << c.name;
}

class Chromium : public ::testing::TestWithParam<BrowserCase> {};

TEST_P(Chromium, LoadsThePageThroughTheProxy) {
    const BrowserCase& c = GetParam();
    std::string chromium;
    TARNOVEX_REQUIRE_PROGRAM(chromium, "chromium");
    TempDir folder;
    NginxOrigin origin;
    TARNOVEX_REQUIRE_ORIGIN(origin);
    ProxySettings settings;
    if (c.neutralise) {
        settings.neutralised_positions = {24, 25, 26, 27};
    }
    // The browser sends requests of its own (time, updates, sign-in) through the proxy
    // whatever its flags say. With nginx as the upstream proxy they end at nginx, so nothing
    // leaves the machine; nginx serves the page's absolute URI from its root all the same.
    settings.proxy_server = "127.0.0.1:" + std::to_string(origin.port());
    HeadlessProxy proxy(settings);
    TARNOVEX_REQUIRE_PROXY(proxy);
    origin.put_file("browser.html", page);

    ProgramResult run = run_headless_chromium(chromium, {}, folder.path() / "profile", proxy.url(),
                                              origin.url("/browser.html"));
    ASSERT_FALSE(run.timed_out) << run.err;
    ASSERT_EQ(run.exit_code, 0) << run.err;

    EXPECT_NE(run.out.find(std::string("<p id=\"state\">") + c.paragraph + "</p>"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("<!--<script>-->") != std::string::npos, c.comment) << run.out;
    // The page came through the proxy, not around it, and on to nginx as an upstream proxy
    // with its absolute URI.
    EXPECT_TRUE(proxy.wait_for_output("\"GET " + origin.url("/browser.html") + " HTTP/1.1\"", 5000))
        << proxy.output();
}

INSTANTIATE_TEST_SUITE_P(Scripts, Chromium,
                         ::testing::Values(BrowserCase{"dele", true, "static", true},
                                           BrowserCase{"pass", false, "script ran", false}),
                         [](const ::testing::TestParamInfo<BrowserCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tarnovex::testing
