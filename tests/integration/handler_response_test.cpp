// The response side of the connection handler, end to end on loopback: what the client
// receives for what the origin answers, how bodies are relayed, and when connections stay.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "settings/list_edits.h"
#include "support/early_answer.h"
#include "support/handler_fixture.h"

namespace tarnovex::testing {
namespace {

using namespace std::chrono_literals;

const std::string kept_ok =
    "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok";

class ResponseSideTest : public HandlerTest {};

TEST_F(ResponseSideTest, KeptAliveRequestsToOneHostShareOneUpstreamConnection) {
    origin.add_reply(reply(kept_ok));
    origin.add_reply(reply(kept_ok));
    RawClient client(host.port());
    ASSERT_TRUE(client.send(get("/one")));
    EXPECT_EQ(client.read_response(), kept_ok);
    ASSERT_TRUE(client.send(get("/two")));
    EXPECT_EQ(client.read_response(), kept_ok);
    ASSERT_TRUE(origin.wait_for_requests(2));
    EXPECT_EQ(origin.connections(), 1);
    // Connections are numbered from 0 in the order they were made, so 0 for the second request
    // means it travelled over the connection of the first.
    EXPECT_EQ(origin.requests()[1].connection, 0);
}

TEST_F(ResponseSideTest, AnotherHostClosesTheKeptUpstreamAndOpensANewOne) {
    ScriptedOrigin other;
    origin.add_reply(reply(kept_ok));
    other.add_reply(reply(kept_ok));
    RawClient client(host.port());
    ASSERT_TRUE(client.send(get("/one")));
    EXPECT_EQ(client.read_response(), kept_ok);
    ASSERT_TRUE(client.send("GET http://127.0.0.1:" + other.port_text() +
                            "/two HTTP/1.1\r\nHost: 127.0.0.1:" + other.port_text() + "\r\n\r\n"));
    EXPECT_EQ(client.read_response(), kept_ok);
    // The client is still connected here, so the first upstream was closed by the change of host
    // and not by the end of the handler.
    EXPECT_TRUE(origin.wait_all_closed());
    ASSERT_TRUE(other.wait_for_requests(1));
    EXPECT_EQ(other.requests()[0].bytes.rfind("GET /two HTTP/1.1\r\n", 0), 0u);
}

// A kept upstream connection carries the next request only when that goes to the same host
// and the same port: an origin on the same address and another port gets a connection of its
// own, and the kept one never sees the request.
TEST_F(ResponseSideTest, AKeptUpstreamCarriesTheNextRequestOnlyToItsOwnHostAndPort) {
    struct Case {
        const char* name;
        bool same_port;
    };
    const Case cases[] = {
        {"the same host and port", true},
        {"the same host on another port", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedOrigin first;
        ScriptedOrigin other;
        ScriptedOrigin& second = c.same_port ? first : other;
        first.add_reply(reply(kept_ok));
        second.add_reply(reply(kept_ok));
        auto get_from = [](const ScriptedOrigin& to, const std::string& path) {
            return "GET http://127.0.0.1:" + to.port_text() + path +
                   " HTTP/1.1\r\nHost: 127.0.0.1:" + to.port_text() + "\r\n\r\n";
        };
        RawClient client(host.port());
        ASSERT_TRUE(client.send(get_from(first, "/one")));
        EXPECT_EQ(client.read_response(), kept_ok);
        ASSERT_TRUE(client.send(get_from(second, "/two")));
        EXPECT_EQ(client.read_response(), kept_ok);
        ASSERT_TRUE(second.wait_for_requests(c.same_port ? 2 : 1));
        const std::vector<RecordedRequest> to_first = first.requests();
        const std::vector<RecordedRequest> to_second = second.requests();
        ASSERT_EQ(to_first.size(), c.same_port ? 2u : 1u);
        EXPECT_EQ(to_second.back().bytes.rfind("GET /two HTTP/1.1\r\n", 0), 0u);
        if (c.same_port) {
            EXPECT_EQ(first.connections(), 1);
            EXPECT_EQ(to_second.back().connection, 0);
        } else {
            EXPECT_EQ(other.connections(), 1);
            EXPECT_TRUE(first.wait_all_closed()) << "the connection to the other port stays open";
        }
    }
}

TEST_F(ResponseSideTest, AKeptUpstreamTheServerClosedMeanwhileIsReplacedByANewOne) {
    // The server promises keep-alive and closes all the same.
    origin.add_reply(reply_then_close(kept_ok));
    origin.add_reply(reply(kept_ok));
    RawClient client(host.port());
    ASSERT_TRUE(client.send(get("/one")));
    EXPECT_EQ(client.read_response(), kept_ok);
    // The close must be complete before /two is sent, or the request could still go out over the
    // old connection and the test would depend on timing.
    ASSERT_TRUE(origin.wait_all_closed());
    ASSERT_TRUE(client.send(get("/two")));
    EXPECT_EQ(client.read_response(), kept_ok);
    ASSERT_TRUE(origin.wait_for_requests(2));
    EXPECT_EQ(origin.requests()[1].connection, 1);
}

// A request that does the same when done twice, with its whole body in hand, is sent again
// over a new connection when the kept one fails to answer; a POST never is: the server may
// have acted on it before the connection went.
TEST_F(ResponseSideTest, AFailedResponseReadIsRetriedOnlyForARequestThatMaySafelyGoTwice) {
    for (const std::string method : {"PUT", "POST"}) {
        SCOPED_TRACE(method);
        const bool retried = method == "PUT";
        ScriptedOrigin server;
        // The kept connection takes the second request and closes without an answer.
        server.add_reply(reply(kept_ok));
        server.add_reply(close_without_reply());
        server.add_reply(reply(kept_ok));
        const std::string authority = "127.0.0.1:" + server.port_text();
        const std::string second = method + " http://" + authority +
                                   "/two HTTP/1.1\r\nHost: " + authority +
                                   "\r\nContent-Length: 3\r\n\r\nabc";
        RawClient client(host.port());
        ASSERT_TRUE(client.send("GET http://" + authority + "/one HTTP/1.1\r\nHost: " + authority +
                                "\r\n\r\n"));
        EXPECT_EQ(client.read_response(), kept_ok);
        // Read after the first exchange, so that the difference taken at the end holds the second
        // request alone.
        const long out_before = bytes_out_total();
        ASSERT_TRUE(client.send(second));
        const std::string forwarded =
            method + " /two HTTP/1.1\r\nHost: " + authority + "\r\nContent-Length: 3\r\n\r\nabc";
        if (retried) {
            EXPECT_EQ(client.read_response(), kept_ok);
            ASSERT_TRUE(server.wait_for_requests(3));
        } else {
            EXPECT_NE(client.read_until_close().find(
                          "The error occurred when TARNOVEX received it from the server."),
                      std::string::npos);
            // Gives a wrong second send the time to arrive; without the pause the count of two
            // could be checked too early and pass.
            std::this_thread::sleep_for(100ms);
        }
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), retried ? 3u : 2u);
        EXPECT_EQ(requests[1].connection, 0);
        EXPECT_EQ(requests[1].bytes, forwarded);
        if (retried) {
            // The first try went over the kept connection 0, the repeat over a new one, since the
            // server had closed the old one without answering.
            EXPECT_EQ(requests[2].connection, 1);
            EXPECT_EQ(requests[2].bytes, forwarded);
        }
        // The handler may be waiting for a further request on a kept connection, so the client has
        // to close before the wait for its end, and the counter is read once it no longer moves.
        client.close();
        wait_handlers_ended();
        // What was sent again is not counted as outgoing a second time.
        EXPECT_EQ(bytes_out_total() - out_before, static_cast<long>(requests[1].bytes.size()));
    }
}

TEST_F(ResponseSideTest, AServerThatNeverAnswersEndsTheExchangeAfterOneRetry) {
    origin.add_reply(reply(kept_ok));
    origin.add_reply(close_without_reply());
    origin.add_reply(close_without_reply());
    RawClient client(host.port());
    ASSERT_TRUE(client.send(get("/")));
    EXPECT_EQ(client.read_response(), kept_ok);
    ASSERT_TRUE(client.send(get("/")));
    const std::string message = "The error occurred when TARNOVEX received it from the server.\n";
    EXPECT_EQ(client.read_until_close(),
              "HTTP/1.0 500 InternalServerError\r\n\r\n<html><head><title>Proxy Error</title>"
              "</head>\r\n<body>" +
                  message + "</body></html>\r\n");
    wait_handlers_ended();
    EXPECT_EQ(window.control_text(1008), message);
    // The kept connection closed unanswered, and so did the one opened for the retry.
    const auto requests = origin.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].bytes, requests[2].bytes);
    EXPECT_EQ(requests[1].connection, 0);
    EXPECT_EQ(requests[2].connection, 1);
}

// An interim response is no answer yet: it is relayed with its own header and no body, and the
// handler goes on until the final header comes, whether that is already received, cut in two or
// still on its way.
TEST_F(ResponseSideTest, InterimResponsesAreRelayedAndTheFinalResponseFollows) {
    struct Case {
        const char* name;
        OriginReply answer;
    };
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string processing = "HTTP/1.1 102 Processing\r\n\r\n";
    // In the third case, 21 cuts kept_ok four bytes behind its 17-byte status line, in the middle
    // of the word Connection, so the final header is incomplete when the interim one has been
    // dealt with.
    const std::vector<Case> cases = {
        {"100 and 200 in one piece", reply(interim + kept_ok)},
        {"100, then 200 a moment later",
         slow_reply({{0, interim}, {100, kept_ok}}, OriginReply::After::keep)},
        {"the final header cut behind the interim one",
         slow_reply({{0, interim + kept_ok.substr(0, 21)}, {100, kept_ok.substr(21)}},
                    OriginReply::After::keep)},
        {"102, then 200", reply(processing + kept_ok)},
    };
    // The rule marks the headers the handler relays, which shows that receive rules run on interim
    // responses as well as on the final one.
    add_rule(settings().RECV_HEADER_LIST, "TRUE", "add", "X-Seen", "1");
    const std::string seen_ok =
        "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\nX-seen: 1\r\n\r\nok";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        origin.add_reply(c.answer);
        RawClient client(host.port());
        ASSERT_TRUE(client.send(get("/")));
        const std::string first = client.read_response();
        EXPECT_EQ(first.substr(first.find("\r\n")), "\r\nX-seen: 1\r\n\r\n");
        EXPECT_EQ(client.read_response(), seen_ok);
    }
}

// After a 101 the bytes are no longer HTTP messages. The handler passes the header on and ends the
// connection instead of relaying the new protocol.
TEST_F(ResponseSideTest, SwitchingProtocolsEndsTheConnection) {
    use_long_waits();
    origin.add_reply(reply("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"));
    RawClient client(host.port());
    ASSERT_TRUE(client.send(get("/", "Upgrade: websocket\r\nConnection: Upgrade\r\n")));
    EXPECT_EQ(client.read_until_close(closing_wait),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
    EXPECT_TRUE(client.closed_by_peer(0ms));
}

TEST_F(ResponseSideTest, ResponsesThatHaveNoBodyWhateverTheirHeaderSays) {
    struct Case {
        const char* name;
        const char* method;
        std::string answer;
    };
    // Status and method decide before the header does. The 204 announces 5 bytes and the first
    // HEAD answer 10 that never come, so a handler that believed the fields would wait for them.
    // The header itself is still passed on unchanged.
    const std::vector<Case> cases = {
        {"304 without a length", "GET",
         "HTTP/1.1 304 Not Modified\r\nConnection: Keep-Alive\r\nETag: \"x\"\r\n\r\n"},
        {"204 with a stray length", "GET",
         "HTTP/1.1 204 No Content\r\nConnection: Keep-Alive\r\nContent-Length: 5\r\n\r\n"},
        {"304 that says chunked", "GET",
         "HTTP/1.1 304 Not Modified\r\nConnection: Keep-Alive\r\nTransfer-Encoding: "
         "chunked\r\n\r\n"},
        {"HEAD with the length of the page", "HEAD",
         "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 10\r\n\r\n"},
        {"HEAD of a chunked page", "HEAD",
         "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        origin.add_reply(reply(c.answer));
        origin.add_reply(reply(kept_ok));
        const int connections = origin.connections();
        RawClient client(host.port());
        ASSERT_TRUE(client.send(std::string(c.method) + " " + url("/") +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + origin.port_text() + "\r\n\r\n"));
        // The argument tells the client to stop behind the header as well, or its own reader would
        // wait for the announced body.
        EXPECT_EQ(client.read_response(true), c.answer);
        // Nothing was waited for, and the next request goes over the same upstream.
        ASSERT_TRUE(client.send(get("/next")));
        EXPECT_EQ(client.read_response(), kept_ok);
        EXPECT_EQ(origin.connections(), connections + 1);
    }
}

// HTML that comes with a length is sent without it, and the close marks the end, even though this
// page is not changed. Content-Length and the Keep-Alive promise go, and Connection: close is
// added behind the remaining field.
TEST_F(ResponseSideTest, HtmlWithALengthIsSentToTheEndOfTheConnection) {
    use_long_waits();
    // The origin does not close, so the handler must still use the length of 11, nine bytes of
    // markup and a CRLF, to know when the page is complete.
    origin.add_reply(reply(
        "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: text/html; charset=utf-8\r\n"
        "Content-Length: 11\r\n\r\n<p>hi</p>\r\n"));
    RawClient client(host.port());
    ASSERT_TRUE(client.send(get("/")));
    EXPECT_EQ(client.read_until_close(closing_wait),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: "
              "close\r\n\r\n<p>hi</p>\r\n");
    EXPECT_TRUE(client.closed_by_peer(0ms));
}

// An answer without a body to a page that ends its connection (a HEAD, a 304) ends it too,
// and its head says so in place of the origin's keep-alive, so the client never sends its
// next request into a connection that is about to close.
TEST_F(ResponseSideTest, AnHtmlAnswerWithoutABodySaysThatItEndsTheConnection) {
    use_long_waits();
    struct Case {
        const char* name;
        const char* method;
        const char* status;
        const char* length;
    };
    const Case cases[] = {
        {"HEAD of a page with a length", "HEAD", "200 OK", "Content-Length: 10\r\n"},
        {"304 of a page", "GET", "304 Not Modified", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        origin.add_reply(reply(std::string("HTTP/1.1 ") + c.status +
                               "\r\nConnection: Keep-Alive\r\nContent-Type: text/html\r\n" +
                               c.length + "\r\n"));
        RawClient client(host.port());
        ASSERT_TRUE(client.send(std::string(c.method) + " " + url("/") +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + origin.port_text() + "\r\n\r\n"));
        EXPECT_EQ(client.read_until_close(closing_wait),
                  std::string("HTTP/1.1 ") + c.status + "\r\nContent-Type: text/html\r\n" +
                      c.length + "Connection: close\r\n\r\n");
        EXPECT_TRUE(client.closed_by_peer(0ms));
    }
}

// Chunks mark their own end, so this page needs no close: it is relayed with its chunks as they
// came, and both connections serve the next request.
TEST_F(ResponseSideTest, ChunkedHtmlWithoutNeutralisingStaysChunkedAndKept) {
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: text/html\r\n"
        "Transfer-Encoding: chunked\r\n\r\n5\r\n<p>hi\r\n4\r\n</p>\r\n0\r\n\r\n";
    origin.add_reply(reply(chunked));
    origin.add_reply(reply(kept_ok));
    RawClient client(host.port());
    ASSERT_TRUE(client.send(get("/")));
    EXPECT_EQ(client.read_response(), chunked);
    ASSERT_TRUE(client.send(get("/next")));
    EXPECT_EQ(client.read_response(), kept_ok);
    EXPECT_EQ(origin.connections(), 1);
}

// With neither length nor chunks the server's close is the end of the body, so a Keep-Alive in the
// header cannot hold. The client learns the end the same way.
TEST_F(ResponseSideTest, ABodyWithoutLengthOrChunksIsReadUntilTheServerCloses) {
    struct Case {
        const char* name;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"plain text that keeps alive",
         "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: text/plain\r\n\r\n"
         "every byte of this body"},
        {"a redirect with a body", "HTTP/1.1 301 Moved\r\nLocation: /else\r\n\r\n<a>moved</a>"},
    };
    use_long_waits();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The body comes 50 ms after the header, so a handler that took the missing length for an
        // empty body would end too early and lose it.
        origin.add_reply(slow_reply({{0, header_part(c.answer)}, {50, body_part(c.answer)}},
                                    OriginReply::After::close));
        RawClient client(host.port());
        ASSERT_TRUE(client.send(get("/")));
        EXPECT_EQ(client.read_until_close(closing_wait), c.answer);
        EXPECT_TRUE(client.closed_by_peer(0ms));
    }
}

TEST_F(ResponseSideTest, NeutralisingSparesPartialContent) {
    struct Case {
        const char* name;
        OriginReply answer;
        std::string received;
    };
    // The page has 27 bytes. Neutralising wraps its two script tags in comment marks of 7 extra
    // bytes each, which makes 41, so the old length cannot go with it and the close marks the end
    // instead.
    const std::string page = "<p><script>x()</script></p>";
    const std::string length = std::to_string(page.size());
    const std::string html_head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + length + "\r\n\r\n";
    const std::string neutralised =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
        "<p><!--<script>-->x()<!--</script>--></p>";
    // The range 0-26 names exactly these 27 bytes. A change would make them disagree with their
    // place in the whole document of 90, so partial content passes untouched, script and all.
    const std::string partial =
        "HTTP/1.1 206 Partial Content\r\nContent-Type: text/html\r\nContent-Range: bytes "
        "0-26/90\r\nContent-Length: " +
        length + "\r\n\r\n" + page;
    // The first two cases take the page by different ways: out of the receive that brought the
    // header, and from a later read.
    const std::vector<Case> cases = {
        {"a page that came with its header", reply_then_close(html_head + page), neutralised},
        {"a page that came later",
         slow_reply({{0, html_head}, {50, page}}, OriginReply::After::close), neutralised},
        {"a range of a page", reply_then_close(partial), partial},
    };
    set_dele_groups({6});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        origin.add_reply(c.answer);
        RawClient client(host.port());
        ASSERT_TRUE(client.send(get("/")));
        EXPECT_EQ(client.read_until_close(), c.received);
    }
}

// The content switch as the exchange found it when it began decides, for a page that came
// with its header, one that came later and one in chunks alike.
TEST_F(ResponseSideTest, ScriptAndStyleContentIsLeftOutWhileTheSwitchIsOn) {
    const std::string page = "<p><script>x()</script><STYLE>p{}</STYLE></p>";
    const std::string html_head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                  std::to_string(page.size()) + "\r\n\r\n";
    const std::string chunked_head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n";
    char rest_size[16];
    std::snprintf(rest_size, sizeof rest_size, "%zx", page.size() - 16);
    const std::string in_chunks = "10\r\n" + page.substr(0, 16) + "\r\n" + rest_size + "\r\n" +
                                  page.substr(16) + "\r\n0\r\n\r\n";
    set_dele_groups({6, 7});
    for (const char* hide : {"1", "0"}) {
        apply_setting_command(make_setting_command("tug_hide_content", hide));
        const bool hidden = hide[0] == '1';
        struct Case {
            const char* name;
            OriginReply answer;
        };
        const Case cases[] = {
            {"with its header", reply_then_close(html_head + page)},
            {"later", slow_reply({{0, html_head}, {50, page}}, OriginReply::After::close)},
            {"in chunks", slow_reply({{0, chunked_head}, {50, in_chunks}}, OriginReply::After::close)},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (hidden ? ", hidden" : ", shown"));
            origin.add_reply(c.answer);
            RawClient client(host.port());
            ASSERT_TRUE(client.send(get("/")));
            const std::string got = client.read_until_close();
            EXPECT_NE(got.find("<!--<script>-->"), std::string::npos) << got;
            EXPECT_EQ(got.find("x()") == std::string::npos, hidden) << got;
            EXPECT_EQ(got.find("p{}") == std::string::npos, hidden) << got;
            if (hidden && std::string(c.name) != "in chunks") {
                EXPECT_NE(got.find("<p><!--<script>--><!--</script>--><!--<STYLE>--><!--</STYLE>--></p>"),
                          std::string::npos)
                    << got;
            }
        }
    }
    apply_setting_command(make_setting_command("tug_hide_content", "0"));
}

// The largest length an int holds is relayed as it is; one more, or one that would wrap
// round to a small length, refuses the response before any of it reaches the client.
TEST_F(ResponseSideTest, AResponseLengthMustFitAnInt) {
    struct Case {
        const char* length;
        bool refused;
    };
    // 2147483647 is 2^31 - 1. In 32 bits 2147483648 would turn negative, and 4294967298, which is
    // 2^32 + 2, would become 2, just the size of the body sent, so a wrapped length would go
    // unnoticed.
    const Case cases[] = {{"2147483647", false}, {"2147483648", true}, {"4294967298", true}};
    const std::string page =
        "HTTP/1.0 500 InternalServerError\r\n\r\n<html><head><title>Proxy Error</title></head>"
        "\r\n<body>It is an invalid header for TARNOVEX</body></html>\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::string(c.length) + "\r\n\r\n";
        // Two bytes and a close stand in for the full body, so the accepted length also ends in an
        // error: the client keeps the header and ok, and the failed read shows in the window text.
        origin.add_reply(reply_then_close(head + "ok"));
        RawClient client(host.port());
        ASSERT_TRUE(client.send(get("/")));
        EXPECT_EQ(client.read_until_close(), c.refused ? page : head + "ok");
        wait_handlers_ended();
        EXPECT_EQ(window.control_text(1008), c.refused ? "It is an invalid header for TARNOVEX"
                                                       : "The error occurred when TARNOVEX "
                                                         "received it from the server.\n");
    }
}

TEST_F(ResponseSideTest, ReceiveRulesAndSetCookieRemoval) {
    set_setting("SET_COOKIE", "1");
    add_rule(settings().RECV_HEADER_LIST, "TRUE", "delete", "Server", "");
    origin.add_reply(reply(
        "HTTP/1.1 200 OK\r\nServer: s\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n"
        "Connection: Keep-Alive\r\nSET-COOKIE: c=3\r\nSet-cookie: d=4\r\nContent-Length: 2\r\n"
        "\r\nok"));
    RawClient client(host.port());
    ASSERT_TRUE(client.send(get("/")));
    EXPECT_EQ(client.read_response(), kept_ok);
}

TEST_F(ResponseSideTest, SlowBodiesArriveWholeAndABodyCutShortEndsTheConnection) {
    use_long_waits();
    // Even the header comes in two pieces, the second with the first two body bytes; two later
    // blocks of two complete the 6.
    origin.add_reply(slow_reply({{0, "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n"},
                                 {100, "Content-Length: 6\r\n\r\nab"},
                                 {100, "cd"},
                                 {100, "ef"}},
                                OriginReply::After::keep));
    // Ten of 100 promised bytes arrive. The header has gone out by then, so no error page can
    // follow, and closing is the one way left to tell the client that the body is incomplete.
    origin.add_reply(
        slow_reply({{0, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"}, {50, "0123456789"}},
                   OriginReply::After::close));
    RawClient client(host.port());
    ASSERT_TRUE(client.send(get("/slow")));
    EXPECT_EQ(client.read_response(),
              "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 6\r\n\r\nabcdef");
    ASSERT_TRUE(client.send(get("/cut")));
    EXPECT_EQ(client.read_until_close(closing_wait),
              "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    EXPECT_TRUE(client.closed_by_peer(0ms));
}

TEST_F(ResponseSideTest, IncomingBytesCountTheHeaderAndEveryBodyBlock) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n";
    const std::string body(5000, 'b');
    origin.add_reply(slow_reply({{0, head + body.substr(0, 100)}, {50, body.substr(100)}},
                                OriginReply::After::keep));
    RawClient client(host.port());
    ASSERT_TRUE(client.send(get("/")));
    EXPECT_EQ(client.read_response(), head + body);
    wait_handlers_ended();
    EXPECT_EQ(bytes_in_total(), static_cast<long>(head.size() + body.size()));
}

// Bytes no request asked for are not part of the response, and the connection they came on
// never answers another request: they could be taken for its answer.
TEST_F(ResponseSideTest, BytesBehindAResponseEndItsUpstreamConnection) {
    struct Case {
        const char* name;
        const char* method;
        std::string first;
        std::string client_gets;
    };
    const std::string kept_chunked =
        "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2\r\nok\r\n0\r\n\r\n";
    const std::string kept_204 = "HTTP/1.1 204 No Content\r\nConnection: Keep-Alive\r\n\r\n";
    // For HEAD the ok of a normal answer is itself the stray part, so the client gets kept_ok
    // without its last two bytes.
    const Case cases[] = {
        {"behind a body of known length", "GET", kept_ok + "HTTP/1.1 200 stray", kept_ok},
        {"behind a chunked body", "GET", kept_chunked + "HTTP/1.1 200 stray", kept_chunked},
        {"behind a response without a body", "GET", kept_204 + "HTTP/1.1 200 stray", kept_204},
        {"behind the head of a HEAD answer", "HEAD", kept_ok,
         kept_ok.substr(0, kept_ok.size() - 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedOrigin server;
        server.add_reply(reply(c.first));
        server.add_reply(reply(kept_ok));
        const std::string authority = "127.0.0.1:" + server.port_text();
        RawClient client(host.port());
        ASSERT_TRUE(client.send(std::string(c.method) + " http://" + authority +
                                "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
        EXPECT_EQ(client.read_response(std::string(c.method) == "HEAD"), c.client_gets);
        ASSERT_TRUE(client.send("GET http://" + authority + "/next HTTP/1.1\r\nHost: " + authority +
                                "\r\n\r\n"));
        EXPECT_EQ(client.read_response(), kept_ok);
        ASSERT_TRUE(server.wait_for_requests(2));
        EXPECT_EQ(server.requests()[1].connection, 1);
        client.close();
        wait_handlers_ended();
    }
}

// The client reads the body the way the proxy sends it: chunks win over a length beside
// them, and no receive rule can change a framing field.
TEST_F(ResponseSideTest, TheFramingTheClientSeesIsTheFramingTheBodyIsSentWith) {
    struct Case {
        const char* name;
        const char* rule_operation;  // on Content-Length, or null
        const char* rule_name;
        const char* rule_value;
        std::string response;
        std::string client_gets;
    };
    const std::string chunks = "2\r\nok\r\n0\r\n\r\n";
    // In the first case the chunks take 12 bytes, so a client that went by the length of 9 would
    // stop in the middle of them. In the other three the rule has no effect and the response
    // arrives as it was sent.
    const Case cases[] = {
        {"chunked beside a length", nullptr, "", "",
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks},
        {"a rule deletes the length", "delete", "Content-Length", "",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"a rule changes the length", "change", "Content-Length", "1",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"a rule adds a coding", "add", "Transfer-Encoding", "chunked",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Rules of the pass before must go, or the delete rule would still be in the list when
            // the change rule is tried. The settings are shared with the handler threads, hence
            // the lock, which is given up at the end of the block.
            std::lock_guard<std::recursive_mutex> hold(settings_lock());
            settings().RECV_HEADER_LIST.entries.clear();
        }
        if (c.rule_operation != nullptr) {
            add_rule(settings().RECV_HEADER_LIST, "TRUE", c.rule_operation, c.rule_name,
                     c.rule_value);
        }
        origin.add_reply(reply_then_close(c.response));
        RawClient client(host.port());
        ASSERT_TRUE(client.send(get("/")));
        EXPECT_EQ(client.read_until_close(), c.client_gets);
        wait_handlers_ended();
    }
}

// A browser ends a kept connection by closing it between requests: no failure, no record.
TEST_F(ResponseSideTest, AClientThatClosesItsIdleKeptConnectionEndsQuietly) {
    origin.add_reply(reply(kept_ok));
    {
        // The client lives in this block alone; leaving it closes the connection while the handler
        // waits for a next request.
        RawClient client(host.port());
        ASSERT_TRUE(client.send(get("/")));
        EXPECT_EQ(client.read_response(), kept_ok);
    }
    wait_handlers_ended();
    EXPECT_EQ(window.control_text(1008), "");
    // The text would also be empty if the handler had written an empty one; this asks whether the
    // control was touched at all.
    EXPECT_FALSE(window.saw("control 1008"));
    const std::string pane = access_pane();
    EXPECT_EQ(pane.find("E127.0.0.1"), std::string::npos) << pane;
    std::size_t records = 0;
    // Records are counted by their line ends. The one expected belongs to the answered GET; the
    // close adds none.
    for (std::size_t at = pane.find("\r\n"); at != std::string::npos;
         at = pane.find("\r\n", at + 1)) {
        ++records;
    }
    EXPECT_EQ(records, 1u) << pane;
    const ConnectionCounters counters = read_connection_counters();
    EXPECT_EQ(counters.active_clients, 0);
    EXPECT_EQ(counters.active_keep_alive, 0);
}

// The next request may follow on both connections only when both messages went exactly as
// framed. A body the client did not finish leaves the server reading body bytes: kept, the
// connection would hand it the client's next request as the rest of that body, and the
// server would take what lies behind for a request of its own.
TEST_F(ResponseSideTest, BothConnectionsAreKeptOnlyWhenTheRequestWentExactlyAsFramed) {
    struct Case {
        const char* name;
        std::string fields;  // framing of the request
        std::string body;    // what the client sends of it, then nothing until the answer
        bool kept;
        std::string forwarded_fields = "";  // when not the request's own
    };
    const std::string counted = "Content-Length: 10\r\n";
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    const std::vector<Case> cases = {
        {"a whole counted body keeps both", counted, "0123456789", true},
        {"a whole chunked body keeps both", chunked, "5\r\nhello\r\n0\r\n\r\n", true},
        {"a cut counted body closes both", counted, "01234", false},
        {"a chunked body cut inside a chunk closes both", chunked, "5\r\nhel", false},
        {"a chunked body cut before its last chunk closes both", chunked, "5\r\nhello\r\n", false},
        {"a length beside chunks closes both", "Content-Length: 10\r\n" + chunked,
         "5\r\nhello\r\n0\r\n\r\n", false, chunked},
    };
    use_long_waits();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedOrigin site;
        const std::shared_ptr<HeadsRead> read = answer_at_head(site, kept_ok);
        const std::string authority = "127.0.0.1:" + site.port_text();
        const std::string host_line = "Host: " + authority + "\r\n";
        RawClient client(host.port());
        ASSERT_TRUE(client.send("POST http://" + authority + "/form HTTP/1.1\r\n" + host_line +
                                c.fields + "\r\n" + c.body));
        EXPECT_EQ(client.read_response(), kept_ok);
        const std::string second =
            "GET http://" + authority + "/second HTTP/1.1\r\n" + host_line + "\r\n";
        const std::string first_head =
            "POST /form HTTP/1.1\r\n" + host_line +
            (c.forwarded_fields.empty() ? c.fields : c.forwarded_fields) + "\r\n";
        if (c.kept) {
            ASSERT_TRUE(client.send(second));
            EXPECT_EQ(client.read_response(), kept_ok);
            EXPECT_EQ(read->heads(),
                      (std::vector<std::string>{first_head,
                                                "GET /second HTTP/1.1\r\n" + host_line + "\r\n"}));
            EXPECT_EQ(site.connections(), 1);
        } else {
            EXPECT_TRUE(client.closed_by_peer(closing_wait)) << "the client connection was kept";
            client.send(second);
            EXPECT_TRUE(site.wait_all_closed()) << "the upstream connection was kept";
            // Nothing of the next request reached the server, so it read no request of it.
            EXPECT_EQ(read->heads(), std::vector<std::string>{first_head});
            ASSERT_EQ(site.streams().size(), 1u);
            EXPECT_EQ(site.streams()[0], first_head + c.body);
        }
        client.close();
        wait_handlers_ended();
    }
}

// The answer is relayed with its Keep-Alive field, yet the connection ends: the client's version
// decides, not what the server promises. The origin keeps its side open, so the close is the
// proxy's own.
TEST_F(ResponseSideTest, AnHttp10ClientIsNeverKeptAlive) {
    use_long_waits();
    origin.add_reply(reply(kept_ok));
    RawClient client(host.port());
    ASSERT_TRUE(client.send(get("/", "", "HTTP/1.0")));
    EXPECT_EQ(client.read_response(), kept_ok);
    EXPECT_TRUE(client.closed_by_peer(closing_wait));
}

// A client that sent its next request while the last response was still on its way: the
// connection ends after that response, with the request unread. A close with those bytes
// unread is a reset, which throws away what of the response still waits in the proxy's
// send queue; the client must get the whole response and then the orderly end.
TEST_F(ResponseSideTest, ALastResponseGoesOutWholeWhenTheClientHasSentMoreUnread) {
    constexpr std::size_t body_size = 4 * 1024 * 1024;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_size) +
                             "\r\n\r\n";
    origin.add_reply(slow_reply({{150, head + std::string(body_size, 'b')}}, OriginReply::After::keep));
    RawClient client(host.port());
    // HTTP/1.0: the connection ends after this response.
    ASSERT_TRUE(client.send(get("/last", "", "HTTP/1.0")));
    ASSERT_TRUE(origin.wait_for_requests(1));
    ASSERT_TRUE(client.send(get("/next", "", "HTTP/1.0")));
    // Read late, so that the proxy ends the connection while the body still fills the queues.
    std::this_thread::sleep_for(300ms);
    const std::string received = client.read_until_close(10s);
    EXPECT_EQ(client.end_error(), 0) << std::strerror(client.end_error());
    EXPECT_EQ(received.size(), head.size() + body_size);
    EXPECT_EQ(origin.requests().size(), 1u);
}

}  // namespace
}  // namespace tarnovex::testing
