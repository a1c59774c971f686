#include "engine/error_page.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/timing.h"
#include "engine/counters.h"
#include "net/transfers.h"
#include "support/scripted_peer.h"

namespace tarnovex {
namespace {

using testing::ScriptedPeer;

const std::string status_and_header = "HTTP/1.0 500 InternalServerError\r\n\r\n";
const std::string page_head = "<html><head><title>Proxy Error</title></head>\r\n<body>";
const std::string page_tail = "</body></html>\r\n";

std::string page_for(const char* message) {
    ScriptedPeer client;
    client.record();
    send_error_page(client.near_end(), message);
    return client.finish();
}

// The page as the tests that judge a client's bytes expect it.
std::string composed(const char* message) {
    char page[error_page_capacity];
    const int length = compose_error_page(message, page);
    return std::string(page, static_cast<std::size_t>(length));
}

TEST(ErrorPage, SendsTheFourPartsWithTheMessageEscaped) {
    struct Case {
        const char* name;
        const char* message;
        std::string shown;
    };
    const Case cases[] = {
        {"connect failure", "It cannot connect to example.test:80.",
         "It cannot connect to example.test:80."},
        {"trailing line feed is sent too", "Timeout of Keep-Alive.\n", "Timeout of Keep-Alive.\n"},
        {"markup from the request", "<script>alert(\"x\")</script> & co",
         "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; co"},
        {"already escaped text is escaped again", "&amp;", "&amp;amp;"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(page_for(c.message), status_and_header + page_head + c.shown + page_tail);
        EXPECT_EQ(composed(c.message), page_for(c.message));
    }
}

// The longest message a connection can carry, made wholly of the character with the longest
// reference: the page must hold every reference and nothing past the message's capacity.
TEST(ErrorPage, LongestMessageOfQuotesIsEscapedWhole) {
    std::string quotes(message_capacity - 1, '"');
    std::string expected;
    for (std::size_t i = 0; i < quotes.size(); ++i) {
        expected += "&quot;";
    }
    EXPECT_EQ(page_for(quotes.c_str()), status_and_header + page_head + expected + page_tail);
    EXPECT_EQ(composed(quotes.c_str()), page_for(quotes.c_str()));
}

// A page for a client that has gone waits for nothing and counts nothing: every send fails
// at once, well before the ten seconds a single send may wait for a slow client, and no
// traffic counter moves.
TEST(ErrorPage, ClientThatHasGoneCostsNothing) {
    timing().wait_slice_ms = 100;
    timing().transfer_slices = 100;
    ScriptedPeer client;
    client.play({testing::drop_step()});
    client.wait_script();
    const long in_before = bytes_in_total();
    const long out_before = bytes_out_total();
    const auto start = std::chrono::steady_clock::now();
    send_error_page(client.near_end(), "It cannot connect to example.test:80.");
    const auto took = std::chrono::steady_clock::now() - start;
    reset_timing();
    EXPECT_LT(took, std::chrono::seconds(5)) << "a send waited for the client that has gone";
    EXPECT_EQ(bytes_in_total(), in_before);
    EXPECT_EQ(bytes_out_total(), out_before);
}

}  // namespace
}  // namespace tarnovex
