// The CONNECT request line: what opens a tunnel, what is refused, and the userinfo kept out
// of the logs.
#include "http/connect_target.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tarnovex {
namespace {

TEST(ConnectLineTest, AcceptsOnlyTheAuthorityFormWithItsHostAndPort) {
    struct Case {
        const char* name;
        std::string line;
        ConnectLine verdict;
        // Without the brackets of an IPv6 address: [::1]:443 gives ::1. Compared only when the
        // verdict is tunnel.
        const char* host;
        const char* port;
    };
    // Some cases keep a pointer into this string, so it must outlive the table.
    const std::string long_name(longest_connect_host, 'a');
    // The port is judged by its form as well as its value: 000443 is refused for its six digits
    // although it equals 443. An unbracketed IPv6 address is refused because its colons leave no
    // clear place where the port begins. A user part gets its own verdict even when it contains a
    // colon, so user:pw@a:443 is userinfo and not malformed.
    const Case cases[] = {
        {"name", "CONNECT example.test:443 HTTP/1.1\r\n", ConnectLine::tunnel, "example.test",
         "443"},
        {"1.0", "CONNECT example.test:443 HTTP/1.0\r\n", ConnectLine::tunnel, "example.test",
         "443"},
        {"ipv4", "CONNECT 127.0.0.1:8443 HTTP/1.1\r\n", ConnectLine::tunnel, "127.0.0.1", "8443"},
        {"ipv6", "CONNECT [::1]:443 HTTP/1.1\r\n", ConnectLine::tunnel, "::1", "443"},
        {"lowest and highest port", "CONNECT a:1 HTTP/1.1\r\n", ConnectLine::tunnel, "a", "1"},
        {"highest port", "CONNECT a:65535 HTTP/1.1\r\n", ConnectLine::tunnel, "a", "65535"},
        {"longest name", "CONNECT " + long_name + ":443 HTTP/1.1\r\n", ConnectLine::tunnel,
         long_name.c_str(), "443"},
        {"name too long", "CONNECT " + long_name + "a:443 HTTP/1.1\r\n", ConnectLine::malformed, "",
         ""},
        {"no port", "CONNECT example.test HTTP/1.1\r\n", ConnectLine::malformed, "", ""},
        {"empty port", "CONNECT example.test: HTTP/1.1\r\n", ConnectLine::malformed, "", ""},
        {"empty host", "CONNECT :443 HTTP/1.1\r\n", ConnectLine::malformed, "", ""},
        {"port 0", "CONNECT a:0 HTTP/1.1\r\n", ConnectLine::malformed, "", ""},
        {"port above 65535", "CONNECT a:65536 HTTP/1.1\r\n", ConnectLine::malformed, "", ""},
        {"six digits", "CONNECT a:000443 HTTP/1.1\r\n", ConnectLine::malformed, "", ""},
        {"signed port", "CONNECT a:+443 HTTP/1.1\r\n", ConnectLine::malformed, "", ""},
        {"two colons", "CONNECT a:443:1 HTTP/1.1\r\n", ConnectLine::malformed, "", ""},
        {"a path", "CONNECT a:443/x HTTP/1.1\r\n", ConnectLine::malformed, "", ""},
        {"absolute form", "CONNECT http://a:443/ HTTP/1.1\r\n", ConnectLine::malformed, "", ""},
        {"bare ipv6", "CONNECT ::1:443 HTTP/1.1\r\n", ConnectLine::malformed, "", ""},
        {"open bracket", "CONNECT [::1:443 HTTP/1.1\r\n", ConnectLine::malformed, "", ""},
        {"not an address in brackets", "CONNECT [a.test]:443 HTTP/1.1\r\n", ConnectLine::malformed,
         "", ""},
        {"zone in brackets", "CONNECT [fe80::1%eth0]:443 HTTP/1.1\r\n", ConnectLine::malformed, "",
         ""},
        {"bracket without port", "CONNECT [::1] HTTP/1.1\r\n", ConnectLine::malformed, "", ""},
        {"percent in name", "CONNECT a%2e:443 HTTP/1.1\r\n", ConnectLine::malformed, "", ""},
        {"leading dot", "CONNECT .a:443 HTTP/1.1\r\n", ConnectLine::malformed, "", ""},
        {"two blanks", "CONNECT  a:443 HTTP/1.1\r\n", ConnectLine::malformed, "", ""},
        {"tab", "CONNECT a:443\tHTTP/1.1\r\n", ConnectLine::malformed, "", ""},
        {"other version", "CONNECT a:443 HTTP/2.0\r\n", ConnectLine::malformed, "", ""},
        {"no version", "CONNECT a:443\r\n", ConnectLine::malformed, "", ""},
        {"trailing blank", "CONNECT a:443 HTTP/1.1 \r\n", ConnectLine::malformed, "", ""},
        {"lower-case method", "connect a:443 HTTP/1.1\r\n", ConnectLine::malformed, "", ""},
        {"userinfo", "CONNECT user:pw@a:443 HTTP/1.1\r\n", ConnectLine::userinfo, "", ""},
        {"user only", "CONNECT user@a:443 HTTP/1.1\r\n", ConnectLine::userinfo, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The marker text shows whether a refused line wrote anything. The extra byte is for the
        // terminator, so a name of exactly longest_connect_host characters still fits.
        char host[longest_connect_host + 1] = "untouched";
        char port[8] = "kept";
        EXPECT_EQ(read_connect_line(c.line.c_str(), "\r\n", host, sizeof host, port), c.verdict);
        // Host and port are written only for a tunnel. After any other verdict both buffers keep
        // what they held, so a caller must look at the verdict before it reads them.
        if (c.verdict == ConnectLine::tunnel) {
            EXPECT_STREQ(host, c.host);
            EXPECT_STREQ(port, c.port);
        } else {
            EXPECT_STREQ(host, "untouched");
            EXPECT_STREQ(port, "kept");
        }
    }
}

TEST(ConnectLineTest, ReadsTheLineEndOfItsHeadAndNoOther) {
    char host[longest_connect_host + 1];
    char port[8];
    // The caller says which line end the head uses, and the request line must end in exactly that.
    // The same LF line is therefore a tunnel here and malformed in the next call.
    EXPECT_EQ(read_connect_line("CONNECT a:443 HTTP/1.1\n", "\n", host, sizeof host, port),
              ConnectLine::tunnel);
    EXPECT_EQ(read_connect_line("CONNECT a:443 HTTP/1.1\n", "\r\n", host, sizeof host, port),
              ConnectLine::malformed);
    // A host buffer too small for the name refuses it rather than cutting it.
    char small[4];
    // Four letters need five bytes with the terminator. A cut name would be a different host, and
    // the tunnel would lead to the wrong place.
    EXPECT_EQ(read_connect_line("CONNECT abcd:443 HTTP/1.1\r\n", "\r\n", small, sizeof small, port),
              ConnectLine::malformed);
}

TEST(ConnectLineTest, HidesTheUserinfoAndKeepsTheRest) {
    struct Case {
        const char* line;
        const char* hidden;
    };
    // The user part runs to the last @ of the target: in u:p@ss@a:443 a stop at the first one
    // would leave "ss" of the password in the log. The search ends at the blank behind the target,
    // so the @ in "x@y" after the version changes nothing.
    const Case cases[] = {
        {"CONNECT user:s3cr3t@a.test:443 HTTP/1.1\r\n", "CONNECT ****@a.test:443 HTTP/1.1\r\n"},
        {"CONNECT u@a:443 HTTP/1.1\r\n", "CONNECT ****@a:443 HTTP/1.1\r\n"},
        {"CONNECT u:p@ss@a:443 HTTP/1.1\r\n", "CONNECT ****@a:443 HTTP/1.1\r\n"},
        {"CONNECT a:443 HTTP/1.1 x@y\r\n", "CONNECT a:443 HTTP/1.1 x@y\r\n"},
        {"CONNECT a:443 HTTP/1.1\r\n", "CONNECT a:443 HTTP/1.1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The line is rewritten in place, so it needs a writable copy. It also needs spare room,
        // since four stars can be longer than what they replace: "u" grows by three characters.
        char line[64];
        std::strcpy(line, c.line);
        hide_connect_userinfo(line, sizeof line);
        EXPECT_STREQ(line, c.hidden);
    }
    // At the capacity the tail is cut, never written past it.
    char tight[16];
    std::strcpy(tight, "CONNECT u@abcd");
    hide_connect_userinfo(tight, sizeof tight);
    // The full result would be "CONNECT ****@abcd", 17 characters. The array of 16 holds 15 and
    // the terminator, so "cd" is dropped.
    EXPECT_STREQ(tight, "CONNECT ****@ab");
}

}  // namespace
}  // namespace tarnovex
