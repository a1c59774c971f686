/*
 * Feeds small header blocks to edit_header_field, apply_header_rules and remove_header_field and
 * compares the whole block afterwards, so stray changes show as well as missed ones. The tests go
 * from a single edit with its result code, through the size bound, to rule lists that combine such
 * edits. The text is edited in place, so a Block supplies a writable, NUL-ended buffer. For a
 * single edit, 1 means added or nothing to delete, 0 a deleted line, and -1 a refusal that leaves
 * the block as it was.
 */
#include "http/header_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/bounded_text.h"
#include "http/request_line.h"
#include "settings/settings.h"

namespace tarnovex {
namespace {

// The zero fill is what ends the text: the constructor copies the characters without a terminator,
// so the text must be shorter than header_block_size. The spare room behind it is where an add
// grows the block.
struct Block {
    std::vector<char> bytes = std::vector<char>(header_block_size);
    explicit Block(const std::string& text) { std::memcpy(bytes.data(), text.data(), text.size()); }
    char* data() { return bytes.data(); }
    std::string text() const { return std::string(bytes.data()); }
};

// A header end is one line end written twice, and it tells the code under test which line ends the
// message uses. LF messages pass "\n\n" instead; "\n\r" is no doubled line end and is refused.
constexpr const char* crlf = "\r\n\r\n";

TEST(HeaderRules, EditOneField) {
    struct Case {
        const char* name;
        std::string block;
        const char* operation;
        std::vector<const char*> forms;
        const char* header_end;
        int result;
        std::string after;
    };
    // Spellings are compared exactly: COOKIE matches by its own form, CoOkie matches none. Cookie
    // is listed twice because a one-word name looks the same with its first letter or each word
    // capitalised.
    const std::vector<const char*> cookie = {"Cookie", "cookie", "COOKIE", "Cookie"};
    const Case cases[] = {
        {"add becomes the last field",
         "Host: h\r\nA: 1\r\n\r\n",
         "add",
         {"X-Added", "", "", ""},
         crlf,
         1,
         "Host: h\r\nA: 1\r\nX-Added: v\r\n\r\n"},
        {"add with LF line ends",
         "Host: h\n\n",
         "add",
         {"X-Added", "", "", ""},
         "\n\n",
         1,
         "Host: h\nX-Added: v\n\n"},
        {"add to a block without fields",
         "\r\n",
         "add",
         {"X-Added", "", "", ""},
         crlf,
         1,
         "X-Added: v\r\n\r\n"},
        {"delete the first field", "Cookie: a=1\r\nHost: h\r\n\r\n", "delete", cookie, crlf, 0,
         "Host: h\r\n\r\n"},
        {"delete a later field", "Host: h\r\nCOOKIE: a=1\r\nAccept: */*\r\n\r\n", "delete", cookie,
         crlf, 0, "Host: h\r\nAccept: */*\r\n\r\n"},
        {"delete finds nothing", "Host: h\r\n\r\n", "delete", cookie, crlf, 1, "Host: h\r\n\r\n"},
        {"a form in no listed case", "CoOkie: a\r\n\r\n", "delete", cookie, crlf, 1,
         "CoOkie: a\r\n\r\n"},
        // Only the first occurrence of each form is looked at.
        {"X-Cookie before Cookie", "X-Cookie: x\r\nCookie: a\r\n\r\n", "delete", cookie, crlf, 1,
         "X-Cookie: x\r\nCookie: a\r\n\r\n"},
        {"a line without its line end", "Host: h\r\nCookie: a", "delete", cookie, crlf, -1,
         "Host: h\r\nCookie: a"},
        {"another word while a line matches", "Cookie: a\r\n\r\n", "frob", cookie, crlf, -1,
         "Cookie: a\r\n\r\n"},
        {"another word while none matches", "Host: h\r\n\r\n", "frob", cookie, crlf, 1,
         "Host: h\r\n\r\n"},
        {"unknown header end", "Cookie: a\r\n\r\n", "delete", cookie, "\n\r", -1,
         "Cookie: a\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Block block(c.block);
        EXPECT_EQ(edit_header_field(block.data(), c.operation, c.forms[0], c.forms[1], c.forms[2],
                                    c.forms[3], "v", c.header_end),
                  c.result);
        EXPECT_EQ(block.text(), c.after);
    }
}

TEST(HeaderRules, AddStopsAtTheBlockBound) {
    // "X: v" + CR LF CR LF replaces the block's final CR LF: the block grows by 6.
    const std::string filler = "F: " + std::string(header_write_bound - 1 - 6 - 2 - 3 - 2, 'f');
    const std::string fits = filler + "\r\n\r\n";
    // With B for the bound, filler has B - 11 characters and fits has B - 7, so the 6 of the new
    // field give B - 1, the longest text accepted here.
    ASSERT_EQ(fits.size() + 6, static_cast<std::size_t>(header_write_bound - 1));
    Block block(fits);
    EXPECT_EQ(edit_header_field(block.data(), "add", "X", "", "", "", "v", crlf), 1);
    EXPECT_EQ(block.text(), filler + "\r\nX: v\r\n\r\n");
    EXPECT_EQ(block.text().size(), static_cast<std::size_t>(header_write_bound - 1));
    // One more character would pass the bound: refused, the block as it was.
    const std::string full = block.text();
    // Even with an empty value, Y needs a line of its own, and the block has no room left for it.
    EXPECT_EQ(edit_header_field(block.data(), "add", "Y", "", "", "", "", crlf), -1);
    EXPECT_EQ(block.text(), full);
}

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
    // A change deletes the field's lines and then adds one at the end: X-Trace: 1 and x-trace: 3
    // both go, and X-trace: 2 follows Host. Without such a line the add alone remains. The frob
    // rule meets a matching Host line and fails, yet the next rule still adds B.
    const Case cases[] = {
        {"delete removes every line of its field",
         {{"TRUE", "delete", "via", ""}},
         "Via: a\r\nHost: h\r\nvia: b\r\nVIA: c\r\nVia: d\r\n\r\n",
         crlf,
         "Host: h\r\n\r\n"},
        {"delete misses a field hidden behind X-Cookie",
         {{"TRUE", "delete", "cookie", ""}},
         "X-Cookie: x\r\nCookie: a\r\n\r\n",
         crlf,
         "X-Cookie: x\r\nCookie: a\r\n\r\n"},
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

TEST(HeaderRules, RemoveHeaderFieldTakesEveryForm) {
    Block block("User-Agent: a\r\nuser-agent: b\r\nHost: h\r\nUSER-AGENT: c\r\n\r\n");
    // User-agent has no line in this block; a spelling without a match must not end the search for
    // the others.
    remove_header_field(block.data(), "User-Agent", "User-agent", "user-agent", "USER-AGENT", crlf);
    EXPECT_EQ(block.text(), "Host: h\r\n\r\n");
}

}  // namespace
}  // namespace tarnovex
