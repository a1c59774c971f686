// Every filter of the proxy against the spellings a peer may use for the fields and tags it
// acts on, through the whole engine on loopback: a browser or a server reads a field name,
// a token and a tag name in any letter case, so a filter that read only some spellings would
// let any page or client step around the user's settings.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "common/bounded_text.h"
#include "common/timing.h"
#include "engine/listener.h"
#include "settings/settings.h"
#include "support/engine_fixture.h"
#include "support/live_settings.h"
#include "support/scripted_origin.h"

namespace tarnovex::testing {
namespace {

using namespace std::chrono_literals;

const std::string plain_ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class FilterSpellingsTest : public EngineFixture {
  protected:
    // The waits for a next request outlast closing_wait by far, so a kept connection cannot
    // pass for a closed one.
    FilterSpellingsTest() : EngineFixture(10000) {}

    static constexpr std::chrono::milliseconds closing_wait{3000};

    // Puts every filter back to its start-up state between rows.
    static void clear_filters() {
        set_setting("COOKIE", "0");
        set_setting("SET_COOKIE", "0");
        set_setting("USER_AGENT", "0");
        set_setting("HTTP_VERSION", "1.1");
        set_dele_groups({});
        std::lock_guard<std::recursive_mutex> hold(settings_lock());
        clear_entries(settings().SEND_HEADER_LIST);
        clear_entries(settings().RECV_HEADER_LIST);
    }

    std::string host_line() const { return "Host: 127.0.0.1:" + origin.port_text() + "\r\n"; }
    std::string request(const std::string& fields, const char* version = "HTTP/1.1") const {
        return "GET http://127.0.0.1:" + origin.port_text() + "/ " + version + "\r\n" +
               host_line() + fields + "\r\n";
    }
};

struct Filter {
    const char* name;
    std::function<void()> set_up;
};

// What reaches the origin: each spelling of the field a request filter acts on, beside a
// field no filter touches.
TEST_F(FilterSpellingsTest, RequestFiltersTakeTheirFieldInEverySpelling) {
    struct Case {
        Filter filter;
        const char* version;
        std::vector<std::string> spellings;  // each a field line without its line end
        std::string forwarded;               // the fields after the Host line
    };
    const Case cases[] = {
        {{"COOKIE removes the cookie", [] { set_setting("COOKIE", "1"); }},
         "HTTP/1.1",
         {"cOOKIE: id=1", "Cookie:id=1", "COOKIE: id=1", "cookie:\tid=1"},
         "Accept: a\r\n"},
        {{"USER_AGENT replaces the user agent", [] { set_setting("USER_AGENT", "Replaced/1"); }},
         "HTTP/1.1",
         {"user-AGENT: Browser/9", "User-agent:Browser/9", "USER-AGENT: Browser/9"},
         "Accept: a\r\nUser-Agent: Replaced/1\r\n"},
        {{"a tag group removes Accept-Encoding", [] { set_dele_groups({6}); }},
         "HTTP/1.1",
         {"aCCEPT-eNCODING: gzip", "accept-encoding:br", "ACCEPT-ENCODING: gzip, deflate"},
         "Accept: a\r\n"},
        {{"a send rule deletes its field",
          [] { add_rule(settings().SEND_HEADER_LIST, "TRUE", "delete", "X-Tracking", ""); }},
         "HTTP/1.1",
         {"x-TRACKING: 1", "X-Tracking:1", "X-TRACKING: 1", "x-tracking: 1"},
         "Accept: a\r\n"},
        {{"HTTP/1.0 drops every connection field", [] {}},
         "HTTP/1.0",
         {"cONNECTION: keep-alive", "kEEP-aLIVE: 5", "proxy-CONNECTION: keep-alive",
          "CONNECTION:Keep-Alive"},
         "Accept: a\r\nConnection: close\r\n"},
    };
    start();
    for (const Case& c : cases) {
        for (const std::string& spelling : c.spellings) {
            SCOPED_TRACE(std::string(c.filter.name) + ": " + spelling);
            clear_filters();
            c.filter.set_up();
            const std::size_t before = origin.requests().size();
            origin.add_reply(reply(plain_ok));
            RawClient client(listening_port());
            ASSERT_TRUE(client.send(request(spelling + "\r\nAccept: a\r\n", c.version)));
            EXPECT_EQ(client.read_response(), plain_ok);
            ASSERT_TRUE(origin.wait_for_requests(before + 1));
            EXPECT_EQ(origin.requests().back().bytes, std::string("GET / ") + c.version + "\r\n" +
                                                          host_line() + c.forwarded + "\r\n");
        }
    }
}

// A Proxy-Connection that asks for keep-alive, in any spelling and as one token of a list,
// gets the server its Keep-Alive line, and a Keep-Alive of the client's in any spelling
// does not stay beside it.
TEST_F(FilterSpellingsTest, ProxyConnectionKeepAliveIsReadInEverySpelling) {
    struct Case {
        std::string field;
        bool keep_alive;
    };
    const Case cases[] = {
        {"proxy-CONNECTION: Keep-Alive", true},      {"Proxy-Connection:kEEP-aLIVE", true},
        {"PROXY-CONNECTION: foo, keep-alive", true}, {"Proxy-Connection: keep-alive, close", false},
        {"Proxy-Connection: keep-alives", false},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        clear_filters();
        const std::size_t before = origin.requests().size();
        origin.add_reply(reply(plain_ok));
        RawClient client(listening_port());
        ASSERT_TRUE(client.send(request(c.field + "\r\nkeep-ALIVE: 10\r\n")));
        EXPECT_EQ(client.read_response(), plain_ok);
        ASSERT_TRUE(origin.wait_for_requests(before + 1));
        EXPECT_EQ(origin.requests().back().bytes,
                  "GET / HTTP/1.1\r\n" + host_line() + c.field + "\r\n" +
                      (c.keep_alive ? "Keep-Alive: 300\r\n" : "keep-ALIVE: 10\r\n") + "\r\n");
    }
}

// What reaches the browser: each spelling of the field a response filter acts on, and of
// the type that makes a body a page to filter.
TEST_F(FilterSpellingsTest, ResponseFiltersTakeTheirFieldInEverySpelling) {
    struct Case {
        Filter filter;
        std::vector<std::string> spellings;
        std::string fields;  // behind the spelling
        std::string body;
        bool field_stays;      // the spelling is passed on as it came
        std::string received;  // the fields and body behind the status line and that field
    };
    const std::string page = "<script>x()</script><p>y";
    const std::string page_head = "Content-Length: " + std::to_string(page.size()) + "\r\n";
    const std::string neutralised = "<!--<script>-->x()<!--</script>--><p>y";
    const Case cases[] = {
        {{"SET_COOKIE removes the cookie", [] { set_setting("SET_COOKIE", "1"); }},
         {"sEt-CoOkIe: id=1", "set-cookie:id=1", "SET-COOKIE: id=1; Path=/"},
         "",
         "ok",
         false,
         "Content-Length: 2\r\n\r\nok"},
        {{"a receive rule deletes its field",
          [] { add_rule(settings().RECV_HEADER_LIST, "TRUE", "delete", "Server", ""); }},
         {"sErVeR: x", "server:x", "SERVER: x"},
         "",
         "ok",
         false,
         "Content-Length: 2\r\n\r\nok"},
        // The page ends with the connection, since the filter may change its length.
        {{"a tag group filters a page", [] { set_dele_groups({6}); }},
         {"content-type:text/html", "Content-Type: Text/HTML; charset=utf-8",
          "CONTENT-TYPE: text/html", "Content-type: text/plain, text/html"},
         "",
         page,
         true,
         "Connection: close\r\n\r\n" + neutralised},
        {{"a page's own connection lines give way to close", [] { set_dele_groups({6}); }},
         {"connection: keep-alive", "CONNECTION:Keep-Alive", "cOnNeCtIoN: TE"},
         "Content-Type: text/html\r\n",
         page,
         false,
         "Content-Type: text/html\r\nConnection: close\r\n\r\n" + neutralised},
    };
    start();
    for (const Case& c : cases) {
        for (const std::string& spelling : c.spellings) {
            SCOPED_TRACE(std::string(c.filter.name) + ": " + spelling);
            clear_filters();
            c.filter.set_up();
            origin.add_reply(reply("HTTP/1.1 200 OK\r\n" + spelling + "\r\n" + c.fields +
                                   "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" +
                                   c.body));
            RawClient client(listening_port());
            ASSERT_TRUE(client.send(request("")));
            EXPECT_EQ(
                client.read_until_close(),
                "HTTP/1.1 200 OK\r\n" + (c.field_stays ? spelling + "\r\n" : "") + c.received);
        }
    }
    // A type that only begins like text/html is no page: passed as it came, length and all.
    clear_filters();
    set_dele_groups({6});
    const std::string other = "HTTP/1.1 200 OK\r\nContent-Type: text/htmlx\r\n" + page_head +
                              "Connection: close\r\n\r\n" + page;
    origin.add_reply(reply_then_close(other));
    RawClient client(listening_port());
    ASSERT_TRUE(client.send(request("")));
    EXPECT_EQ(client.read_until_close(), other);
}

// The keep-alive a server asks for, in any spelling and as one token of a list, keeps the
// browser's connection for its next request; close beside it ends the connection.
TEST_F(FilterSpellingsTest, ServerKeepAliveIsReadInEverySpelling) {
    struct Case {
        std::string field;
        bool kept;
    };
    const Case cases[] = {
        {"connection: KEEP-ALIVE", true},      {"CONNECTION:keep-alive", true},
        {"Connection: foo, Keep-Alive", true}, {"Connection: keep-alive, close", false},
        {"Connection: Keep-Aliv", false},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        clear_filters();
        const std::string answer =
            "HTTP/1.1 200 OK\r\n" + c.field + "\r\nContent-Length: 2\r\n\r\nok";
        origin.add_reply(reply(answer));
        RawClient client(listening_port());
        ASSERT_TRUE(client.send(request("")));
        EXPECT_EQ(client.read_response(), answer);
        if (c.kept) {
            origin.add_reply(reply(answer));
            ASSERT_TRUE(client.send(request("")));
            EXPECT_EQ(client.read_response(), answer);
        } else {
            EXPECT_TRUE(client.closed_by_peer(closing_wait));
        }
    }
}

// Tag names in any letter case fall to their group, and each is wrapped as it was written.
TEST_F(FilterSpellingsTest, TagGroupsTakeTheirTagsInEveryLetterCase) {
    struct Case {
        const char* name;
        int group;
        std::string page;
        std::string neutralised;
    };
    const Case cases[] = {
        {"SCRIPT", 6, "<sCrIpT src=a>go()</Script><SCRIPT>x</script >",
         "<!--<sCrIpT src=a>-->go()<!--</Script>--><!--<SCRIPT>-->x<!--</script >-->"},
        {"IMG", 5, "<Img src=a><iMG SRC=b><img>",
         "<!--<Img src=a>--><!--<iMG SRC=b>--><!--<img>-->"},
        {"IMG leaves other tags", 5, "<p><Iframe src=x><I>t</I>", "<p><Iframe src=x><I>t</I>"},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_filters();
        set_dele_groups({c.group});
        origin.add_reply(reply("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                               std::to_string(c.page.size()) + "\r\n\r\n" + c.page));
        RawClient client(listening_port());
        ASSERT_TRUE(client.send(request("")));
        EXPECT_EQ(client.read_until_close(),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" +
                      c.neutralised);
    }
}

}  // namespace
}  // namespace tarnovex::testing
