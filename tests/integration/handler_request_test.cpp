// The request side of the connection handler, end to end on loopback: what the origin (or
// the upstream proxy) receives for what the client sends.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/handler_fixture.h"

namespace tarnovex::testing {
namespace {

using namespace std::chrono_literals;

const std::string plain_ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string kept_ok =
    "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok";

class RequestSideTest : public HandlerTest {
  protected:
    // Sends `request` through the proxy on a new connection and returns what the origin
    // received; the origin's short answer must reach the client unchanged.
    std::string forward(const std::string& request) {
        origin.add_reply(reply(plain_ok));
        RawClient client(host.port());
        EXPECT_TRUE(client.send(request));
        EXPECT_EQ(client.read_response(), plain_ok);
        EXPECT_TRUE(origin.wait_for_requests(1));
        const auto requests = origin.requests();
        // Requests of earlier calls stay in the origin's list, so the newest is the last one. An
        // empty list gives an empty string, which fails the caller's comparison, where back() on
        // an empty vector would be undefined behaviour.
        return requests.empty() ? std::string() : requests.back().bytes;
    }

    // The port belongs in the line: only a Host equal to the authority of the URI is left where it
    // stands. A different one is taken out and written anew behind the other fields, and the
    // expected texts that put Host first would no longer match.
    std::string host_line() const { return "Host: 127.0.0.1:" + origin.port_text() + "\r\n"; }
};

TEST_F(RequestSideTest, DirectModeSendsThePathFormToTheHostAndPortOfTheUri) {
    const std::string sent = forward("GET " + url("/a/b?q=1&r=2") + " HTTP/1.1\r\n" + host_line() +
                                     "Accept: */*\r\n\r\n");
    EXPECT_EQ(sent, "GET /a/b?q=1&r=2 HTTP/1.1\r\n" + host_line() + "Accept: */*\r\n\r\n");
    // The client can hold its answer while the handler still has work to do, so the access record
    // is looked for only after the handler has ended.
    wait_handlers_ended();
    // This search ends at the opening bracket and the next begins at the closing one, so the test
    // does not depend on what the record has between them.
    EXPECT_NE(access_pane().find("127.0.0.1 - 127.0.0.1[127.0.0.1]:" + origin.port_text() + " - ["),
              std::string::npos)
        << access_pane();
    EXPECT_NE(access_pane().find("] \"GET /a/b?q=1&r=2 HTTP/1.1\" \"HTTP/1.1 200 OK\"\r\n"),
              std::string::npos)
        << access_pane();
}

TEST_F(RequestSideTest, TheLineIsNormalisedAndTheHeadGoesOnWithCrLf) {
    const std::string host_lf = "Host: 127.0.0.1:" + origin.port_text() + "\n";
    const std::string sent =
        forward("GET  " + url("/x") + "   HTTP/1.1  extra\n" + host_lf + "Accept: a\n\n");
    EXPECT_EQ(sent, "GET /x HTTP/1.1\r\n" + host_line() + "Accept: a\r\n\r\n");
}

// The lower of the client's version and HTTP_VERSION goes out. With 1.0 on either side the three
// connection fields give way to one Connection: close; with 1.1 on both, a request with
// Proxy-Connection has its Keep-Alive: 115 removed and Keep-Alive: 300 put at the end.
TEST_F(RequestSideTest, ProtocolVersionAndConnectionFields) {
    struct Case {
        const char* name;
        const char* request_version;
        const char* setting;
        std::string fields;
        std::string first_line;
        std::string forwarded_fields;
    };
    const std::string connection_fields =
        "Proxy-Connection: keep-alive\r\nKeep-Alive: 115\r\nConnection: keep-alive\r\n";
    const std::vector<Case> cases = {
        {"an HTTP/1.0 request stays 1.0 and closes", "HTTP/1.0", "1.1", connection_fields,
         "GET / HTTP/1.0\r\n", "Connection: close\r\n"},
        {"HTTP_VERSION 1.0 turns 1.1 into 1.0", "HTTP/1.1", "1.0", connection_fields,
         "GET / HTTP/1.0\r\n", "Connection: close\r\n"},
        {"a 1.1 keep-alive request gets Keep-Alive 300", "HTTP/1.1", "1.1", connection_fields,
         "GET / HTTP/1.1\r\n",
         "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\nKeep-Alive: 300\r\n"},
        {"a 1.1 request without Proxy-Connection is left alone", "HTTP/1.1", "1.1",
         "Keep-Alive: 115\r\n", "GET / HTTP/1.1\r\n", "Keep-Alive: 115\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_setting("HTTP_VERSION", c.setting);
        const std::string sent = forward("GET " + url("/") + " " + c.request_version + "\r\n" +
                                         host_line() + c.fields + "\r\n");
        EXPECT_EQ(sent, c.first_line + host_line() + c.forwarded_fields + "\r\n");
        // The handler must have ended before the next pass changes HTTP_VERSION, so that the
        // change cannot fall into an exchange that is still running.
        wait_handlers_ended();
    }
}

// These edits find field names regardless of letter case and take out each line that matches. A
// replaced user agent is one new line at the end: User-Agent and user-agent are both gone, and
// Agent/2.0 (test) stands behind Accept.
TEST_F(RequestSideTest, BuiltInEditsOfUserAgentCookiesAndAcceptEncoding) {
    struct Case {
        const char* name;
        const char* user_agent;
        const char* cookie;
        bool neutralise;
        std::string fields;
        std::string forwarded_fields;
    };
    const std::vector<Case> cases = {
        {"the user agent is replaced", "Agent/2.0 (test)", "0", false,
         "User-Agent: Browser/1\r\nAccept: a\r\nuser-agent: b\r\n",
         "Accept: a\r\nUser-Agent: Agent/2.0 (test)\r\n"},
        {"USER_AGENT 0 forwards the client's", "0", "0", false, "User-Agent: Browser/1\r\n",
         "User-Agent: Browser/1\r\n"},
        {"COOKIE 1 removes all three forms", "0", "1", false,
         "Cookie: a=1\r\nAccept: a\r\ncookie: b=2\r\nCOOKIE: c=3\r\n", "Accept: a\r\n"},
        {"COOKIE 0 keeps them", "0", "0", false, "Cookie: a=1\r\n", "Cookie: a=1\r\n"},
        {"neutralised tags remove Accept-Encoding", "0", "0", true,
         "Accept-Encoding: gzip\r\nAccept: a\r\naccept-encoding: br\r\n", "Accept: a\r\n"},
        {"no neutralised tag keeps it", "0", "0", false, "Accept-Encoding: gzip\r\n",
         "Accept-Encoding: gzip\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_setting("USER_AGENT", c.user_agent);
        set_setting("COOKIE", c.cookie);
        if (c.neutralise) {
            set_dele_groups({6});
        } else {
            // The empty set switches off the group that the pass before may have left on; the last
            // case relies on it.
            set_dele_groups({});
        }
        const std::string sent = forward(get("/", c.fields));
        EXPECT_EQ(sent, "GET / HTTP/1.1\r\n" + host_line() + c.forwarded_fields + "\r\n");
        wait_handlers_ended();
    }
}

// The Host line is set to the authority of the URI first, and the rules then run on the result.
// The other way round, changed.example would be found to differ from the authority and be
// replaced.
TEST_F(RequestSideTest, SendRulesRunInOrderAfterTheHostLineIsSettled) {
    add_rule(settings().SEND_HEADER_LIST, "TRUE", "delete", "Referer", "");
    add_rule(settings().SEND_HEADER_LIST, "FALSE", "add", "X-Off", "1");
    add_rule(settings().SEND_HEADER_LIST, "TRUE", "add", "X-Added", "1");
    // A changed field moves to the end rather than staying in its place: Host comes out behind
    // X-added, which the rule before it appended.
    add_rule(settings().SEND_HEADER_LIST, "TRUE", "change", "Host", "changed.example");
    const std::string sent = forward("GET " + url("/") +
                                     " HTTP/1.1\r\nHost: wrong.example\r\nReferer: r\r\n"
                                     "Accept: a\r\nreferer: s\r\n\r\n");
    // Stored names are normalised: first letter upper case, the rest lower.
    EXPECT_EQ(sent, "GET / HTTP/1.1\r\nAccept: a\r\nX-added: 1\r\nHost: changed.example\r\n\r\n");
}

// A single Host line that equals the authority is left alone, in its place and spelling. In the
// other cases the Host lines found go and one new line is put at the end, even when both of two
// lines were right.
TEST_F(RequestSideTest, DirectModeHostLineNamesTheAuthorityOfTheUri) {
    struct Case {
        const char* name;
        std::string fields;
        std::string forwarded_fields;
    };
    const std::string authority = "127.0.0.1:" + origin.port_text();
    const std::vector<Case> cases = {
        {"missing is added", "Accept: a\r\n", "Accept: a\r\nHost: " + authority + "\r\n"},
        {"different is replaced", "Host: elsewhere.example\r\nAccept: a\r\n",
         "Accept: a\r\nHost: " + authority + "\r\n"},
        {"two lines become one", "Host: " + authority + "\r\nAccept: a\r\nhost: x\r\n",
         "Accept: a\r\nHost: " + authority + "\r\n"},
        {"two lines become one when the last one is right",
         "Host: x\r\nAccept: a\r\nhost: " + authority + "\r\n",
         "Accept: a\r\nHost: " + authority + "\r\n"},
        {"two right lines become one",
         "Host: " + authority + "\r\nAccept: a\r\nHost: " + authority + "\r\n",
         "Accept: a\r\nHost: " + authority + "\r\n"},
        {"the same in another letter case stays", "HOST: " + authority + "\r\nAccept: a\r\n",
         "HOST: " + authority + "\r\nAccept: a\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sent = forward("GET " + url("/") + " HTTP/1.1\r\n" + c.fields + "\r\n");
        EXPECT_EQ(sent, "GET / HTTP/1.1\r\n" + c.forwarded_fields + "\r\n");
        wait_handlers_ended();
    }
}

// The origin plays the upstream proxy here. Names under .invalid never resolve, so the request can
// arrive only if the handler connects to PROXY_SERVER without needing an address for
// origin.invalid.
TEST_F(RequestSideTest, UpstreamProxyModeKeepsTheAbsoluteUri) {
    set_setting("PROXY_SERVER", ("127.0.0.1:" + origin.port_text()).c_str());
    const std::string request =
        "GET http://origin.invalid/x?y=1 HTTP/1.1\r\nHost: origin.invalid\r\nAccept: a\r\n\r\n";
    EXPECT_EQ(forward(request), request);
    wait_handlers_ended();
    EXPECT_NE(access_pane().find(" - 127.0.0.1[127.0.0.1]:" + origin.port_text() + " - ["),
              std::string::npos)
        << access_pane();
}

TEST_F(RequestSideTest, BodyOfKnownLengthArrivingInPiecesIsForwardedAndCounted) {
    origin.add_reply(reply(plain_ok));
    const std::string head =
        "POST " + url("/form") + " HTTP/1.1\r\n" + host_line() + "Content-Length: 10\r\n\r\n";
    RawClient client(host.port());
    // Three of the ten body bytes travel with the header and seven follow, so the handler has to
    // take the first part from the header's receive and read on for the rest.
    ASSERT_TRUE(client.send(head + "012"));
    // Without the pause both sends could reach the handler in one receive, and the path for a
    // later piece would go untested.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(client.send("3456789"));
    EXPECT_EQ(client.read_response(), plain_ok);
    ASSERT_TRUE(origin.wait_for_requests(1));
    const std::string expected =
        "POST /form HTTP/1.1\r\n" + host_line() + "Content-Length: 10\r\n\r\n0123456789";
    EXPECT_EQ(origin.requests()[0].bytes, expected);
    wait_handlers_ended();
    // The count is of what was sent to the origin, so it is compared with the rewritten request,
    // whose line is shorter than the one the client sent. It is read after the handler has ended,
    // when it no longer changes.
    EXPECT_EQ(bytes_out_total(), static_cast<long>(expected.size()));
}

TEST_F(RequestSideTest, BytesBehindTheBodyAreNotForwardedAsPartOfIt) {
    // The line is sent with runs of blanks that normalising removes: the body head is still
    // counted from the line as it arrived.
    const std::string sent = forward("POST   " + url("/") + "   HTTP/1.1\r\n" + host_line() +
                                     "Content-Length: 4\r\n\r\nabcdGET /smuggled HTTP/1.1\r\n\r\n");
    EXPECT_EQ(sent, "POST / HTTP/1.1\r\n" + host_line() + "Content-Length: 4\r\n\r\nabcd");
    const std::string without_body =
        forward(get("/", "Accept: a\r\n") + "GET /smuggled HTTP/1.1\r\n\r\n");
    EXPECT_EQ(without_body, "GET / HTTP/1.1\r\n" + host_line() + "Accept: a\r\n\r\n");
}

TEST_F(RequestSideTest, RequestsSentBehindEachOtherAreAnsweredInTurn) {
    // A client may send its next requests before the first answer comes; on a kept
    // connection each is served in its turn, none is lost.
    origin.add_reply(reply(kept_ok));
    origin.add_reply(reply(kept_ok));
    origin.add_reply(reply(kept_ok));
    RawClient client(host.port());
    // All three requests go out in one send, so the handler may hold bytes of /two and /three when
    // it has finished /one. Only the length of 3 tells where abc ends and the next request starts.
    ASSERT_TRUE(client.send("POST " + url("/one") + " HTTP/1.1\r\n" + host_line() +
                            "Content-Length: 3\r\n\r\nabc" + get("/two") + get("/three")));
    EXPECT_EQ(client.read_response(), kept_ok);
    EXPECT_EQ(client.read_response(), kept_ok);
    EXPECT_EQ(client.read_response(), kept_ok);
    ASSERT_TRUE(origin.wait_for_requests(3));
    const auto requests = origin.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].bytes,
              "POST /one HTTP/1.1\r\n" + host_line() + "Content-Length: 3\r\n\r\nabc");
    EXPECT_EQ(requests[1].bytes.substr(0, 19), "GET /two HTTP/1.1\r\n");
    EXPECT_EQ(requests[2].bytes.substr(0, 21), "GET /three HTTP/1.1\r\n");
}

TEST_F(RequestSideTest, ContentLengthIsRecognisedInAnyLetterCase) {
    // The body must be relayed, not left behind to be read as the next request.
    origin.add_reply(reply(kept_ok));
    origin.add_reply(reply(kept_ok));
    RawClient client(host.port());
    ASSERT_TRUE(client.send("POST " + url("/") + " HTTP/1.1\r\n" + host_line() +
                            "cOnTeNt-LeNgTh: 4\r\n\r\n"));
    // The pause keeps the body out of the header's receive, so a handler that missed the field
    // would find nothing more to relay.
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(client.send("abcd"));
    EXPECT_EQ(client.read_response(), kept_ok);
    ASSERT_TRUE(client.send(get("/second")));
    EXPECT_EQ(client.read_response(), kept_ok);
    ASSERT_TRUE(origin.wait_for_requests(2));
    const auto requests = origin.requests();
    EXPECT_EQ(body_part(requests[0].bytes), "abcd");
    EXPECT_EQ(header_part(requests[0].bytes),
              "POST / HTTP/1.1\r\n" + host_line() + "Content-Length: 4\r\n\r\n");
    EXPECT_EQ(requests[1].bytes.rfind("GET /second HTTP/1.1\r\n", 0), 0u) << requests[1].bytes;
}

// (A length beside the chunks is left out of what is sent; that such a request closes both
// connections is pinned with the keep-alive cases of the response side.)
TEST_F(RequestSideTest, ChunkedBodyIsRelayedExactlyAndEndsWhereItsChunksEnd) {
    const std::string head =
        "POST " + url("/up") + " HTTP/1.1\r\n" + host_line() + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string body = "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";
    const std::string forwarded_head =
        "POST /up HTTP/1.1\r\n" + host_line() + "Transfer-Encoding: chunked\r\n\r\n";
    // Every split of the body between the header's receive and later reads.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        origin.add_reply(reply(kept_ok));
        origin.add_reply(reply(kept_ok));
        const std::size_t before = origin.requests().size();
        RawClient client(host.port());
        ASSERT_TRUE(client.send(head + body.substr(0, cut)));
        std::this_thread::sleep_for(15ms);
        ASSERT_TRUE(client.send(body.substr(cut)));
        EXPECT_EQ(client.read_response(), kept_ok);
        // The next request on the connection is read as a request of its own.
        ASSERT_TRUE(client.send(get("/next")));
        EXPECT_EQ(client.read_response(), kept_ok);
        ASSERT_TRUE(origin.wait_for_requests(before + 2));
        const auto requests = origin.requests();
        EXPECT_EQ(requests[before].bytes, forwarded_head + body);
        EXPECT_EQ(requests[before + 1].bytes.rfind("GET /next HTTP/1.1\r\n", 0), 0u);
        EXPECT_EQ(requests[before].connection, requests[before + 1].connection);
    }
}

TEST_F(RequestSideTest, ChunkedBodyBytesAreCountedAsOutgoing) {
    origin.add_reply(reply(plain_ok));
    const std::string head =
        "POST " + url("/") + " HTTP/1.1\r\n" + host_line() + "transfer-encoding: chunked\r\n\r\n";
    const std::string body = "3\r\nabc\r\n0\r\n\r\n";
    RawClient client(host.port());
    ASSERT_TRUE(client.send(head + "3\r\nab"));
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(client.send("c\r\n0\r\n\r\n"));
    EXPECT_EQ(client.read_response(), plain_ok);
    ASSERT_TRUE(origin.wait_for_requests(1));
    // The framing line goes out in the one spelling every server reads.
    const std::string forwarded =
        "POST / HTTP/1.1\r\n" + host_line() + "Transfer-Encoding: chunked\r\n\r\n" + body;
    EXPECT_EQ(origin.requests()[0].bytes, forwarded);
    wait_handlers_ended();
    // Chunk sizes, CRLFs and the last chunk count too: the body adds 13 bytes, not the 3 of its
    // data.
    EXPECT_EQ(bytes_out_total(), static_cast<long>(forwarded.size()));
}

TEST_F(RequestSideTest, RequestsWhoseBodyCannotBeFramedAreRefused) {
    struct Case {
        const char* name;
        std::string fields;
    };
    // A doubtful header is refused, not repaired. Two equal lengths fail like two different ones,
    // 99999999999 does not fit a 32-bit int, and malformed lines, such as a folded one or one with
    // a blank before the colon, fail because two readers could take them differently.
    const std::vector<Case> cases = {
        {"another coding before chunked", "Transfer-Encoding: gzip, chunked\r\n"},
        {"a coding other than chunked", "Transfer-Encoding: identity\r\n"},
        {"chunked twice", "Transfer-Encoding: chunked\r\ntransfer-encoding: chunked\r\n"},
        {"a coding in an odd letter case", "tRaNsFeR-eNcOdInG: gzip\r\n"},
        {"lengths that disagree", "Content-Length: 5\r\ncontent-length: 6\r\n"},
        {"a list that disagrees", "Content-Length: 5, 6\r\n"},
        {"letters after the digits", "Content-Length: 5x\r\n"},
        {"a sign", "Content-Length: -1\r\n"},
        {"an empty value", "Content-Length: \r\n"},
        {"a length beyond any body", "Content-Length: 99999999999\r\n"},
        {"an empty line before the end of the header", "\nTransfer-Encoding: chunked\r\n"},
        {"chunked with a bad length beside it",
         "Transfer-Encoding: chunked\r\nContent-Length: abc\r\n"},
        {"equal lengths on two lines", "Content-Length: 5\r\ncontent-length: 5\r\n"},
        {"a list of equal lengths", "Content-Length: 5, 5\r\n"},
        {"a blank before the colon", "Transfer-Encoding : chunked\r\n"},
        {"a tab before the colon", "Content-Length\t: 5\r\n"},
        {"a control character before the name", "\x0bTransfer-Encoding: chunked\r\n"},
        {"a folded line", "X-A: a\r\n Transfer-Encoding: chunked\r\n"},
        {"a bare CR inside a line", "X: X\rTransfer-Encoding: chunked\r\n"},
        {"a bare LF inside the header", "Dummy: x\nContent-Length: 5\r\n"},
        {"a line without a colon", "Transfer-Encoding chunked\r\n"},
        {"an empty name", ": chunked\r\n"},
    };
    const std::string page =
        "HTTP/1.0 500 InternalServerError\r\n\r\n<html><head><title>Proxy Error</title></head>"
        "\r\n<body>It is an invalid header for TARNOVEX</body></html>\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(host.port());
        // The five bytes of hello would satisfy a length of 5, so in those cases the refusal comes
        // from the header and not from a body of the wrong size.
        ASSERT_TRUE(client.send("POST " + url("/") + " HTTP/1.1\r\n" + host_line() + c.fields +
                                "\r\nhello"));
        EXPECT_EQ(client.read_until_close(), page);
        wait_handlers_ended();
        EXPECT_EQ(window.control_text(1008), "It is an invalid header for TARNOVEX");
    }
    // Checked once for all cases: a request is judged before the handler connects to the origin,
    // so not even an empty connection may be seen there.
    EXPECT_EQ(origin.connections(), 0);
}

}  // namespace
}  // namespace tarnovex::testing
