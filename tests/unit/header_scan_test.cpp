#include "http/header_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/request_line.h"
#include "net/transfers.h"

namespace tarnovex {
namespace {

using namespace std::literals;

TEST(HeaderScan, SplitBodyHeadSeparatesFieldsFromBodyBytes) {
    struct Case {
        const char* name;
        std::string received;
        const char* header_end;
        std::string block;
        std::string body;
    };
    // The s suffix builds a std::string of full length; from a plain literal the text would stop
    // at the first NUL and the bytes behind it would be lost.
    const Case cases[] = {
        {"fields and body, CR LF", "GET http://h/ HTTP/1.1\r\nHost: h\r\nX: 1\r\n\r\nabc",
         "\r\n\r\n", "Host: h\r\nX: 1\r\n\r\n", "abc"},
        {"fields and body, LF", "GET http://h/ HTTP/1.1\nHost: h\n\nabc", "\n\n", "Host: h\n\n",
         "abc"},
        {"fields and body, CR", "GET http://h/ HTTP/1.1\rHost: h\r\rabc", "\r\r", "Host: h\r\r",
         "abc"},
        {"no fields, then body bytes", "HTTP/1.1 200 OK\r\n\r\n<html>", "\r\n\r\n", "\r\n",
         "<html>"},
        {"no fields and no body", "HTTP/1.0 204 No Content\n\n", "\n\n", "\n", ""},
        {"only the first blank line cuts", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nx\r\n\r\ny", "\r\n\r\n",
         "A: b\r\n\r\n", "x\r\n\r\ny"},
        {"body bytes with NULs", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n<p>\0\0x"s, "\r\n\r\n",
         "A: b\r\n\r\n", "<p>\0\0x"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffers and the order of calls of the connection handler.
        std::vector<char> received(header_buffer_size), line(line_buffer_size),
            block(header_block_size), body(body_head_size);
        std::memcpy(received.data(), c.received.data(), c.received.size());
        const int count = static_cast<int>(c.received.size());
        // Ends the test on failure, since the line and block filled here are the input of the
        // steps below.
        ASSERT_EQ(split_first_line(received.data(), c.header_end, line.data(), block.data(), count),
                  1);
        EXPECT_EQ(split_body_head(c.header_end, block.data(), body.data(), count), 1);
        EXPECT_EQ(std::string(block.data()), c.block);
        const std::size_t body_count = count - std::strlen(block.data()) - std::strlen(line.data());
        ASSERT_EQ(body_count, c.body.size());
        EXPECT_EQ(std::string(body.data(), body_count), c.body);
        EXPECT_EQ(body[body_count], '\0');
    }
}

constexpr const char* crlf = "\r\n\r\n";

// The field lines as the walk gives them, "name=value" each, over the blocks that the head
// check lets through in its three line ends.
TEST(HeaderScan, FieldWalkGivesEachLineWholeAndStopsAtTheBlankLine) {
    struct Case {
        const char* name;
        std::string block;
        const char* header_end;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {"CR LF",
         "Host: h\r\nX-A:1\r\nX-B:  two words \t\r\n\r\n",
         crlf,
         {"Host=h", "X-A=1", "X-B=two words"}},
        {"LF", "Host: h\nCookie: a=1\n\n", "\n\n", {"Host=h", "Cookie=a=1"}},
        {"CR", "Host: h\rCookie: a=1\r\r", "\r\r", {"Host=h", "Cookie=a=1"}},
        {"no fields", "\r\n", crlf, {}},
        {"an empty value", "X-Empty:\r\n\r\n", crlf, {"X-Empty="}},
        {"a colon in the value stays in it",
         "Referer: http://h:8/\r\n\r\n",
         crlf,
         {"Referer=http://h:8/"}},
        {"nothing behind the blank line is a field", "A: 1\r\n\r\nB: 2\r\n", crlf, {"A=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FieldWalk walk(c.block.c_str(), c.header_end);
        BlockField field;
        std::vector<std::string> seen;
        while (walk.next(&field)) {
            seen.push_back(std::string(field.name) + "=" + std::string(field.value));
            EXPECT_TRUE(field.has_line_end);
        }
        EXPECT_EQ(seen, c.fields);
    }
}

// Each question in the letter cases and forms a peer may write, and the near misses that
// must stay misses.
TEST(HeaderScan, QuestionsReadEveryLetterCaseAndOnlyWholeNamesAndValues) {
    struct Case {
        const char* name;
        std::string block;
        bool html;
        bool connection_keep_alive;
        bool proxy_keep_alive;
    };
    const Case cases[] = {
        {"no fields", "\r\n", false, false, false},
        {"text/html", "Content-Type: text/html\r\n\r\n", true, false, false},
        {"no blank after the colon", "content-type:text/html\r\n\r\n", true, false, false},
        {"letter case and a charset", "Content-Type: Text/HTML; charset=utf-8\r\n\r\n", true, false,
         false},
        {"blanks around the parameters", "CONTENT-TYPE: text/html ; charset=x\r\n\r\n", true, false,
         false},
        {"a longer subtype", "Content-Type: text/htmlx\r\n\r\n", false, false, false},
        {"another type", "Content-Type: text/plain\r\n\r\n", false, false, false},
        {"html in a parameter only", "Content-Type: text/plain; x=\"text/html\"\r\n\r\n", false,
         false, false},
        {"html behind a comma", "Content-Type: text/plain, text/html\r\n\r\n", true, false, false},
        {"html on a second line", "Content-Type: text/plain\r\ncontent-TYPE: text/html\r\n\r\n",
         true, false, false},
        {"another name ending in it", "X-Content-Type: text/html\r\n\r\n", false, false, false},
        {"html as another field's value", "X-Type: Content-Type: text/html\r\n\r\n", false, false,
         false},
        {"Connection: Keep-Alive", "Connection: Keep-Alive\r\n\r\n", false, true, false},
        {"connection:keep-alive", "connection:keep-alive\r\n\r\n", false, true, false},
        {"cONNECTION: kEEP-aLIVE", "cONNECTION: kEEP-aLIVE\r\n\r\n", false, true, false},
        {"keep-alive as one token of a list", "Connection: foo, keep-alive\r\n\r\n", false, true,
         false},
        {"keep-alive on a second line", "Connection: TE\r\nConnection: keep-alive\r\n\r\n", false,
         true, false},
        {"close outranks keep-alive", "Connection: keep-alive, close\r\n\r\n", false, false, false},
        {"close on another line outranks it", "Connection: keep-alive\r\nConnection: Close\r\n\r\n",
         false, false, false},
        {"a token cut short", "Connection: Keep-Aliv\r\n\r\n", false, false, false},
        {"a longer token", "Connection: keep-alives\r\n\r\n", false, false, false},
        {"Proxy-Connection is not Connection", "PROXY-connection: keep-alive\r\n\r\n", false, false,
         true},
        {"Connection is not Proxy-Connection", "Connection: keep-alive\r\n\r\n", false, true,
         false},
        {"Proxy-Connection: close", "Proxy-Connection: close\r\n\r\n", false, false, false},
        {"the field after another ending in its name",
         "X-Connection: close\r\nConnection: keep-alive\r\n\r\n", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> block(header_block_size);
        std::memcpy(block.data(), c.block.data(), c.block.size());
        EXPECT_EQ(is_text_html(block.data(), crlf), c.html);
        EXPECT_EQ(asks_keep_alive(block.data(), crlf, "Connection"), c.connection_keep_alive);
        EXPECT_EQ(asks_keep_alive(block.data(), crlf, "Proxy-Connection"), c.proxy_keep_alive);
        EXPECT_EQ(std::string(block.data()), c.block) << "a question changes nothing";
    }
}

TEST(HeaderScan, QuestionsFollowTheBlocksOwnLineEnd) {
    EXPECT_TRUE(is_text_html("Host: h\nContent-Type: text/html\n\n", "\n\n"));
    EXPECT_TRUE(is_text_html("Host: h\rContent-Type: text/html\r\r", "\r\r"));
    EXPECT_TRUE(asks_keep_alive("Host: h\rConnection: keep-alive\r\r", "\r\r", "Connection"));
    EXPECT_FALSE(has_field_token("Connection: close\r\n\r\n", crlf, "Connection", "keep-alive"));
    EXPECT_TRUE(has_field_token("Connection: close\r\n\r\n", crlf, "connection", "CLOSE"));
}

}  // namespace
}  // namespace tarnovex
