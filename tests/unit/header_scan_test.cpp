/*
 * Checks how a received message is cut into first line, header block and body bytes, and how a
 * block is searched for the fields that steer a connection. The splitting test calls
 * split_first_line before split_body_head, because the second works on the block that the first
 * one fills. The scanners share one signature, so tables of rows go through a common runner. They
 * do not share one code for a miss: depending on the function it is 0 or -1, and
 * find_content_length adds -2 for an invalid value.
 */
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

using Scanner = int (*)(const char*, const char*);

// The expected number is the raw return value. A miss of -1 counts as true in a condition, so code
// that uses these functions has to compare with 1 rather than test for non-zero.
struct ScanCase {
    const char* name;
    Scanner scanner;
    std::string block;
    const char* header_end;
    int expected;
};

void run(const std::vector<ScanCase>& cases) {
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> block(header_block_size);
        std::memcpy(block.data(), c.block.data(), c.block.size());
        EXPECT_EQ(c.scanner(block.data(), c.header_end), c.expected);
        // A scan has to leave the block as it was, so that further scans can run on it.
        EXPECT_EQ(std::string(block.data()), c.block);
    }
}

constexpr const char* crlf = "\r\n\r\n";

TEST(HeaderScan, ContentLength) {
    const Scanner scan = find_content_length;
    // Here -1 means no usable field and -2 a refused value: 99999999999 is above 2147483647, and a
    // 5 without a line end behind it may be incomplete. Reading skips blanks and stops at the
    // first character after the digits, so 12abc gives 12, while abc gives 0. A minus sign is
    // accepted, so the caller has to deal with values such as -5.
    run({
        {"first field of the block", scan, "Content-Length: 42\r\nHost: h\r\n\r\n", crlf, 42},
        {"after another field", scan, "Host: h\r\nContent-Length: 7\r\n\r\n", crlf, 7},
        {"lower case form", scan, "content-length: 3\r\n\r\n", crlf, 3},
        {"upper case form", scan, "CONTENT-LENGTH: 4\r\n\r\n", crlf, 4},
        {"mixed case is not a form", scan, "content-Length: 5\r\n\r\n", crlf, -1},
        {"blank before the colon", scan, "Content-Length : 5\r\n\r\n", crlf, -1},
        {"two blanks after the colon", scan, "Content-Length:  12\r\n\r\n", crlf, 12},
        {"letters after the digits", scan, "Content-Length: 12abc\r\n\r\n", crlf, 12},
        {"no digits", scan, "Content-Length: abc\r\n\r\n", crlf, 0},
        {"a negative value reaches the caller", scan, "Content-Length: -5\r\n\r\n", crlf, -5},
        {"the largest int", scan, "Content-Length: 2147483647\r\n\r\n", crlf, 2147483647},
        {"a value beyond int is invalid", scan, "Content-Length: 99999999999\r\n\r\n", crlf, -2},
        {"no line end after the value", scan, "Content-Length: 5", crlf, -2},
        {"the value ends at the line end", scan, "Content-Length: 1\r\n2\r\n\r\n", crlf, 1},
        {"no field", scan, "Host: h\r\n\r\n", crlf, -1},
        {"inside another name", scan, "X-Content-Length: 5\r\n\r\n", crlf, -1},
        // Only the first occurrence of a form is looked at.
        {"another name ending in it comes first", scan,
         "X-Content-Length: 5\r\nContent-Length: 6\r\n\r\n", crlf, -1},
        {"LF before it in a CR LF message", scan, "Host: h\nContent-Length: 9\r\n\r\n", crlf, 9},
        {"CR line ends", scan, "Host: h\rContent-Length: 9\r\r", "\r\r", 9},
        {"LF line ends", scan, "Host: h\nContent-Length: 8\n\n", "\n\n", 8},
    });
}

TEST(HeaderScan, ContentTypeAndTransferEncoding) {
    const Scanner html = is_text_html;
    const Scanner chunked = is_chunked;
    // The text/html value has to be in lower case, whereas chunked is also taken as Chunked and
    // CHUNKED. Both are compared as the beginning of the value, so a charset or ", x" may follow,
    // but gzip in front of chunked is a miss. A miss is 0 for the type and -1 for the coding.
    run({
        {"text/html with a charset", html, "Content-Type: text/html; charset=utf-8\r\n\r\n", crlf,
         1},
        {"Content-type", html, "Server: x\r\nContent-type: text/html\r\n\r\n", crlf, 1},
        {"CONTENT-TYPE", html, "CONTENT-TYPE: text/html\r\n\r\n", crlf, 1},
        {"upper-case type", html, "Content-Type: TEXT/HTML\r\n\r\n", crlf, 0},
        {"blank before the colon", html, "Content-Type : text/html\r\n\r\n", crlf, 0},
        {"another type", html, "Content-Type: text/plain\r\n\r\n", crlf, 0},
        {"inside another name", html, "X-Content-Type: text/html\r\n\r\n", crlf, 0},
        {"chunked", chunked, "Transfer-Encoding: chunked\r\n\r\n", crlf, 1},
        {"Chunked", chunked, "Transfer-encoding: Chunked\r\n\r\n", crlf, 1},
        {"CHUNKED", chunked, "TRANSFER-ENCODING: CHUNKED\r\n\r\n", crlf, 1},
        {"chunked followed by more", chunked, "transfer-encoding: chunked, x\r\n\r\n", crlf, 1},
        {"another coding before chunked", chunked, "Transfer-Encoding: gzip, chunked\r\n\r\n", crlf,
         -1},
        {"no blank after the colon", chunked, "Transfer-Encoding:chunked\r\n\r\n", crlf, -1},
        {"no field", chunked, "Host: h\r\n\r\n", crlf, -1},
    });
}

TEST(HeaderScan, ConnectionFields) {
    const Scanner close = has_connection_close;
    const Scanner keep = has_connection_keep_alive;
    const Scanner proxy = has_proxy_connection_keep_alive;
    // The name has to start a line, so Proxy-Connection does not count as Connection. It still
    // contains that word, and as the first occurrence it keeps the real Connection line behind it
    // from being found. The close check answers a miss with 0, both keep-alive checks with -1.
    run({
        {"close", close, "Host: h\r\nConnection: close\r\n\r\n", crlf, 1},
        {"Close", close, "Connection: Close\r\n\r\n", crlf, 1},
        {"CONNECTION: close", close, "CONNECTION: close\r\n\r\n", crlf, 1},
        {"keep-alive is not close", close, "Connection: keep-alive\r\n\r\n", crlf, 0},
        {"Proxy-Connection: close is not Connection", close, "Proxy-Connection: close\r\n\r\n",
         crlf, 0},
        {"Keep-Alive", keep, "Connection: Keep-Alive\r\n\r\n", crlf, 1},
        {"Keep-alive", keep, "Connection: Keep-alive\r\n\r\n", crlf, 1},
        {"keep-alive", keep, "connection: keep-alive\r\n\r\n", crlf, 1},
        {"KEEP-ALIVE", keep, "CONNECTION: KEEP-ALIVE\r\n\r\n", crlf, 1},
        {"a value cut one letter short", keep, "Connection: Keep-Aliv\r\n\r\n", crlf, -1},
        {"no blank after the colon", keep, "Connection:keep-alive\r\n\r\n", crlf, -1},
        {"close is not keep-alive", keep, "Connection: close\r\n\r\n", crlf, -1},
        {"Proxy-Connection hides a later Connection", keep,
         "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\n\r\n", crlf, -1},
        {"Proxy-Connection: Keep-Alive", proxy, "Proxy-Connection: Keep-Alive\r\n\r\n", crlf, 1},
        {"proxy-connection: KEEP-ALIVE", proxy, "proxy-connection: KEEP-ALIVE\n\n", "\n\n", 1},
        {"Proxy-Connection: close", proxy, "Proxy-Connection: close\r\n\r\n", crlf, -1},
        {"no Proxy-Connection", proxy, "Connection: keep-alive\r\n\r\n", crlf, -1},
    });
}

}  // namespace
}  // namespace tarnovex
