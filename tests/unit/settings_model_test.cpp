/*
 * Checks the settings store through its public functions: start-up values, field sizes, header
 * name forms, the limits and positions of the entry lists, the tag filter flag and text
 * validation. The fixture tests work mostly on the one shared object returned by settings(), which
 * is put back to its start-up state around each of them. Small builders make list entries, which
 * append_entry takes over as unique_ptr. The memory failure test ends its process, so its body
 * runs in a child, and its message reaches the parent through stderr.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include <cstdio>

#include "common/bounded_text.h"
#include "common/window_port.h"
#include "settings/settings.h"

namespace tarnovex {
namespace {

// Resetting on both sides means a test starts from known values even if something outside the
// fixture changed them, and leaves no entries behind for whatever runs next.
class SettingsModel : public ::testing::Test {
  protected:
    void SetUp() override { reset_settings(); }
    void TearDown() override { reset_settings(); }
};

std::unique_ptr<UserAgentEntry> agent(const char* text) {
    auto entry = new_entry<UserAgentEntry>();
    copy_text(entry->text, text);
    return entry;
}

// The position indexes tag_position_table without a check, so it must lie from 0 to
// tag_switch_capacity - 1.
std::unique_ptr<TagSwitch> tag_switch(int position, const char* state) {
    auto entry = new_entry<TagSwitch>();
    copy_text(entry->state, state);
    copy_text(entry->tag, tag_position_table[position]);
    return entry;
}

// Appends in table order, so on an empty list the list index equals the table position. Tests that
// address entries by number depend on this; calling it on a list that already has entries would
// shift them.
void fill_tags(const char* state) {
    for (int i = 0; i < tag_switch_capacity; ++i) {
        append_entry(settings().TUG_JOB, tag_switch(i, state));
    }
}

TEST_F(SettingsModel, StartUpValuesAreTheTableValuesWithEmptyLists) {
    const Settings& s = settings();
    EXPECT_STREQ(s.LOCAL_OR_PASSIVE, "local");
    EXPECT_STREQ(s.ALLOW_USER, "127.0.0.1to127.0.0.1");
    EXPECT_STREQ(s.HTTP_VERSION, "1.1");
    EXPECT_STREQ(s.ACCESS_LOG, "0");
    EXPECT_STREQ(s.SEND_HEADER_LOG, "0");
    EXPECT_STREQ(s.RECV_HEADER_LOG, "0");
    EXPECT_STREQ(s.SEND_RECV_HEADER_LOG, "0");
    EXPECT_STREQ(s.TARN_PORT, "8080");
    EXPECT_STREQ(s.PROXY_SERVER, "0");
    EXPECT_STREQ(s.COOKIE, "0");
    EXPECT_STREQ(s.SET_COOKIE, "0");
    EXPECT_STREQ(s.USER_AGENT, "0");
    EXPECT_EQ(s.USER_AGENT_LIST.count(), 0);
    EXPECT_EQ(s.PROXY_LIST.count(), 0);
    EXPECT_EQ(s.SEND_HEADER_LIST.count(), 0);
    EXPECT_EQ(s.RECV_HEADER_LIST.count(), 0);
    EXPECT_EQ(s.TUG_JOB.count(), 0);
    EXPECT_EQ(s.tag_filter_active, 0);
}

// The maximum counts characters and the capacity adds the terminating null. For TARN_PORT the
// maximum is 5, so the row must say 6, and a text of 15 characters is cut to 5.
TEST_F(SettingsModel, ScalarTableCapacitiesAreOneMoreThanTheLongestValue) {
    struct Case {
        const char* key;
        std::size_t max;
    };
    const Case cases[] = {
        {"LOCAL_OR_PASSIVE", 64},    {"ALLOW_USER", 45},
        {"HTTP_VERSION", 3},         {"ACCESS_LOG", 1},
        {"SEND_HEADER_LOG", 1},      {"RECV_HEADER_LOG", 1},
        {"SEND_RECV_HEADER_LOG", 1}, {"TARN_PORT", 5},
        {"PROXY_SERVER", 219},       {"COOKIE", 1},
        {"SET_COOKIE", 1},           {"USER_AGENT", 252},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const ScalarSetting* row = find_scalar_setting(c.key);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->capacity, c.max + 1);
        // The row's field really is the named member: a full-length write stays inside it.
        std::string longest(c.max + 10, 'x');
        copy_bounded(field(settings(), *row), row->capacity, longest);
        EXPECT_EQ(std::strlen(field(settings(), *row)), c.max);
    }
    // A list name is not a scalar key, even though it begins with the valid key USER_AGENT, so the
    // lookup has to compare whole names.
    EXPECT_EQ(find_scalar_setting("USER_AGENT_LIST"), nullptr);
}

// The name is rewritten in place with only its first character raised, while the words form raises
// the character after each hyphen. A digit has no case and uses up that turn: in "X-1a-b" the "a"
// stays small and the "b" becomes "B".
TEST_F(SettingsModel, DeriveNameFormsNormalisesAndMakesThreeCaseForms) {
    struct Case {
        const char* input;
        const char* name;
        const char* lower;
        const char* upper;
        const char* words;
    };
    const Case cases[] = {
        {"USER-AGENT", "User-agent", "user-agent", "USER-AGENT", "User-Agent"},
        {"User-Agent", "User-agent", "user-agent", "USER-AGENT", "User-Agent"},
        {"content-type", "Content-type", "content-type", "CONTENT-TYPE", "Content-Type"},
        {"X-Trailing-", "X-trailing-", "x-trailing-", "X-TRAILING-", "X-Trailing-"},
        {"X-1a-b", "X-1a-b", "x-1a-b", "X-1A-B", "X-1a-B"},
        {"-lead", "-lead", "-lead", "-LEAD", "-Lead"},
        {"9abc", "9abc", "9abc", "9ABC", "9abc"},
        {"a--b", "A--b", "a--b", "A--B", "A--B"},
        {"x", "X", "x", "X", "X"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        char name[rule_name_capacity];
        char lower[rule_name_capacity];
        char upper[rule_name_capacity];
        char words[rule_name_capacity];
        copy_text(name, c.input);
        derive_name_forms(name, lower, upper, words);
        EXPECT_STREQ(name, c.name);
        EXPECT_STREQ(lower, c.lower);
        EXPECT_STREQ(upper, c.upper);
        EXPECT_STREQ(words, c.words);
        // A stored name read back gives the same four texts.
        char again[rule_name_capacity];
        copy_text(again, name);
        derive_name_forms(again, lower, upper, words);
        EXPECT_STREQ(again, c.name);
        EXPECT_STREQ(words, c.words);
    }
}

// "a-" plus 62 letters makes 64 characters, so each buffer needs 65 bytes with the terminating
// null. In the words form one "b" is raised after the hyphen, leaving 61 small ones.
TEST_F(SettingsModel, DeriveNameFormsOnTheLongestNameStaysInItsBuffers) {
    char name[rule_name_capacity];
    char lower[rule_name_capacity];
    char upper[rule_name_capacity];
    char words[rule_name_capacity];
    std::string longest = "a-" + std::string(62, 'b');
    copy_text(name, longest);
    derive_name_forms(name, lower, upper, words);
    EXPECT_EQ(std::strlen(name), 64u);
    EXPECT_EQ(std::string(words), "A-B" + std::string(61, 'b'));
    EXPECT_EQ(std::string(upper), "A-" + std::string(62, 'B'));
}

// append_entry returns 1 when the entry is stored and -2 when the list is full.
TEST_F(SettingsModel, FullListsRefuseTheNextEntryAndStayUnchanged) {
    Settings& s = settings();
    for (int i = 0; i < user_agent_capacity; ++i) {
        ASSERT_EQ(append_entry(s.USER_AGENT_LIST, agent(std::to_string(i).c_str())), 1);
    }
    EXPECT_EQ(append_entry(s.USER_AGENT_LIST, agent("one too many")), -2);
    EXPECT_EQ(s.USER_AGENT_LIST.count(), 100);
    // The last accepted text is still in place, so the refused entry did not overwrite it.
    EXPECT_STREQ(entry_at(s.USER_AGENT_LIST, 99)->text, "99");

    for (int i = 0; i < proxy_capacity; ++i) {
        ASSERT_EQ(append_entry(s.PROXY_LIST, new_entry<UpstreamProxy>()), 1);
    }
    EXPECT_EQ(append_entry(s.PROXY_LIST, new_entry<UpstreamProxy>()), -2);
    EXPECT_EQ(s.PROXY_LIST.count(), 100);

    for (HeaderRuleList* rules : {&s.SEND_HEADER_LIST, &s.RECV_HEADER_LIST}) {
        for (int i = 0; i < header_rule_capacity; ++i) {
            ASSERT_EQ(append_entry(*rules, new_entry<HeaderRule>()), 1);
        }
        EXPECT_EQ(append_entry(*rules, new_entry<HeaderRule>()), -2);
        EXPECT_EQ(rules->count(), 15);
        // published_count is kept apart from count() and must agree with it after refused appends
        // too.
        EXPECT_EQ(rules->published_count.load(), 15);
    }

    fill_tags("0");
    EXPECT_EQ(append_entry(s.TUG_JOB, tag_switch(0, "1")), -2);
    EXPECT_EQ(s.TUG_JOB.count(), 56);
}

// Removing index 1 from a, b, c moves "c" down from index 2 to 1. An index outside the list gives
// a null entry or a -1 result and removes nothing.
TEST_F(SettingsModel, PositionsFollowRemovalsAndTheCountIsPublished) {
    UserAgentList& list = settings().USER_AGENT_LIST;
    for (const char* text : {"a", "b", "c"}) {
        append_entry(list, agent(text));
    }
    EXPECT_EQ(entry_at(list, 3), nullptr);
    EXPECT_EQ(entry_at(list, -1), nullptr);
    EXPECT_EQ(remove_entry_at(list, 3), -1);
    EXPECT_EQ(remove_entry_at(list, -1), -1);
    EXPECT_EQ(remove_entry_at(list, 1), 1);
    EXPECT_STREQ(entry_at(list, 1)->text, "c");
    EXPECT_EQ(list.published_count.load(), 2);

    // The only entry removed, the next one is both first and last.
    remove_entry_at(list, 0);
    remove_entry_at(list, 0);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.published_count.load(), 0);
    append_entry(list, agent("new"));
    EXPECT_STREQ(entry_at(list, 0)->text, "new");
    EXPECT_EQ(list.count(), 1);

    // Releasing empties the list but leaves the list object usable, so the reference taken at the
    // start still works. TearDown then resets settings that were already released.
    release_settings();
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.published_count.load(), 0);
}

TEST_F(SettingsModel, TagFilterIsActiveOnlyForARealTagSwitchedOn) {
    fill_tags("0");
    EXPECT_EQ(compute_tag_filter_active(), 0);

    TagSwitchList& tags = settings().TUG_JOB;
    // The dummy positions of LINK, IMG and All switched on change nothing.
    for (int position : {2, 3, 22, 23, 53, 54, 55}) {
        // The state is written straight into the stored entry, so compute_tag_filter_active has to
        // read the list at each call.
        copy_text(entry_at(tags, position)->state, "1");
    }
    EXPECT_EQ(compute_tag_filter_active(), 0);

    copy_text(entry_at(tags, 52)->state, "1");  // "<"
    EXPECT_EQ(compute_tag_filter_active(), 1);

    // Position 52 goes off first, so the next result can come only from position 27; the dummy
    // positions are still on.
    copy_text(entry_at(tags, 52)->state, "0");
    copy_text(entry_at(tags, 27)->state, "1");  // "</SCRIPT"
    EXPECT_EQ(compute_tag_filter_active(), 1);
}

TEST_F(SettingsModel, EveryTagTextFitsTheTagField) {
    for (int i = 0; i < tag_switch_capacity; ++i) {
        // Strictly less, because the field also holds the terminating null.
        EXPECT_LT(std::strlen(tag_position_table[i]), sizeof(TagSwitch::tag)) << i;
    }
}

// Stands in for the message box and writes to stderr, the stream a death test matches its pattern
// against.
int box_to_stderr(const char* text, const char* caption, int kind) {
    std::fprintf(stderr, "box %d [%s] [%s]\n", kind, caption, text);
    return 0;
}

TEST(SettingsMemory, RunningOutOfMemoryShowsItsBoxAndEndsTheProcess) {
    // In this style the child runs the test program afresh instead of continuing from a bare fork,
    // which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            install_window_port(WindowPort{nullptr, nullptr, nullptr, box_to_stderr});
            fail_out_of_memory();
        },
        ::testing::ExitedWithCode(1),
        "box 0 \\[Error\\] \\[TARNOVEX fails in the setting of the memory.\\]");
}

// Plain text here means the characters from space to tilde, without percent and backslash. Control
// characters, 0x7f and bytes above it are refused.
TEST(SettingsTextChecks, PlainTextAndDigits) {
    struct Case {
        const char* text;
        int plain;
        int digits;
    };
    // Empty text passes both checks, so a caller that needs a value must test for emptiness
    // itself. Signs are plain text but not digits, so "-1" and "+1" give 1 and 0.
    const Case cases[] = {
        {"", 1, 1},
        {"0123456789", 1, 1},
        {"Mozilla/5.0 (X11; Linux) ~", 1, 0},
        {" ", 1, 0},
        {"50%", 0, 0},
        {"a\\b", 0, 0},
        {"tab\there", 0, 0},
        {"line\r\n", 0, 0},
        {"\x7f", 0, 0},
        {"caf\xc3\xa9", 0, 0},
        {"12a", 1, 0},
        {"-1", 1, 0},
        {"+1", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_plain_text(c.text), c.plain);
        EXPECT_EQ(is_digits(c.text), c.digits);
    }
}

}  // namespace
}  // namespace tarnovex
