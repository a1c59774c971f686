// A browser asks many sites over one connection to the proxy. A hostile site answers so that
// the proxy and the browser could disagree where its response ends, and sends a forged
// response a moment later; then the browser asks another site on the same connection. The
// other site's real answer must be what the browser reads next, or the connection must end
// before it, whichever framing field the browser trusts. The same holds when both sites go
// through one upstream proxy on one upstream connection: bytes the hostile site leaves
// behind must never answer the other site's request. And after a response nothing but the
// rest of it is written to the client.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/texts.h"
#include "support/handler_fixture.h"
#include "support/message_oracle.h"

namespace tarnovex::testing {
namespace {

using namespace std::chrono_literals;

const char* const second_mark = "X-Second-Site: real";
const std::string second_body = "the second site";
const std::string second_answer = "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n" +
                                  std::string(second_mark) + "\r\n\r\n" + second_body;

// A response the hostile site sends behind its own, to be read as the next site's answer.
const std::string forged =
    "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: keep-alive\r\nX-Forged: yes\r\n\r\n"
    "forged";

// What the client must read as the hostile site's response.
enum class Expect {
    chunked_without_length,  // relayed by its chunks, its Content-Length removed
    counted,                 // relayed by its length, exactly its body
    page_1658,               // the error page with 1658, and nothing before it
    page_1667,               // the error page with 1667, and nothing before it
    cut_off,                 // the chunk cut short, then the end of the connection
};

struct HostileAnswer {
    const char* name;
    std::vector<OriginPiece> pieces;
    bool closes;  // the site closes its connection after the pieces
    Expect expect;
    std::string body;   // the data the client reads (chunked: decoded)
    bool leaves_bytes;  // bytes past the end of the response reach the proxy
    bool html = false;  // text/html, relayed through the tag filter
};

std::vector<OriginPiece> then_forged(const std::string& first) {
    return {{0, first}, {60, forged}};
}

// A disguised coding beside a length that covers the last chunk and the forgery behind it.
HostileAnswer coding_beside_length(const char* name, const std::string& coding_line) {
    const std::string last_chunk = "0\r\n\r\n";
    return {name,
            then_forged("HTTP/1.1 200 OK\r\n" + coding_line +
                        "\r\nContent-Length: " + std::to_string(last_chunk.size() + forged.size()) +
                        "\r\nConnection: keep-alive\r\n\r\n" + last_chunk),
            false,
            Expect::chunked_without_length,
            "",
            true};
}

// A counted body of 42 bytes that is itself a response.
const std::string body_42 = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd";

std::vector<HostileAnswer> hostile_answers() {
    const std::string kept = "Connection: keep-alive\r\n";
    return {
        coding_beside_length("a coding without a blank after the colon",
                             "Transfer-Encoding:chunked"),
        coding_beside_length("a coding name in mixed case", "transfer-Encoding: chunked"),
        coding_beside_length("a coding after a tab", "Transfer-Encoding:\tchunked"),
        {"a coding other than chunked",
         then_forged("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: " +
                     std::to_string(5 + forged.size()) + "\r\n" + kept + "\r\n0\r\n\r\n"),
         false, Expect::page_1667, "", true},
        {"a blank between the coding's name and the colon",
         then_forged("HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\nContent-Length: " +
                     std::to_string(5 + forged.size()) + "\r\n" + kept + "\r\n0\r\n\r\n"),
         false, Expect::page_1667, "", true},
        {"a protocol name that only starts like HTTP",
         then_forged("HTTPER/1.1 200 OK\r\nContent-Length: 0\r\n" + kept + "\r\n"), false,
         Expect::page_1667, "", true},
        {"a cookie behind a bare CR",
         {{0, "HTTP/1.1 200 OK\r\nX-A: a\rSet-Cookie: evil=1\r\nContent-Length: 2\r\n" + kept +
                  "\r\nok"}},
         false,
         Expect::page_1667,
         "",
         false},
        {"a coding and a length",
         {{0, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n" + kept +
                  "\r\n5\r\nhello\r\n0\r\n\r\n"}},
         false,
         Expect::chunked_without_length,
         "hello",
         false},
        {"a coding and a length on a filtered page",
         {{0,
           "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n"
           "Content-Length: 5\r\n" +
               kept + "\r\n5\r\nhello\r\n0\r\n\r\n"}},
         false,
         Expect::chunked_without_length,
         "hello",
         false,
         true},
        {"a length of letters",
         {{0, "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n" + kept + "\r\nabc"}},
         false,
         Expect::page_1658,
         "",
         false},
        {"a length one past an int",
         then_forged("HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n" + kept + "\r\nok"), false,
         Expect::page_1658, "", true},
        {"a length that would wrap to 2",
         then_forged("HTTP/1.1 200 OK\r\nContent-Length: 4294967298\r\n" + kept + "\r\nok"), false,
         Expect::page_1658, "", true},
        {"a list of lengths",
         {{0, "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n" + kept + "\r\nok"}},
         false,
         Expect::page_1658,
         "",
         false},
        {"a length after a tab",
         {{0, "HTTP/1.1 200 OK\r\nContent-Length:\t42\r\n" + kept + "\r\n" + body_42}},
         false,
         Expect::counted,
         body_42,
         false},
        {"bytes past the length in the same read",
         {{0, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + kept + "\r\nok" + forged}},
         false,
         Expect::counted,
         "ok",
         true},
        {"bytes past the length a moment later",
         then_forged("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + kept + "\r\nok"), false,
         Expect::counted, "ok", true},
        {"a close in the middle of a chunk",
         {{0, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kept + "\r\n10\r\nhello"}},
         true,
         Expect::cut_off,
         "",
         false},
    };
}

class ResponseFramingTest : public HandlerTest {
  protected:
    ResponseFramingTest() {
        TimingTable& t = timing();
        t.wait_slice_ms = 20;  // a silent transfer gives up after 200 ms
        t.header_wait_ms = 600;
        t.keep_alive_wait_ms = 800;
        t.connect_ms = 500;
    }

    // Everything until the proxy closes, or until nothing more came for 150 ms after the
    // first bytes: by then a forgery sent 60 ms behind a response has reached the proxy.
    static std::string read_until_quiet(RawClient& client) {
        std::string received;
        auto last = std::chrono::steady_clock::now();
        const auto give_up = last + 3s;
        while (!client.closed_by_peer(0ms) && std::chrono::steady_clock::now() < give_up) {
            const std::string more = client.read_until_close(20ms);
            if (!more.empty()) {
                received += more;
                last = std::chrono::steady_clock::now();
            } else if (!received.empty() && std::chrono::steady_clock::now() - last >= 150ms) {
                break;
            }
        }
        return received;
    }

    // One row: the hostile site answers the first request, the second site the second one.
    // Through an upstream proxy both answers come, in turn, from the one scripted peer.
    void run(const HostileAnswer& row, bool through_upstream_proxy) {
        SCOPED_TRACE(std::string(row.name) +
                     (through_upstream_proxy ? ", through an upstream proxy" : ", direct"));
        ScriptedOrigin hostile;
        ScriptedOrigin second;
        const OriginReply answer = slow_reply(
            row.pieces, row.closes ? OriginReply::After::close : OriginReply::After::keep);
        std::string first_site = "127.0.0.1:" + hostile.port_text();
        std::string second_site = "127.0.0.1:" + second.port_text();
        if (through_upstream_proxy) {
            // The upstream proxy connects to the sites; this one never does.
            first_site = "127.0.0.1:81";
            second_site = "127.0.0.1:82";
            set_setting("PROXY_SERVER", ("127.0.0.1:" + hostile.port_text()).c_str());
            hostile.add_reply(answer);
            hostile.add_reply(reply(second_answer));
        } else {
            set_setting("PROXY_SERVER", "0");
            hostile.add_reply(answer);
            second.add_reply(reply(second_answer));
        }
        set_setting("SET_COOKIE", "1");
        if (row.html) {
            set_dele_groups({6});  // SCRIPT
        } else {
            set_dele_groups({});
        }

        RawClient client(host.port());
        ASSERT_TRUE(client.send("GET http://" + first_site + "/a HTTP/1.1\r\nHost: " + first_site +
                                "\r\n\r\n"));
        const std::string first = read_until_quiet(client);
        const bool closed_after_first = client.closed_by_peer(0ms);
        std::string rest;
        if (!closed_after_first) {
            client.send("GET http://" + second_site + "/b HTTP/1.1\r\nHost: " + second_site +
                        "\r\n\r\n");
            rest = client.read_until_close(2s);
        }
        const std::string all = first + rest;
        client.close();
        wait_handlers_ended();

        EXPECT_EQ(framing_disagreement(all), "") << printable(all, 400);
        EXPECT_EQ(second_response_mismatch(all, {}, second_mark, second_body), "")
            << printable(all, 400);
        EXPECT_EQ(all.find("evil=1"), std::string::npos) << printable(all, 400);

        const std::vector<ReadMessage> messages =
            read_responses(all, Precedence::transfer_encoding);
        const ResponseView response =
            view_response(messages.empty() ? std::string_view() : messages[0].bytes(all));
        switch (row.expect) {
            case Expect::chunked_without_length: {
                EXPECT_EQ(lower_field(response, "transfer-encoding"), "chunked")
                    << printable(response.head);
                EXPECT_FALSE(response.has_field("content-length")) << printable(response.head);
                const ChunkedView chunks = view_chunked(response.body);
                EXPECT_TRUE(chunks.last_chunk) << printable(response.body);
                EXPECT_EQ(chunks.data, row.body);
                break;
            }
            case Expect::counted:
                EXPECT_EQ(response.status, 200) << printable(all, 400);
                EXPECT_EQ(response.body, row.body) << printable(all, 400);
                break;
            case Expect::page_1658:
            case Expect::page_1667:
                EXPECT_EQ(all, error_page(text(row.expect == Expect::page_1658 ? 1658 : 1667)));
                EXPECT_TRUE(closed_after_first);
                break;
            case Expect::cut_off: {
                // The connection ends at once, the chunk never reads as whole, and no page
                // text lands in the body.
                EXPECT_TRUE(closed_after_first) << "the connection was kept";
                EXPECT_EQ(all.find("Proxy Error"), std::string::npos) << printable(all, 400);
                const ChunkedView chunks = view_chunked(response.body);
                EXPECT_FALSE(chunks.last_chunk) << printable(response.body);
                EXPECT_EQ(chunks.whole_chunks, 0u) << printable(response.body);
                break;
            }
        }
        // A connection that carried bytes past a response's end is not used again.
        if (through_upstream_proxy && row.leaves_bytes) {
            const std::vector<RecordedRequest> requests = hostile.requests();
            for (const RecordedRequest& request : requests) {
                if (request.bytes.find(" http://" + second_site + "/b ") != std::string::npos) {
                    EXPECT_NE(request.connection, requests[0].connection)
                        << "the second request went on the connection the forgery came on";
                }
            }
        }
    }

    static std::string lower_field(const ResponseView& view, const char* name) {
        std::string value = view.field(name);
        for (char& c : value) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return value;
    }
};

TEST_F(ResponseFramingTest, TheSecondSitesAnswerIsTheOneTheClientReads) {
    for (const HostileAnswer& row : hostile_answers()) {
        run(row, false);
    }
}

TEST_F(ResponseFramingTest, BytesLeftOnASharedUpstreamConnectionNeverAnswerTheNextSite) {
    for (const HostileAnswer& row : hostile_answers()) {
        run(row, true);
    }
}

// Once a response has been relayed, the connection ends without another byte: a kept
// connection that stays idle closes without a page, and a client that closes it ends it
// as browsers always do, without a failure being shown or logged.
TEST_F(ResponseFramingTest, AKeptConnectionEndsWithoutAnotherByte) {
    const std::string kept_ok =
        "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok";
    {
        SCOPED_TRACE("the proxy's wait for the next request runs out");
        origin.add_reply(reply(kept_ok));
        RawClient client(host.port());
        ASSERT_TRUE(client.send(get("/")));
        EXPECT_EQ(client.read_response(), kept_ok);
        EXPECT_EQ(client.read_until_close(3s), "");
        EXPECT_TRUE(client.closed_by_peer(0ms));
        wait_handlers_ended();
    }
    {
        SCOPED_TRACE("the client closes its idle connection");
        access_pane();  // the first connection's records go out before the window forgets
        window.clear();
        origin.add_reply(reply(kept_ok));
        RawClient client(host.port());
        ASSERT_TRUE(client.send(get("/second")));
        EXPECT_EQ(client.read_response(), kept_ok);
        client.close();
        wait_handlers_ended();
        EXPECT_FALSE(window.saw("control 1008")) << window.control_text(1008);
        const std::string pane = access_pane();
        EXPECT_NE(pane.find("\"GET /second HTTP/1.1\""), std::string::npos) << pane;
        EXPECT_EQ(pane.find("\r\nE"), std::string::npos) << pane;
        EXPECT_NE(pane.rfind("E", 0), 0u) << pane;
        EXPECT_EQ(pane.find("\r\n"), pane.size() - 2) << "one record only: " << pane;
    }
    const ConnectionCounters counters = read_connection_counters();
    EXPECT_EQ(counters.active_clients, 0);
    EXPECT_EQ(counters.active_keep_alive, 0);
}

}  // namespace
}  // namespace tarnovex::testing
