// Faults in the middle of an exchange. Once a response's head has reached the client, a
// body that breaks off ends the client connection at once: a page or a kept connection
// would put bytes into that body which the site never sent. And a request is sent a second
// time only when sending it twice changes nothing: a form the user submitted must reach the
// site once, whether the site stays silent, closes, or the user presses Clear.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/listener.h"
#include "net/transfers.h"
#include "support/handler_fixture.h"
#include "support/message_oracle.h"

namespace tarnovex::testing {
namespace {

using namespace std::chrono_literals;

const std::string ok_answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class FramingFaultTest : public HandlerTest {
  protected:
    FramingFaultTest() {
        TimingTable& t = timing();
        t.wait_slice_ms = 20;  // a silent transfer gives up after 200 ms
        t.header_wait_ms = 400;
        // A connection that is still open after a failure has been kept: it would stay open
        // far longer than the wait for its close.
        t.keep_alive_wait_ms = long_wait_ms;
        t.connect_ms = 500;
        t.clear_ms = 300;
    }
};

// Every case has a site of its own, so that an answer one case left unused cannot answer
// the next.

// The requests the site received, once every connection to it has ended.
std::size_t copies(const ScriptedOrigin& site) {
    EXPECT_TRUE(site.wait_all_closed(3s));
    return site.requests().size();
}

// A request's header for the site, with a Content-Length when `body` is not empty.
std::string head_for(const ScriptedOrigin& site, const std::string& method,
                     const std::string& body) {
    const std::string authority = "127.0.0.1:" + site.port_text();
    return method + " http://" + authority + "/form HTTP/1.1\r\nHost: " + authority + "\r\n" +
           (body.empty() ? std::string()
                         : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
           "\r\n";
}

struct BodyFault {
    const char* name;
    std::vector<OriginPiece> pieces;
    bool closes;                    // else the site goes silent
    bool filtered = false;          // a page relayed through the tag filter
    std::string whole_chunks = "";  // the data of the chunks the site sent whole
};

TEST_F(FramingFaultTest, ABodyThatBreaksOffEndsTheClientConnectionAtOnce) {
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
    const std::string page =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
        "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
    const std::string counted =
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: keep-alive\r\n\r\n";
    const std::vector<BodyFault> faults = {
        {"a close inside a chunk that came with the head", {{0, chunked + "10\r\nhello"}}, true},
        {"a close inside a chunk that came later", {{0, chunked}, {30, "10\r\nhello"}}, true},
        {"a close inside the second chunk",
         {{0, chunked + "5\r\nhello\r\n"}, {30, "10\r\nab"}},
         true,
         false,
         "hello"},
        {"a size line that is no number",
         {{0, chunked + "5\r\nhello\r\nzz\r\n"}},
         false,
         false,
         "hello"},
        {"a site that goes silent inside a chunk", {{0, chunked + "10\r\nhello"}}, false},
        {"a close inside a counted body", {{0, counted + "0123456789"}}, true},
        {"a site that goes silent inside a counted body", {{0, counted + "0123456789"}}, false},
        {"a close inside a chunk of a filtered page", {{0, page + "10\r\n<p>hello"}}, true, true},
    };
    for (const BodyFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        window.clear();
        set_dele_groups(fault.filtered ? std::initializer_list<int>{6}
                                       : std::initializer_list<int>{});
        ScriptedOrigin site;
        site.add_reply(slow_reply(
            fault.pieces, fault.closes ? OriginReply::After::close : OriginReply::After::keep));
        RawClient client(host.port());
        ASSERT_TRUE(client.send(head_for(site, "GET", "")));
        const std::string received = client.read_until_close(closing_wait);
        EXPECT_TRUE(client.closed_by_peer(0ms)) << "the connection was kept";
        EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << printable(received);
        EXPECT_EQ(received.find("Proxy Error"), std::string::npos) << printable(received);
        const std::vector<ReadMessage> read =
            read_responses(received, Precedence::transfer_encoding);
        ASSERT_EQ(read.size(), 1u) << printable(received);
        EXPECT_FALSE(read[0].complete)
            << "the client cannot tell the body is cut short: " << printable(received);
        // A chunk is forwarded with the size the site gave it, never as a shorter whole one.
        // (The tag filter sends chunks of its own output's size: there only the missing last
        // chunk tells the client.)
        const ResponseView response = view_response(received);
        if (response.has_field("transfer-encoding") && !fault.filtered) {
            EXPECT_EQ(view_chunked(response.body).data, fault.whole_chunks)
                << printable(response.body);
        }
        client.close();
        wait_handlers_ended();
        // The exchange failed: its message is shown and its record marked.
        EXPECT_TRUE(window.saw("control 1008 = "));
        EXPECT_EQ(access_pane().rfind("E127.0.0.1 - ", 0), 0u) << access_pane();
    }
}

// How the client sends the body of a request.
enum class Body { none, with_header, streamed };

// Where the request goes out: on the upstream connection kept from a first exchange, or on
// one opened for it.
enum class Upstream { kept, fresh };

struct Resend {
    const char* name;
    const char* method;
    Body body;
    Upstream upstream;
    OriginReply failure;  // what the site does with the first copy
    std::size_t copies;   // copies the site must receive
};

// The one failure that is sent again is the race of a server closing its idle kept
// connection as the request goes out on it: it ended before a byte of an answer, so the
// server cannot have answered it. Anything else may follow a server that acted on it.
TEST_F(FramingFaultTest, ARequestIsSentAgainOnlyWhenThatChangesNothing) {
    const OriginReply silent = slow_reply({}, OriginReply::After::keep);
    const OriginReply continue_then_close = reply_then_close("HTTP/1.1 100 Continue\r\n\r\n");
    const OriginReply long_head =
        reply_then_close("HTTP/1.1 200 OK\r\nX-Long: " + std::string(header_capacity, 'a'));
    const OriginReply head_by_lines = slow_reply(
        {{0, "HTTP/1.1 200 OK\r\n"}, {30, "Content-Length: 2\r\n"}, {30, "X-Late: 1\r\n"}},
        OriginReply::After::close);
    const std::vector<Resend> cases = {
        {"a GET whose kept connection closes without an answer", "GET", Body::none, Upstream::kept,
         close_without_reply(), 2},
        {"a PUT whose body came with its header", "PUT", Body::with_header, Upstream::kept,
         close_without_reply(), 2},
        {"a GET on a fresh connection that closes without an answer", "GET", Body::none,
         Upstream::fresh, close_without_reply(), 1},
        {"a GET answered with a head past the limit", "GET", Body::none, Upstream::kept, long_head,
         1},
        {"a GET answered a line at a time, then closed", "GET", Body::none, Upstream::kept,
         head_by_lines, 1},
        {"a GET whose site stays silent past the header wait", "GET", Body::none, Upstream::kept,
         silent, 1},
        {"a POST whose site closes without an answer", "POST", Body::with_header, Upstream::kept,
         close_without_reply(), 1},
        {"a POST whose site stays silent past the header wait", "POST", Body::with_header,
         Upstream::kept, silent, 1},
        {"a POST whose site sends 100 Continue and closes", "POST", Body::with_header,
         Upstream::kept, continue_then_close, 1},
        {"a POST whose body was streamed", "POST", Body::streamed, Upstream::kept,
         close_without_reply(), 1},
        {"a PUT whose body was streamed", "PUT", Body::streamed, Upstream::kept,
         close_without_reply(), 1},
    };
    const std::string kept_answer =
        "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok";
    const std::string body = "name=value&submit=once";
    for (const Resend& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedOrigin site;
        const bool kept = c.upstream == Upstream::kept;
        if (kept) {
            site.add_reply(reply(kept_answer));
        }
        site.add_reply(c.failure);
        site.add_reply(reply(ok_answer));
        const std::string sent_body = c.body == Body::none ? std::string() : body;
        RawClient client(host.port());
        if (kept) {
            ASSERT_TRUE(client.send(head_for(site, "GET", "")));
            ASSERT_EQ(client.read_response(), kept_answer);
        }
        if (c.body == Body::streamed) {
            ASSERT_TRUE(client.send(head_for(site, c.method, sent_body)));
            std::this_thread::sleep_for(60ms);
            ASSERT_TRUE(client.send(sent_body));
        } else {
            ASSERT_TRUE(client.send(head_for(site, c.method, sent_body) + sent_body));
        }
        const std::string received = client.read_until_close(closing_wait);
        EXPECT_TRUE(client.closed_by_peer(0ms));
        client.close();
        wait_handlers_ended();
        EXPECT_EQ(copies(site) - (kept ? 1 : 0), c.copies);
        if (c.copies == 2) {
            EXPECT_EQ(received, ok_answer) << "the copy sent again was answered";
        } else {
            EXPECT_EQ(received.find("200 OK"), std::string::npos) << printable(received);
        }
    }
}

struct Cleared {
    const char* name;
    const char* method;
    bool upload;  // else a request without a body
};

// Clear ends every transfer; a request that was under way must not go out again when the
// transfers end.
TEST_F(FramingFaultTest, ClearNeverCausesARequestToBeSentAgain) {
    timing().wait_slice_ms = 50;  // a silent upload would give up only after 500 ms
    const std::vector<Cleared> cases = {
        {"a POST upload under way", "POST", true},
        {"a PUT upload under way", "PUT", true},
        {"a GET waiting for its answer", "GET", false},
    };
    const std::string upload(100000, 'a');
    for (const Cleared& c : cases) {
        SCOPED_TRACE(c.name);
        // The site reads a GET and stays silent; an upload never ends for it.
        ScriptedOrigin site;
        site.add_reply(slow_reply({}, OriginReply::After::keep));
        site.add_reply(reply(ok_answer));
        RawClient client(host.port());
        ASSERT_TRUE(client.send(c.upload ? head_for(site, c.method, upload) + upload.substr(0, 1000)
                                         : head_for(site, c.method, "")));
        std::this_thread::sleep_for(150ms);
        std::thread clear(abort_all_transfers);
        const std::string received = client.read_until_close(closing_wait);
        clear.join();
        EXPECT_TRUE(client.closed_by_peer(0ms));
        EXPECT_EQ(received.find("200 OK"), std::string::npos) << printable(received);
        client.close();
        wait_handlers_ended();
        EXPECT_EQ(copies(site), 1u);
    }
}

}  // namespace
}  // namespace tarnovex::testing
