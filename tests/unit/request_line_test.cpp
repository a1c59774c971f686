/*
 * Pins how an HTTP first line is cut off, checked and rewritten in fixed character buffers. Each
 * test feeds rows of text to one function and compares its return code, 1 for done and -1 for
 * refused, and then what the buffers hold. The functions edit their text in place, so the state
 * after a refusal matters as much as the result. Except for the address splitter, they take the
 * message's header end as an argument, and it decides which line end, CR LF, LF or CR, they look
 * for and keep.
 */
#include "http/request_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/transfers.h"

namespace tarnovex {
namespace {

using namespace std::literals;

// A fixed buffer of the size the connection record gives it, holding a text.
struct Buffer {
    std::vector<char> bytes;
    // Fills the buffer with zeros and copies at most size - 1 bytes, so the text stays terminated;
    // a longer text is cut without notice. The size must be at least 1.
    explicit Buffer(int size, const std::string& text = "")
        : bytes(static_cast<std::size_t>(size)) {
        std::memcpy(bytes.data(), text.data(), std::min(text.size(), bytes.size() - 1));
    }
    char* data() { return bytes.data(); }
    // Stops at the first zero byte, so bytes behind it need a comparison by length.
    std::string text() const { return std::string(bytes.data()); }
};

TEST(RequestLine, SplitFirstLineByTheLineEndOfTheHeaderEnd) {
    struct Case {
        const char* name;
        std::string received;
        // The blank-line sequence of the message. Half of it is the line end to search for, so CR
        // LF CR LF means that the first line ends at CR LF.
        const char* header_end;
        int result;
        std::string first_line;
        std::string rest;
    };
    // In the mixed row the bare LF before Server is no line end, because the message uses CR LF;
    // both lines therefore come out as the first line. The rows with zero bytes use the s suffix
    // so that the literal keeps its full length.
    const Case cases[] = {
        {"CR LF", "GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\nbody", "\r\n\r\n", 1,
         "GET http://h/ HTTP/1.1\r\n", "Host: h\r\n\r\nbody"},
        {"LF", "GET http://h/ HTTP/1.1\nHost: h\n\nbody", "\n\n", 1, "GET http://h/ HTTP/1.1\n",
         "Host: h\n\nbody"},
        {"CR", "GET http://h/ HTTP/1.1\rHost: h\r\rbody", "\r\r", 1, "GET http://h/ HTTP/1.1\r",
         "Host: h\r\rbody"},
        {"LF lines in a CR LF message do not end the first line",
         "HTTP/1.1 200 OK\nServer: x\r\n\r\n", "\r\n\r\n", 1, "HTTP/1.1 200 OK\nServer: x\r\n",
         "\r\n"},
        {"body bytes with NULs arrive whole", "HTTP/1.1 200 OK\r\n\r\nab\0\0cd"s, "\r\n\r\n", 1,
         "HTTP/1.1 200 OK\r\n", "\r\nab\0\0cd"s},
        {"unknown header end", "GET / HTTP/1.1\r\n\r\n", "\n\r", -1, "", ""},
        {"no line end", "GET http://h/ HTTP/1.1", "\r\n\r\n", -1, "", ""},
        {"a NUL ends the first line's text", "GET \0http://h/ HTTP/1.1\r\n\r\n"s, "\r\n\r\n", -1,
         "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> received(header_buffer_size);
        std::memcpy(received.data(), c.received.data(), c.received.size());
        Buffer first(line_buffer_size), rest(header_block_size);
        // The received size is passed along because the text alone cannot give it: a body of ab,
        // two zero bytes and cd would otherwise end after ab.
        ASSERT_EQ(split_first_line(received.data(), c.header_end, first.data(), rest.data(),
                                   static_cast<int>(c.received.size())),
                  c.result);
        EXPECT_EQ(first.text(), c.first_line);
        EXPECT_EQ(std::string(rest.data(), c.rest.size()), c.rest);
        // The rest must be followed by a zero byte even when it holds body bytes, so that its
        // header lines can be read as text.
        EXPECT_EQ(rest.bytes[c.rest.size()], '\0');
        if (c.result == 1) {
            // The received text is cut behind the first line.
            EXPECT_EQ(std::string(received.data()), c.first_line);
        }
    }
}

TEST(RequestLine, NormalizeAcceptsThreeWordsAndRewritesThem) {
    struct Case {
        const char* name;
        std::string line;
        const char* header_end;
        int result;
        std::string expected;  // the line afterwards
    };
    const std::string long_target = "http://h/" + std::string(9998 - 4 - 11 - 9, 'a');
    // GET and DELE are matched as beginnings, so GETX and DELEX pass, while PUT must be the whole
    // word and PUTX fails. The method may have 7 characters and the version 10: HTTP/1.123 fits,
    // HTTP/1.1234 does not. CONNECT is short enough but is not an accepted method. Method, scheme
    // and version are compared with their case.
    const Case cases[] = {
        {"runs of blanks collapse", "GET   http://a:8080/b?q=1\t  HTTP/1.1\r\n", "\r\n\r\n", 1,
         "GET http://a:8080/b?q=1 HTTP/1.1\r\n"},
        {"a fourth word disappears", "GET http://a/ HTTP/1.1 extra\r\n", "\r\n\r\n", 1,
         "GET http://a/ HTTP/1.1\r\n"},
        {"LF stays LF", "POST http://a/ HTTP/1.0\n", "\n\n", 1, "POST http://a/ HTTP/1.0\n"},
        {"CR stays CR", "HEAD http://a/ HTTP/1.1\r", "\r\r", 1, "HEAD http://a/ HTTP/1.1\r"},
        {"a method that begins with GET", "GETX http://a/ HTTP/1.1\r\n", "\r\n\r\n", 1,
         "GETX http://a/ HTTP/1.1\r\n"},
        {"DELETE", "DELETE http://a/ HTTP/1.1\r\n", "\r\n\r\n", 1, "DELETE http://a/ HTTP/1.1\r\n"},
        {"a method that begins with DELE", "DELEX http://a/ HTTP/1.1\r\n", "\r\n\r\n", 1,
         "DELEX http://a/ HTTP/1.1\r\n"},
        {"PUT", "PUT http://a/ HTTP/1.1\r\n", "\r\n\r\n", 1, "PUT http://a/ HTTP/1.1\r\n"},
        {"PUTX", "PUTX http://a/ HTTP/1.1\r\n", "\r\n\r\n", -1, ""},
        {"CONNECT", "CONNECT a:443 HTTP/1.1\r\n", "\r\n\r\n", -1, ""},
        {"OPTIONS", "OPTIONS http://a/ HTTP/1.1\r\n", "\r\n\r\n", -1, ""},
        {"TRACE", "TRACE http://a/ HTTP/1.1\r\n", "\r\n\r\n", -1, ""},
        {"lower-case method", "get http://a/ HTTP/1.1\r\n", "\r\n\r\n", -1, ""},
        {"a method over 7 characters", "DELETEXY http://a/ HTTP/1.1\r\n", "\r\n\r\n", -1, ""},
        {"another scheme", "GET https://a/ HTTP/1.1\r\n", "\r\n\r\n", -1, ""},
        {"upper-case scheme", "GET HTTP://a/ HTTP/1.1\r\n", "\r\n\r\n", -1, ""},
        {"path-only target", "GET /index.html HTTP/1.1\r\n", "\r\n\r\n", -1, ""},
        {"lower-case version", "GET http://a/ http/1.1\r\n", "\r\n\r\n", -1, ""},
        {"a version of 10 characters", "GET http://a/ HTTP/1.123\r\n", "\r\n\r\n", 1,
         "GET http://a/ HTTP/1.123\r\n"},
        {"a version over 10 characters", "GET http://a/ HTTP/1.1234\r\n", "\r\n\r\n", -1, ""},
        {"two words", "GET http://a/\r\n", "\r\n\r\n", -1, ""},
        {"unknown header end", "GET http://a/ HTTP/1.1\r\n", "xx", -1, ""},
        {"a line of 9998 characters", "GET " + long_target + " HTTP/1.1\r\n", "\r\n\r\n", 1,
         "GET " + long_target + " HTTP/1.1\r\n"},
        {"a line of 9999 characters", "GET " + long_target + "a HTTP/1.1\r\n", "\r\n\r\n", -1, ""},
    };
    // Guards the arithmetic of long_target through the row's position; a row inserted above that
    // one must move this index.
    ASSERT_EQ(cases[22].line.size(), 9998u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer line(line_buffer_size, c.line);
        ASSERT_EQ(normalize_request_line(c.header_end, line.data()), c.result);
        // A refused line must be left as it came, even though the function works in the same
        // buffer.
        EXPECT_EQ(line.text(), c.result == 1 ? c.expected : c.line);
    }
}

TEST(RequestLine, ForceHttp10ReplacesTheLastDigitBeforeTheLineEnd) {
    struct Case {
        std::string line;
        const char* header_end;
        std::string expected;
    };
    // The digit sits third from the end with CR LF but second with LF or CR, so header_end must
    // match the line. A line that already says 1.0 stays the same and also gives 1.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n", "\r\n\r\n", "GET / HTTP/1.0\r\n"},
        {"GET / HTTP/1.1\n", "\n\n", "GET / HTTP/1.0\n"},
        {"GET / HTTP/1.1\r", "\r\r", "GET / HTTP/1.0\r"},
        {"GET / HTTP/1.0\r\n", "\r\n\r\n", "GET / HTTP/1.0\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Buffer line(line_buffer_size, c.line);
        EXPECT_EQ(force_http10_request_line(c.header_end, line.data()), 1);
        EXPECT_EQ(line.text(), c.expected);
    }
}

TEST(RequestLine, OriginFormTakesHostAndPortFromTheUri) {
    struct Case {
        const char* name;
        std::string line;
        const char* header_end;
        int result;
        std::string expected;  // the line afterwards
        std::string host;
        std::string port;
    };
    const std::string host_4997(4997, 'h');
    // The slash and 5116 letters make 5117 bytes, the longest target that is carried over. With
    // one more the target comes out empty, and the result is still 1.
    const std::string path_5117 = "/" + std::string(5116, 'p');
    const Case cases[] = {
        {"host, port, path and query", "GET http://example.test:8080/a/b?x=1&y=2 HTTP/1.1\r\n",
         "\r\n\r\n", 1, "GET /a/b?x=1&y=2 HTTP/1.1\r\n", "example.test", "8080"},
        {"LF line ends", "GET http://example.test:8080/a HTTP/1.1\n", "\n\n", 1,
         "GET /a HTTP/1.1\n", "example.test", "8080"},
        {"no port", "POST http://example.test/form HTTP/1.0\r\n", "\r\n\r\n", 1,
         "POST /form HTTP/1.0\r\n", "example.test", "80"},
        {"nothing after the host", "GET http://example.test HTTP/1.1\r\n", "\r\n\r\n", 1,
         "GET  HTTP/1.1\r\n", "example.test", "80"},
        {"a trailing colon stays with the host", "GET http://example.test:/x HTTP/1.1\r\n",
         "\r\n\r\n", 1, "GET /x HTTP/1.1\r\n", "example.test:", "80"},
        {"the port is all after the first colon", "GET http://a:b:c/ HTTP/1.1\r\n", "\r\n\r\n", 1,
         "GET / HTTP/1.1\r\n", "a", "b:c"},
        {"a port of 7 characters", "GET http://h:1234567/ HTTP/1.1\r\n", "\r\n\r\n", 1,
         "GET / HTTP/1.1\r\n", "h", "1234567"},
        {"a port over 7 characters", "GET http://h:12345678/ HTTP/1.1\r\n", "\r\n\r\n", -1, "", "",
         ""},
        {"a host of 4997 characters", "GET http://" + host_4997 + "/ HTTP/1.1\r\n", "\r\n\r\n", 1,
         "GET / HTTP/1.1\r\n", host_4997, "80"},
        {"a host over 4997 characters", "GET http://" + host_4997 + "h:80/ HTTP/1.1\r\n",
         "\r\n\r\n", -1, "", "", ""},
        {"an authority over its limit",
         "GET http://" + host_4997 + ":" + std::string(20, '1') + "/ HTTP/1.1\r\n", "\r\n\r\n", -1,
         "", "", ""},
        {"a path of 5117 characters", "GET http://h" + path_5117 + " HTTP/1.1\r\n", "\r\n\r\n", 1,
         "GET " + path_5117 + " HTTP/1.1\r\n", "h", "80"},
        {"a longer path is dropped", "GET http://h" + path_5117 + "p HTTP/1.1\r\n", "\r\n\r\n", 1,
         "GET  HTTP/1.1\r\n", "h", "80"},
        {"no authority", "GET http:///x HTTP/1.1\r\n", "\r\n\r\n", 1, "GET  HTTP/1.1\r\n", "",
         "80"},
        // The resolver takes an IPv6 address without its brackets.
        {"an IPv6 literal and its port", "GET http://[::1]:8080/x?y HTTP/1.1\r\n", "\r\n\r\n", 1,
         "GET /x?y HTTP/1.1\r\n", "::1", "8080"},
        {"an IPv6 literal without a port", "GET http://[2001:db8::7]/ HTTP/1.1\r\n", "\r\n\r\n", 1,
         "GET / HTTP/1.1\r\n", "2001:db8::7", "80"},
        {"an IPv6 literal with an empty port", "GET http://[::1]:/ HTTP/1.1\n", "\n\n", 1,
         "GET / HTTP/1.1\n", "::1", "80"},
        {"an IPv6 literal with nothing after it", "GET http://[::1] HTTP/1.1\r\n", "\r\n\r\n", 1,
         "GET  HTTP/1.1\r\n", "::1", "80"},
        {"an IPv4-mapped literal", "GET http://[::ffff:127.0.0.1]:81/ HTTP/1.1\r\n", "\r\n\r\n", 1,
         "GET / HTTP/1.1\r\n", "::ffff:127.0.0.1", "81"},
        {"the port after a literal is all after its colon", "GET http://[::1]:8:9/ HTTP/1.1\r\n",
         "\r\n\r\n", 1, "GET / HTTP/1.1\r\n", "::1", "8:9"},
        {"a '[' without its ']'", "GET http://[::1:8080/x HTTP/1.1\r\n", "\r\n\r\n", -1, "", "",
         ""},
        {"a ']' that is in the path", "GET http://[::1/x] HTTP/1.1\r\n", "\r\n\r\n", -1, "", "",
         ""},
        {"text between the ']' and the port", "GET http://[::1]x:80/ HTTP/1.1\r\n", "\r\n\r\n", -1,
         "", "", ""},
        {"a second literal", "GET http://[::1][::2]:80/ HTTP/1.1\r\n", "\r\n\r\n", -1, "", "", ""},
        {"empty brackets", "GET http://[]:80/ HTTP/1.1\r\n", "\r\n\r\n", -1, "", "", ""},
        {"a name in brackets", "GET http://[example.test]:80/ HTTP/1.1\r\n", "\r\n\r\n", -1, "", "",
         ""},
        {"an IPv4 address in brackets", "GET http://[127.0.0.1]:80/ HTTP/1.1\r\n", "\r\n\r\n", -1,
         "", "", ""},
        {"a zone in the literal", "GET http://[fe80::1%25eth0]:80/ HTTP/1.1\r\n", "\r\n\r\n", -1,
         "", "", ""},
        {"a literal longer than any address",
         "GET http://[" + std::string(60, '1') + "::1]:80/ HTTP/1.1\r\n", "\r\n\r\n", -1, "", "",
         ""},
        {"a bracket inside a name", "GET http://a[::1]:80/ HTTP/1.1\r\n", "\r\n\r\n", -1, "", "",
         ""},
        {"a ']' without its '['", "GET http://a]:80/ HTTP/1.1\r\n", "\r\n\r\n", -1, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer line(line_buffer_size, c.line), host(host_buffer_size), port(port_buffer_size);
        // The line to rewrite comes first here, whereas split_host_port takes its host and port
        // buffers before the address.
        ASSERT_EQ(to_origin_form(line.data(), host.data(), port.data(), c.header_end), c.result);
        EXPECT_EQ(line.text(), c.result == 1 ? c.expected : c.line);
        EXPECT_EQ(host.text(), c.host);
        EXPECT_EQ(port.text(), c.port);
    }
}

TEST(RequestLine, SplitHostPortCutsTheProxyAddressAtItsFirstColon) {
    struct Case {
        std::string address;
        int result;
        std::string host;
        std::string port;
        std::string address_after;
    };
    // The cut is made in the address buffer itself, which holds just the host afterwards. A port
    // of 8 characters is refused before that cut, so proxy.test:12345678 stays whole. A colon with
    // nothing behind it still gives 1, with an empty port; no colon at all gives -1.
    const Case cases[] = {
        {"proxy.test:3128", 1, "proxy.test", "3128", "proxy.test"},
        {"10.0.0.1:8080:9", 1, "10.0.0.1", "8080:9", "10.0.0.1"},
        {"proxy.test:", 1, "proxy.test", "", "proxy.test"},
        {"proxy.test", -1, "", "", "proxy.test"},
        {"proxy.test:12345678", -1, "", "", "proxy.test:12345678"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        Buffer address(222, c.address), host(host_buffer_size), port(port_buffer_size);
        EXPECT_EQ(split_host_port(host.data(), port.data(), address.data()), c.result);
        EXPECT_EQ(host.text(), c.host);
        EXPECT_EQ(port.text(), c.port);
        EXPECT_EQ(address.text(), c.address_after);
    }
}

}  // namespace
}  // namespace tarnovex
