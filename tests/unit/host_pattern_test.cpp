// The pass list's patterns and the host checks of an inspected tunnel: a host that slips past
// either is inspected against the user's wish, or served a leaf for a host it did not ask for.
#include "http/host_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnovex {
namespace {

TEST(HostPatternTest, DomainPatternsCoverTheDomainAndBelowAndPlainOnesOnlyThemselves) {
    struct Case {
        const char* host;
        const char* pattern;
        bool matches;
    };
    const Case cases[] = {
        {"example.com", "*.example.com", true},
        {"www.example.com", "*.example.com", true},
        {"a.b.example.com", "*.example.com", true},
        {"badexample.com", "*.example.com", false},
        {"example.com.evil.test", "*.example.com", false},
        {"com", "*.example.com", false},
        {"example.com", "example.com", true},
        {"www.example.com", "example.com", false},
        {"WWW.Example.COM", "*.example.com", true},
        {"bank.test", "BANK.TEST", true},
        // A trailing dot names the same host and is no way around the list.
        {"example.com.", "*.example.com", true},
        {"www.example.com.", "*.example.com", true},
        {"bank.test.", "bank.test", true},
        {"bank.test", "bank.test.", true},
        // An address is named only by itself.
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "*.0.0.1", false},
        {"127.0.0.1", "*.1", false},
        {"10.0.0.1", "127.0.0.1", false},
        {"127.0.0.1.", "127.0.0.1", true},
        {"::1", "*.1", false},
        {"", "*.example.com", false},
        {"example.com", "", false},
        {"example.com", "*.", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host_matches_pattern(c.host, c.pattern), c.matches)
            << c.host << " against " << c.pattern;
    }
}

TEST(InspectedTargetTest, TakesTheOriginFormOrTheTunnelsOwnAbsoluteFormOnly) {
    struct Case {
        const char* name;
        std::string line;
        const char* host;
        const char* port;
        InspectedTarget verdict;
        std::string after;  // the line as it goes to the origin
    };
    const Case cases[] = {
        {"origin form", "GET /a?b HTTP/1.1\r\n", "site.test", "443", InspectedTarget::origin_form,
         "GET /a?b HTTP/1.1\r\n"},
        {"absolute", "GET https://site.test/a?b HTTP/1.1\r\n", "site.test", "443",
         InspectedTarget::absolute, "GET /a?b HTTP/1.1\r\n"},
        {"absolute, port named", "POST https://site.test:8443/x HTTP/1.1\r\n", "site.test", "8443",
         InspectedTarget::absolute, "POST /x HTTP/1.1\r\n"},
        {"absolute, no path", "GET https://Site.Test HTTP/1.1\r\n", "site.test", "443",
         InspectedTarget::absolute, "GET / HTTP/1.1\r\n"},
        {"absolute, query only", "GET https://site.test?q HTTP/1.0\n", "site.test", "443",
         InspectedTarget::absolute, "GET /?q HTTP/1.0\n"},
        {"ipv6", "GET https://[::1]:8443/ HTTP/1.1\r\n", "::1", "8443", InspectedTarget::absolute,
         "GET / HTTP/1.1\r\n"},
        {"another host", "GET https://other.test/ HTTP/1.1\r\n", "site.test", "443",
         InspectedTarget::other, ""},
        {"another port", "GET https://site.test:444/ HTTP/1.1\r\n", "site.test", "443",
         InspectedTarget::other, ""},
        {"default port on another", "GET https://site.test/ HTTP/1.1\r\n", "site.test", "8443",
         InspectedTarget::other, ""},
        {"http scheme", "GET http://site.test/ HTTP/1.1\r\n", "site.test", "443",
         InspectedTarget::other, ""},
        {"userinfo", "GET https://u:p@site.test/ HTTP/1.1\r\n", "site.test", "443",
         InspectedTarget::other, ""},
        {"asterisk", "OPTIONS * HTTP/1.1\r\n", "site.test", "443", InspectedTarget::other, ""},
        {"connect inside", "CONNECT site.test:443 HTTP/1.1\r\n", "site.test", "443",
         InspectedTarget::other, ""},
        {"fragment", "GET /a#b HTTP/1.1\r\n", "site.test", "443", InspectedTarget::other, ""},
    };
    for (const Case& c : cases) {
        char line[15000];
        std::snprintf(line, sizeof line, "%s", c.line.c_str());
        EXPECT_EQ(read_inspected_target(line, c.host, c.port), c.verdict) << c.name;
        if (c.verdict == InspectedTarget::absolute) {
            EXPECT_EQ(std::string(line), c.after) << c.name;
        }
    }
}

TEST(InspectedTargetTest, HostLineMustNameTheTunnelsHostAndPort) {
    struct Case {
        const char* value;
        const char* host;
        const char* port;
        bool names;
    };
    const Case cases[] = {
        {"site.test", "site.test", "443", true},
        {"SITE.test:443", "site.test", "443", true},
        {"site.test:0443", "site.test", "443", true},
        {"site.test:8443", "site.test", "8443", true},
        {"site.test", "site.test", "8443", false},
        {"site.test:444", "site.test", "443", false},
        {"other.test", "site.test", "443", false},
        {"site.test.evil", "site.test", "443", false},
        {"[::1]:8443", "::1", "8443", true},
        {"::1", "::1", "443", false},
        {"[site.test]", "site.test", "443", false},
        {"site.test:", "site.test", "443", false},
        {"", "site.test", "443", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host_field_names(c.value, c.host, c.port), c.names)
            << c.value << " for " << c.host << ":" << c.port;
    }
}

}  // namespace
}  // namespace tarnovex
