// What the proxy writes is in the one standard form, whatever form the peer wrote: heads with
// CR LF line ends in both directions, chunk framing with CR LF, and request lines rebuilt
// from the target as read, or refused, the same way for the origin and an upstream proxy.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/controls.h"
#include "support/handler_fixture.h"
#include "support/message_oracle.h"

namespace tarnovex::testing {
namespace {

const std::string plain_ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A head of the given lines, each ended by line_end, and the blank line.
std::string head(const std::vector<std::string>& lines, const std::string& line_end) {
    std::string all;
    for (const std::string& line : lines) {
        all += line + line_end;
    }
    return all + line_end;
}

// A chunked body of the given pieces framed with line_end: the data itself is left alone.
std::string chunked(const std::vector<std::string>& pieces, const std::string& line_end,
                    const std::string& trailer = "") {
    std::string all;
    for (const std::string& piece : pieces) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        all += size + line_end + piece + line_end;
    }
    return all + "0" + line_end + trailer + line_end;
}

class MessageFormTest : public HandlerTest {
  protected:
    std::string authority() const { return "127.0.0.1:" + origin.port_text(); }
};

// Each request form with each response form, each body framed as it may be: what the origin
// and the client receive is the head with CR LF line ends, the body as its framing said, and
// the chunk lines the proxy writes with CR LF too. The header logs show the heads as sent.
TEST_F(MessageFormTest, HeadsInEveryLineEndGoOnWithCrLf) {
    struct LineEnd {
        const char* name;
        std::string bytes;
    };
    const LineEnd line_ends[] = {{"CR LF", "\r\n"}, {"LF", "\n"}, {"CR", "\r"}};
    // The data holds bare line ends of its own, which are body, not framing.
    const std::string data = "a\nb\rc\r\n";
    const std::vector<std::string> pieces = {"one\n", "\rtwo"};
    struct Shape {
        const char* name;
        std::vector<std::string> request_fields;
        // The body as the client frames it with a line end, and as the origin must receive it.
        std::string (*request_body)(const std::string& line_end, const std::string& data,
                                    const std::vector<std::string>& pieces);
        std::vector<std::string> response_fields;
        std::string (*response_body)(const std::string& line_end, const std::string& data,
                                     const std::vector<std::string>& pieces);
    };
    const Shape shapes[] = {
        {"GET, a counted response",
         {},
         [](const std::string&, const std::string&, const std::vector<std::string>&) {
             return std::string();
         },
         {"Content-Length: 7", "Connection: Keep-Alive"},
         [](const std::string&, const std::string& d, const std::vector<std::string>&) {
             return d;
         }},
        {"a counted POST, a chunked response",
         {"Content-Length: 7"},
         [](const std::string&, const std::string& d, const std::vector<std::string>&) {
             return d;
         },
         {"Transfer-Encoding: chunked", "Connection: Keep-Alive"},
         [](const std::string& end, const std::string&, const std::vector<std::string>& p) {
             return chunked(p, end, "X-Trailer: t" + end);
         }},
        {"a chunked POST, a response until close",
         {"Transfer-Encoding: chunked"},
         [](const std::string& end, const std::string&, const std::vector<std::string>& p) {
             return chunked(p, end, "X-Trailer: t" + end);
         },
         {"Connection: close"},
         [](const std::string&, const std::string& d, const std::vector<std::string>&) {
             return d;
         }},
    };
    const std::string crlf = "\r\n";
    for (const Shape& shape : shapes) {
        for (const LineEnd& asked : line_ends) {
            for (const LineEnd& answered : line_ends) {
                SCOPED_TRACE(std::string(shape.name) + "; request " + asked.name + ", response " +
                             answered.name);
                const bool post = !shape.request_fields.empty();
                std::vector<std::string> request_lines = {
                    std::string(post ? "POST " : "GET ") + url("/p") + " HTTP/1.1",
                    "Host: " + authority()};
                request_lines.insert(request_lines.end(), shape.request_fields.begin(),
                                     shape.request_fields.end());
                std::vector<std::string> response_lines = {"HTTP/1.1 200 OK"};
                response_lines.insert(response_lines.end(), shape.response_fields.begin(),
                                      shape.response_fields.end());
                // The request body's trailer is relayed; the response's is read, not relayed.
                std::string sent_request_body = shape.request_body(crlf, data, pieces);
                std::string client_body = shape.response_body(crlf, data, pieces);
                if (client_body.find("X-Trailer") != std::string::npos) {
                    client_body = chunked(pieces, crlf);
                }

                std::vector<std::string> forwarded_lines = request_lines;
                forwarded_lines[0] = std::string(post ? "POST" : "GET") + " /p HTTP/1.1";
                const std::string forwarded = head(forwarded_lines, crlf) + sent_request_body;
                const std::string received = head(response_lines, crlf) + client_body;

                const std::size_t before = origin.requests().size();
                OriginReply answer = reply(head(response_lines, answered.bytes) +
                                           shape.response_body(answered.bytes, data, pieces));
                if (shape.response_fields[0] == "Connection: close") {
                    answer.after = OriginReply::After::close;
                }
                origin.add_reply(answer);
                RawClient client(host.port());
                ASSERT_TRUE(client.send(head(request_lines, asked.bytes) +
                                        shape.request_body(asked.bytes, data, pieces)));
                EXPECT_EQ(printable(client.read_response()), printable(received));
                client.close();
                ASSERT_TRUE(origin.wait_for_requests(before + 1));
                EXPECT_EQ(printable(origin.requests()[before].bytes), printable(forwarded));
                wait_handlers_ended();
                EXPECT_NE(send_pane().find(head(forwarded_lines, crlf)), std::string::npos)
                    << printable(send_pane());
                flush_recv_log();
                EXPECT_NE(window.pane_text(control::recv_log_pane).find(head(response_lines, crlf)),
                          std::string::npos)
                    << printable(window.pane_text(control::recv_log_pane));
                window.clear();
            }
        }
    }
}

// A body whose head ended its lines with LF alone may end its chunk lines with CR LF: each
// such line end is one, and goes on as one.
TEST_F(MessageFormTest, ChunkLinesOfAnLfRequestMayEndInCrLf) {
    const std::string body = "5\r\nhe\r\nl\r\n2;x=y\nlo\r\n0\nT: 1\r\n\n";
    const std::string framed = "5\r\nhe\r\nl\r\n2;x=y\r\nlo\r\n0\r\nT: 1\r\n\r\n";
    origin.add_reply(reply_then_close(plain_ok));
    RawClient client(host.port());
    ASSERT_TRUE(client.send("POST " + url("/") + " HTTP/1.1\nHost: " + authority() +
                            "\nTransfer-Encoding: chunked\n\n" + body));
    EXPECT_EQ(client.read_until_close(), plain_ok);
    ASSERT_TRUE(origin.wait_for_requests(1));
    EXPECT_EQ(printable(origin.requests()[0].bytes),
              printable("POST / HTTP/1.1\r\nHost: " + authority() +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n" + framed));
}

// An interim response and the final one behind it, each in its own line end as a server may
// send them, reach the client with CR LF; the access record names both lines as sent.
TEST_F(MessageFormTest, InterimAndFinalResponsesGoOnWithCrLf) {
    origin.add_reply(reply("HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\rContent-Length: 2\r\rok"));
    RawClient client(host.port());
    ASSERT_TRUE(client.send("GET " + url("/") + " HTTP/1.1\nHost: " + authority() + "\n\n"));
    EXPECT_EQ(
        printable(client.read_until_close()),
        printable("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    wait_handlers_ended();
    EXPECT_NE(access_pane().find("] \"GET / HTTP/1.1\" \"HTTP/1.1 200 OK\"\r\n"), std::string::npos)
        << printable(access_pane());
}

// Request lines as browsers and attackers write them: what goes on is rebuilt from the target
// as read, in path form to the origin and in absolute form to an upstream proxy, and a target
// that cannot go on is refused the same way in both modes, before anything is sent.
TEST_F(MessageFormTest, RequestLineFormsAreTheSameForTheOriginAndAnUpstreamProxy) {
    struct Case {
        const char* name;
        std::string line;  // {A} stands for the origin's authority, {P} for its port
        std::string fields = "Host: {A}\r\n";
        std::string body = "";
        std::string path = "";  // the path form sent; empty when refused
        std::string message = "";
        bool page = true;
        const char* http_version = "1.1";
    };
    const std::string invalid = "It is an invalid header for TARNOVEX";
    const std::string long_path = "/" + std::string(5117, 'p');
    const std::vector<Case> cases = {
        {"no path", "GET http://{A} HTTP/1.1", "Host: {A}\r\n", "", "/"},
        {"a query and no path", "GET http://{A}?q=1 HTTP/1.1", "Host: {A}\r\n", "", "/?q=1"},
        {"a fragment", "GET http://{A}/a?b#frag HTTP/1.1", "Host: {A}\r\n", "", "/a?b"},
        {"a fragment and no path", "GET http://{A}#frag HTTP/1.1", "Host: {A}\r\n", "", "/"},
        {"a Host line that names another authority", "GET http://{A}/x HTTP/1.1",
         "Host: elsewhere.example\r\n", "", "/x"},
        {"HTTP/1.0", "GET http://{A}/ HTTP/1.0", "Host: {A}\r\n", "", "/"},
        {"a path over the limit", "GET http://{A}" + long_path + " HTTP/1.1", "Host: {A}\r\n", "",
         "", invalid},
        {"a signed port", "GET http://127.0.0.1:+{P}/ HTTP/1.1", "Host: {A}\r\n", "", "",
         "The port(+{P}) cannot be used."},
        {"a port of six digits", "GET http://127.0.0.1:0{P}/ HTTP/1.1", "Host: {A}\r\n", "", "",
         "The port(0{P}) cannot be used."},
        {"a second port", "GET http://{A}:99999/ HTTP/1.1", "Host: {A}\r\n", "", "",
         "The port({P}:99999) cannot be used."},
        {"port 0", "GET http://127.0.0.1:0/ HTTP/1.1", "Host: {A}\r\n", "", "",
         "The port(0) cannot be used."},
        {"port 70000", "GET http://127.0.0.1:70000/ HTTP/1.1", "Host: {A}\r\n", "", "",
         "The port(70000) cannot be used."},
        {"no host", "GET http:///x HTTP/1.1", "Host: {A}\r\n", "", "", "It cannot connect to :80."},
        {"a bracket that encloses no address", "GET http://[example.test]:{P}/ HTTP/1.1",
         "Host: {A}\r\n", "", "", "The port({P}) cannot be used."},
        {"a host of 600 characters", "GET http://" + std::string(600, 'h') + ":{P}/ HTTP/1.1",
         "Host: {A}\r\n", "", "", "", false},
        {"a user and password", "GET http://user:pw@{A}/ HTTP/1.1", "Host: {A}\r\n", "", "",
         invalid},
        {"HTTP/1.2", "GET http://{A}/ HTTP/1.2", "Host: {A}\r\n", "", "", invalid},
        {"HTTP/2.0", "GET http://{A}/ HTTP/2.0", "Host: {A}\r\n", "", "", invalid},
        {"HTTP/0.9", "GET http://{A}/ HTTP/0.9", "Host: {A}\r\n", "", "", invalid},
        {"a leading zero in the version", "GET http://{A}/ HTTP/01.1", "Host: {A}\r\n", "", "",
         invalid},
        {"chunks in an HTTP/1.0 request", "POST http://{A}/ HTTP/1.0",
         "Host: {A}\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", "", invalid},
        {"chunks in a request made HTTP/1.0", "POST http://{A}/ HTTP/1.1",
         "Host: {A}\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", "", invalid,
         true, "1.0"},
    };
    auto fill = [this](const std::string& text) {
        return replaced(replaced(text, "{A}", authority()), "{P}", origin.port_text());
    };
    for (const bool through_proxy : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (through_proxy ? ", upstream proxy" : ", direct"));
            set_setting("PROXY_SERVER", through_proxy ? authority().c_str() : "0");
            set_setting("HTTP_VERSION", c.http_version);
            window.clear();
            const std::size_t before = origin.requests().size();
            const int connections = origin.connections();
            const bool forwarded = !c.path.empty();
            if (forwarded) {
                origin.add_reply(reply_then_close(plain_ok));
            }
            RawClient client(host.port());
            ASSERT_TRUE(client.send(fill(c.line) + "\r\n" + fill(c.fields) + "\r\n" + c.body));
            const std::string got = client.read_until_close();
            wait_handlers_ended();
            if (!forwarded) {
                EXPECT_EQ(got, c.page ? error_page(fill(c.message)) : "");
                EXPECT_EQ(window.control_text(1008), fill(c.message));
                EXPECT_EQ(origin.connections(), connections) << "nothing may go on";
                continue;
            }
            EXPECT_EQ(got, plain_ok);
            ASSERT_TRUE(origin.wait_for_requests(before + 1));
            const std::string sent = origin.requests()[before].bytes;
            const std::string target =
                through_proxy ? "http://" + authority() + fill(c.path) : fill(c.path);
            const std::string version = c.line.ends_with("HTTP/1.0") ? "HTTP/1.0" : "HTTP/1.1";
            EXPECT_EQ(sent.substr(0, sent.find("\r\n") + 2),
                      "GET " + target + " " + version + "\r\n");
            // The Host line names the authority as read, and only it.
            EXPECT_NE(sent.find("\r\nHost: " + authority() + "\r\n"), std::string::npos) << sent;
            EXPECT_EQ(sent.find("elsewhere"), std::string::npos) << sent;
        }
    }
}

}  // namespace
}  // namespace tarnovex::testing
