#include "http/header_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/bounded_text.h"
#include "http/request_line.h"
#include "support/header_block.h"
#include "settings/settings.h"

namespace tarnovex {
namespace {

using testing::Block;
using testing::crlf;

// A rule as the settings store it, with its derived name forms.
std::unique_ptr<HeaderRule> rule(const char* enabled, const char* operation, const char* name,
                                 const char* value) {
    auto entry = new_entry<HeaderRule>();
    copy_text(entry->enabled, enabled);
    copy_text(entry->operation, operation);
    copy_text(entry->name, name);
    // Must follow the copy of the name: the forms are worked out from it and the name itself is
    // rewritten, so dnt is added as Dnt and x-trace as X-trace.
    derive_name_forms(entry->name, entry->name_lower, entry->name_upper, entry->name_words);
    copy_text(entry->value, value);
    return entry;
}

TEST(HeaderRules, RuleListsAreAppliedInOrder) {
    struct Case {
        const char* name;
        std::vector<std::vector<const char*>> rules;  // enabled, operation, name, value
        std::string block;
        const char* header_end;
        std::string after;
    };
    const Case cases[] = {
        {"delete removes every line of its field",
         {{"TRUE", "delete", "via", ""}},
         "Via: a\r\nHost: h\r\nvia: b\r\nVIA: c\r\nVia: d\r\n\r\n",
         crlf,
         "Host: h\r\n\r\n"},
        {"delete finds the field behind X-Cookie, and only it",
         {{"TRUE", "delete", "cookie", ""}},
         "X-Cookie: x\r\nCookie: a\r\n\r\n",
         crlf,
         "X-Cookie: x\r\n\r\n"},
        {"delete takes spellings none of the rule's forms has",
         {{"TRUE", "delete", "x-forwarded-for", ""}},
         "x-FORWARDED-for: a\r\nHost: h\r\nX-Forwarded-FOR:b\r\n\r\n",
         crlf,
         "Host: h\r\n\r\n"},
        {"change replaces any spelling, written the rule's way",
         {{"TRUE", "change", "USER-AGENT", "Browser/1"}},
         "uSER-aGENT: Other/2\r\nHost: h\r\n\r\n",
         crlf,
         "Host: h\r\nUser-agent: Browser/1\r\n\r\n"},
        {"a disabled rule is skipped",
         {{"FALSE", "delete", "host", ""}},
         "Host: h\r\n\r\n",
         crlf,
         "Host: h\r\n\r\n"},
        {"add on a block without fields",
         {{"TRUE", "add", "dnt", "1"}},
         "\r\n",
         crlf,
         "Dnt: 1\r\n\r\n"},
        {"add with LF line ends",
         {{"TRUE", "add", "dnt", "1"}},
         "Host: h\n\n",
         "\n\n",
         "Host: h\nDnt: 1\n\n"},
        {"change adds a missing field",
         {{"TRUE", "change", "x-trace", "2"}},
         "Host: h\r\n\r\n",
         crlf,
         "Host: h\r\nX-trace: 2\r\n\r\n"},
        {"change moves the first field to the end",
         {{"TRUE", "change", "x-trace", "2"}},
         "X-Trace: 1\r\nHost: h\r\nx-trace: 3\r\n\r\n",
         crlf,
         "Host: h\r\nX-trace: 2\r\n\r\n"},
        {"rules follow each other in list order",
         {{"TRUE", "add", "a", "1"}, {"TRUE", "delete", "host", ""}, {"TRUE", "add", "b", "2"}},
         "Host: h\r\n\r\n",
         crlf,
         "A: 1\r\nB: 2\r\n\r\n"},
        {"a malformed operation ends its rule only",
         {{"TRUE", "frob", "host", ""}, {"TRUE", "add", "b", "2"}},
         "Host: h\r\n\r\n",
         crlf,
         "Host: h\r\nB: 2\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderRuleList rules;
        for (const auto& r : c.rules) {
            ASSERT_EQ(append_entry(rules, rule(r[0], r[1], r[2], r[3])), 1);
        }
        Block block(c.block);
        apply_header_rules(block.data(), rules, c.header_end);
        EXPECT_EQ(block.text(), c.after);
    }
}

}  // namespace
}  // namespace tarnovex
