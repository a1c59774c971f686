/*
 * Tests the functions that cut the first line off a received HTTP header, reduce it to three
 * words, set its version to 1.0 and turn an absolute URI into the form for an origin server or an
 * upstream proxy. Each test walks a table, copies the text of a row into fresh zero-filled
 * buffers, calls the function and compares the result and the buffers. A result of 1 means
 * success, and where a line is rewritten in place, a refusal must leave it as it was. The
 * functions learn the line end from the header end they are given, such as CR LF CR LF.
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
    // Starts out filled with zero bytes, so whatever a function under test does not write reads as
    // empty text.
    std::vector<char> bytes;
    // Needs a size of at least 1: one byte is kept for the terminator, and the unsigned size - 1
    // would wrap around at 0.
    explicit Buffer(int size, const std::string& text = "")
        : bytes(static_cast<std::size_t>(size)) {
        // A text longer than the buffer is cut to size - 1 bytes, so a terminating zero remains. A
        // buffer of 10 takes 9 characters at most.
        std::memcpy(bytes.data(), text.data(), std::min(text.size(), bytes.size() - 1));
    }
    char* data() { return bytes.data(); }
    // Reads up to the first zero byte, so it cannot show what lies behind a NUL. Where such bytes
    // matter, the tests compare data() with an explicit length.
    std::string text() const { return std::string(bytes.data()); }
};

// With CR LF CR LF as the header end, lines end in CR LF, and a lone LF is ordinary text:
// "HTTP/1.1 200 OK", LF, "Server: x" then counts as one line. With two LFs as the header end, the
// first LF ends the line. What follows the first line goes to the rest buffer, and the received
// text itself is shortened.
TEST(RequestLine, SplitFirstLineByTheLineEndOfTheHeaderEnd) {
    struct Case {
        const char* name;
        // Rows with NULs build this with the s suffix, because a plain literal converted to a
        // string would end at its first NUL.
        std::string received;
        const char* header_end;
        int result;
        std::string first_line;
        std::string rest;
    };
    // The two rows with NULs pull in different directions. Behind the first line a NUL is body
    // data and must be copied, while a NUL within the first line ends the text, so the CR LF
    // behind it is not found and the result is -1.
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
        // Copied by length, since the text may hold NULs. The vector is zero-filled, so the bytes
        // behind the copy are NUL too.
        std::memcpy(received.data(), c.received.data(), c.received.size());
        Buffer first(line_buffer_size), rest(header_block_size);
        // The byte count is an argument of its own because the body may contain zeros. A length
        // taken from the text would lose the "cd" that follows two NULs in one of the rows.
        ASSERT_EQ(split_first_line(received.data(), c.header_end, first.data(), rest.data(),
                                   static_cast<int>(c.received.size())),
                  c.result);
        EXPECT_EQ(first.text(), c.first_line);
        // Compared by length, so that zeros inside the rest count. For a refused line the expected
        // rest is empty, and the next check then shows that the first byte of the buffer is zero.
        EXPECT_EQ(std::string(rest.data(), c.rest.size()), c.rest);
        EXPECT_EQ(rest.bytes[c.rest.size()], '\0');
        if (c.result == 1) {
            // The received text is cut behind the first line.
            EXPECT_EQ(std::string(received.data()), c.first_line);
        }
    }
}

// The line is rewritten in place: runs of blanks and tabs become one blank, words behind the third
// disappear, and the line end keeps its style. Methods are not all matched whole: GETX, DELEX and
// DELETEX pass, while PUTX is refused. The scheme and the version must match exactly, case
// included.
TEST(RequestLine, NormalizeAcceptsThreeWordsAndRewritesThem) {
    struct Case {
        const char* name;
        std::string line;
        const char* header_end;
        int result;
        // Left empty in the refused rows, where the original line is expected instead.
        std::string expected;  // the line afterwards
    };
    const std::string long_target = "http://h/" + std::string(9998 - 4 - 11 - 9, 'a');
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
        // Only the two versions the proxy speaks pass, written exactly.
        {"lower-case version", "GET http://a/ http/1.1\r\n", "\r\n\r\n", -1, ""},
        {"HTTP/1.2", "GET http://a/ HTTP/1.2\r\n", "\r\n\r\n", -1, ""},
        {"HTTP/2.0", "GET http://a/ HTTP/2.0\r\n", "\r\n\r\n", -1, ""},
        {"HTTP/0.9", "GET http://a/ HTTP/0.9\r\n", "\r\n\r\n", -1, ""},
        {"a leading zero", "GET http://a/ HTTP/01.1\r\n", "\r\n\r\n", -1, ""},
        {"a third digit", "GET http://a/ HTTP/1.10\r\n", "\r\n\r\n", -1, ""},
        {"no minor digit", "GET http://a/ HTTP/1\r\n", "\r\n\r\n", -1, ""},
        {"HTTP/ alone", "GET http://a/ HTTP/\r\n", "\r\n\r\n", -1, ""},
        {"a version over 10 characters", "GET http://a/ HTTP/1.1234\r\n", "\r\n\r\n", -1, ""},
        {"two words", "GET http://a/\r\n", "\r\n\r\n", -1, ""},
        {"unknown header end", "GET http://a/ HTTP/1.1\r\n", "xx", -1, ""},
        {"a line of 9998 characters", "GET " + long_target + " HTTP/1.1\r\n", "\r\n\r\n", 1,
         "GET " + long_target + " HTTP/1.1\r\n"},
        {"a line of 9999 characters", "GET " + long_target + "a HTTP/1.1\r\n", "\r\n\r\n", -1, ""},
        {"a method of 7 characters", "DELETEX http://a/ HTTP/1.1\r\n", "\r\n\r\n", 1,
         "DELETEX http://a/ HTTP/1.1\r\n"},
    };
    // Guards the arithmetic of long_target. The index is the position of the 9998 character row,
    // so a row added or removed above it means changing the 28.
    ASSERT_EQ(cases[28].line.size(), 9998u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer line(line_buffer_size, c.line);
        ASSERT_EQ(normalize_request_line(c.header_end, line.data()), c.result);
        // A refusal must leave the line untouched. For the row of 9999 characters this also needs
        // a buffer of at least 10000 bytes, as the constructor would otherwise cut the text and
        // the comparison would fail.
        EXPECT_EQ(line.text(), c.result == 1 ? c.expected : c.line);
    }
}

// The digit is the third character from the end with CR LF and the second with a bare LF or CR, so
// the function needs the header end to place it. A line that already says 1.0 still gives 1.
TEST(RequestLine, ForceHttp10ReplacesTheLastDigitBeforeTheLineEnd) {
    struct Case {
        std::string line;
        const char* header_end;
        std::string expected;
    };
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

// Every absolute URI is read once, the same way for both forms it goes out in: the path form
// to the origin, and the absolute form, rebuilt from what was read, to an upstream proxy.
TEST(RequestLine, TargetFormsAreReadOnceForBothWaysOut) {
    struct Case {
        const char* name;
        std::string target;
        // 1 for a target that was taken, -1 for a malformed one or an authority that is too long,
        // and -2 for a path over its limit.
        int result;
        std::string path;  // the path form sent; the absolute form is "http://" authority path
        std::string host;
        std::string port;
        // The host and port as written, including brackets and a trailing colon. The host field
        // differs from it for an IPv6 literal: "[::1]:8080" gives the host "::1".
        std::string authority;
    };
    const std::string host_4997(4997, 'h');
    const std::string path_5117 = "/" + std::string(5116, 'p');
    // A query that follows the host directly gets a '/' in front, so its 5116 characters become
    // 5117, the same limit as for a path. One more character in either gives -2.
    const std::string query_5116 = "?" + std::string(5115, 'q');
    // Limits are tried on both sides: a port of 5 digits passes and one of 6 does not. A fragment
    // is left out of the length, so a path of 5117 characters followed by '#' and 50 more still
    // passes. Port 0 and an empty host pass at this stage.
    const Case cases[] = {
        {"host, port, path and query", "http://example.test:8080/a/b?x=1&y=2", 1, "/a/b?x=1&y=2",
         "example.test", "8080", "example.test:8080"},
        {"no port", "http://example.test/form", 1, "/form", "example.test", "80", "example.test"},
        {"nothing after the host", "http://example.test", 1, "/", "example.test", "80",
         "example.test"},
        {"nothing after the port", "http://h:8080", 1, "/", "h", "8080", "h:8080"},
        {"a query straight behind the host", "http://h?q=1", 1, "/?q=1", "h", "80", "h"},
        {"a query straight behind the port", "http://h:8080?q=1/x", 1, "/?q=1/x", "h", "8080",
         "h:8080"},
        {"a fragment is not sent", "http://h/a?b#frag", 1, "/a?b", "h", "80", "h"},
        {"a fragment behind the host", "http://h#frag/x", 1, "/", "h", "80", "h"},
        {"a fragment behind the port", "http://h:81#f", 1, "/", "h", "81", "h:81"},
        {"a trailing colon stays with the host", "http://example.test:/x", 1, "/x",
         "example.test:", "80", "example.test:"},
        {"a port of 5 digits", "http://h:65535/", 1, "/", "h", "65535", "h:65535"},
        {"leading zeros are digits", "http://h:00080/", 1, "/", "h", "00080", "h:00080"},
        {"port 0 is for the handler to refuse", "http://h:0/", 1, "/", "h", "0", "h:0"},
        {"a port of 6 digits", "http://h:123456/", -1, "", "", "", ""},
        {"a signed port", "http://127.0.0.1:+80/", -1, "", "", "", ""},
        {"a negative port", "http://h:-80/", -1, "", "", "", ""},
        {"letters behind the digits", "http://h:80a/", -1, "", "", "", ""},
        {"a hexadecimal port", "http://h:0x50/", -1, "", "", "", ""},
        {"a second colon", "http://a:b:c/", -1, "", "", "", ""},
        {"a port over its buffer", "http://h:12345678/", -1, "", "", "", ""},
        {"a host of 4997 characters", "http://" + host_4997 + "/", 1, "/", host_4997, "80",
         host_4997},
        {"a host over 4997 characters", "http://" + host_4997 + "h:80/", -1, "", "", "", ""},
        {"an authority over its limit", "http://" + host_4997 + ":" + std::string(20, '1') + "/",
         -1, "", "", "", ""},
        {"a path of 5117 characters", "http://h" + path_5117, 1, path_5117, "h", "80", "h"},
        {"a longer path is refused", "http://h" + path_5117 + "p", -2, "", "", "", ""},
        {"a bare query of 5116 characters", "http://h" + query_5116, 1, "/" + query_5116, "h", "80",
         "h"},
        {"a bare query one longer", "http://h" + query_5116 + "q", -2, "", "", "", ""},
        {"a fragment does not count", "http://h" + path_5117 + "#" + std::string(50, 'f'), 1,
         path_5117, "h", "80", "h"},
        // The handler refuses an empty host, in either mode.
        {"no authority", "http:///x", 1, "/x", "", "80", ""},
        // The resolver takes an IPv6 address without its brackets.
        {"an IPv6 literal and its port", "http://[::1]:8080/x?y", 1, "/x?y", "::1", "8080",
         "[::1]:8080"},
        {"an IPv6 literal without a port", "http://[2001:db8::7]/", 1, "/", "2001:db8::7", "80",
         "[2001:db8::7]"},
        {"an IPv6 literal with an empty port", "http://[::1]:/", 1, "/", "::1", "80", "[::1]:"},
        {"an IPv6 literal with nothing after it", "http://[::1]", 1, "/", "::1", "80", "[::1]"},
        {"an IPv6 literal and a query", "http://[::1]?q", 1, "/?q", "::1", "80", "[::1]"},
        {"an IPv4-mapped literal", "http://[::ffff:127.0.0.1]:81/", 1, "/", "::ffff:127.0.0.1",
         "81", "[::ffff:127.0.0.1]:81"},
        {"a second colon after a literal", "http://[::1]:8:9/", -1, "", "", "", ""},
        {"a '[' without its ']'", "http://[::1:8080/x", -1, "", "", "", ""},
        {"a ']' that is in the path", "http://[::1/x]", -1, "", "", "", ""},
        {"text between the ']' and the port", "http://[::1]x:80/", -1, "", "", "", ""},
        {"a second literal", "http://[::1][::2]:80/", -1, "", "", "", ""},
        {"empty brackets", "http://[]:80/", -1, "", "", "", ""},
        {"a name in brackets", "http://[example.test]:80/", -1, "", "", "", ""},
        {"an IPv4 address in brackets", "http://[127.0.0.1]:80/", -1, "", "", "", ""},
        {"a zone in the literal", "http://[fe80::1%25eth0]:80/", -1, "", "", "", ""},
        {"a literal longer than any address", "http://[" + std::string(60, '1') + "::1]:80/", -1,
         "", "", "", ""},
        {"a bracket inside a name", "http://a[::1]:80/", -1, "", "", "", ""},
        {"a ']' without its '['", "http://a]:80/", -1, "", "", "", ""},
        {"another scheme", "https://h/", -1, "", "", "", ""},
    };
    using Form = int (*)(char*, char*, char*, const char*, char*);
    const struct {
        const char* name;
        // Both functions are called through this pointer, which carries no default arguments, so
        // the authority buffer has to be passed in every call.
        Form form;
        bool absolute;
    } forms[] = {{"origin form", to_origin_form, false}, {"absolute form", to_absolute_form, true}};
    for (const Case& c : cases) {
        for (const auto& form : forms) {
            SCOPED_TRACE(std::string(c.name) + ", " + form.name);
            const std::string line = "GET " + c.target + " HTTP/1.1\r\n";
            // Fresh buffers for each form, so that a part one call fails to write cannot be
            // covered by what an earlier call left.
            Buffer written(line_buffer_size, line), host(host_buffer_size), port(port_buffer_size),
                authority(authority_buffer_size);
            ASSERT_EQ(
                form.form(written.data(), host.data(), port.data(), "\r\n\r\n", authority.data()),
                c.result);
            const std::string target = form.absolute ? "http://" + c.authority + c.path : c.path;
            EXPECT_EQ(written.text(), c.result == 1 ? "GET " + target + " HTTP/1.1\r\n" : line);
            // Refused rows expect empty strings here and below, so a refusal must not leave
            // half-read parts in the output buffers.
            EXPECT_EQ(host.text(), c.host);
            EXPECT_EQ(port.text(), c.port);
            EXPECT_EQ(authority.text(), c.authority);
        }
    }
}

TEST(RequestLine, TargetFormsKeepTheLineEndAndTheOtherWords) {
    struct Case {
        std::string line;
        const char* header_end;
        std::string origin_form;
        std::string absolute_form;
    };
    const Case cases[] = {
        {"POST http://h:81/a HTTP/1.0\r\n", "\r\n\r\n", "POST /a HTTP/1.0\r\n",
         "POST http://h:81/a HTTP/1.0\r\n"},
        {"GET http://h HTTP/1.1\n", "\n\n", "GET / HTTP/1.1\n", "GET http://h/ HTTP/1.1\n"},
        {"GET http://h?q HTTP/1.1\r", "\r\r", "GET /?q HTTP/1.1\r", "GET http://h/?q HTTP/1.1\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each call rewrites its line, so each form starts from its own copy. The host and port
        // buffers serve both calls, the second writing over the first.
        Buffer origin(line_buffer_size, c.line), absolute(line_buffer_size, c.line),
            host(host_buffer_size), port(port_buffer_size);
        // The authority buffer is left out here and in the next call, so callers that have no use
        // for the authority must go on compiling without it.
        ASSERT_EQ(to_origin_form(origin.data(), host.data(), port.data(), c.header_end), 1);
        ASSERT_EQ(to_absolute_form(absolute.data(), host.data(), port.data(), c.header_end), 1);
        EXPECT_EQ(origin.text(), c.origin_form);
        EXPECT_EQ(absolute.text(), c.absolute_form);
    }
}

TEST(RequestLine, SplitHostPortCutsTheProxyAddressAtItsFirstColon) {
    struct Case {
        std::string address;
        int result;
        std::string host;
        std::string port;
        // On success the address itself is shortened to the host. On failure it must come back
        // whole, as for the port of 8 characters.
        std::string address_after;
    };
    // A colon with nothing behind it succeeds with an empty port, so a result of 1 does not prove
    // that there is a port.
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
