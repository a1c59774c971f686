#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_text.h"
#include "settings/settings.h"
#include "settings/view_text.h"

namespace tarnovex {
namespace {

class ViewText : public ::testing::Test {
  protected:
    void SetUp() override { reset_settings(); }
    void TearDown() override { reset_settings(); }

    // Appends one entry per row of the position table, in table order, so a list position equals
    // its table index. The tests rely on this when they address entries by number, and it holds
    // only if the list was empty before the call.
    static void fill_tags(const char* state) {
        for (int i = 0; i < tag_switch_capacity; ++i) {
            auto tag = new_entry<TagSwitch>();
            copy_text(tag->state, state);
            copy_text(tag->tag, tag_position_table[i]);
            append_entry(settings().TUG_JOB, std::move(tag));
        }
    }
    // Changes entries that must already exist, so fill_tags has to run first. With first_position
    // 20 it touches entries 20 to 23, which the dump test checks one by one.
    static void set_group(int first_position, const char* state) {
        for (int i = 0; i < tag_group_size; ++i) {
            copy_text(entry_at(settings().TUG_JOB, first_position + i)->state, state);
        }
    }
    static void add_proxy_entry(const char* code, const char* a, const char* b,
                                const char* address) {
        auto proxy = new_entry<UpstreamProxy>();
        copy_text(proxy->code, code);
        copy_text(proxy->flag_a, a);
        copy_text(proxy->flag_b, b);
        copy_text(proxy->address, address);
        append_entry(settings().PROXY_LIST, std::move(proxy));
    }
    static void add_agent(const char* text) {
        auto agent = new_entry<UserAgentEntry>();
        copy_text(agent->text, text);
        append_entry(settings().USER_AGENT_LIST, std::move(agent));
    }
    // The list is a parameter because the send and receive rules share one entry type.
    static void add_rule(HeaderRuleList& list, const char* enabled, const char* operation,
                         const char* name, const char* value) {
        auto rule = new_entry<HeaderRule>();
        copy_text(rule->enabled, enabled);
        copy_text(rule->operation, operation);
        copy_text(rule->name, name);
        // Must follow the copy of the name, since the other spellings are derived from it. A rule
        // added as "user-agent" is then expected to show as "User-agent", with user-agent,
        // USER-AGENT and User-Agent as its further forms.
        derive_name_forms(rule->name, rule->name_lower, rule->name_upper, rule->name_words);
        copy_text(rule->value, value);
        append_entry(list, std::move(rule));
    }
};

// Reduces the marks to their check ids, keeping order and zeros, so a whole sequence can be
// compared at once. A 0 stands for a step whose state could not be shown.
std::vector<int> ids(const std::vector<SwitchMark>& marks) {
    std::vector<int> out;
    for (const SwitchMark& mark : marks) {
        out.push_back(mark.check_id);
    }
    return out;
}

// Both limits sit between 19 and 20 characters, but the cuts differ: a long name keeps 16
// characters and a long value 17, each followed by "...". A cut name thus takes 19 places and a
// cut value 20.
TEST(RuleDisplayLine, CutsNamesAndValuesOfTwentyCharactersOrMore) {
    const std::string n19(19, 'N'), n20(20, 'N'), v19(19, 'v'), v20(20, 'v');
    struct Case {
        const char* name;
        std::string rule_name, value;
        const char* operation;
        const char* enabled;
        std::string expected;
    };
    const Case cases[] = {
        {"short name and value", "Content-type", "text/html", "change", "TRUE",
         "Content-type:text/html => change = TRUE"},
        {"name of 19 shown whole", n19, "x", "add", "FALSE", n19 + ":x => add = FALSE"},
        {"name of 20 cut to 16", n20, "x", "add", "FALSE",
         std::string(16, 'N') + "...:x => add = FALSE"},
        {"name of 64 cut to 16", std::string(64, 'N'), "x", "add", "FALSE",
         std::string(16, 'N') + "...:x => add = FALSE"},
        {"value of 19 shown whole", "A", v19, "delete", "TRUE", "A:" + v19 + " => delete = TRUE"},
        {"value of 20 cut to 17", "A", v20, "delete", "TRUE",
         "A:" + std::string(17, 'v') + "... => delete = TRUE"},
        {"value of 155 cut to 17", "A", std::string(155, 'v'), "add", "TRUE",
         "A:" + std::string(17, 'v') + "... => add = TRUE"},
        {"empty value", "A", "", "delete", "FALSE", "A: => delete = FALSE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::string(rule_display_line(c.rule_name.c_str(), c.value.c_str(), c.operation,
                                                c.enabled)
                                  .text),
                  c.expected);
    }
}

TEST(RuleDisplayLine, LongestShownPartsFitAndOverlongWordsAreCutNotOverrun) {
    const std::string long_word(1000, 'w');
    // The temporary strings live until the end of this whole declaration, so the pointers from
    // c_str() stay valid during the call.
    RuleDisplayLine line =
        rule_display_line(std::string(64, 'N').c_str(), std::string(155, 'v').c_str(),
                          long_word.c_str(), long_word.c_str());
    // A length of exactly capacity minus one shows that the overlong words filled the buffer and
    // left the last place for the terminator.
    EXPECT_EQ(std::strlen(line.text), rule_display_capacity - 1);
    // The first 45 characters are 16 of the name, 4 for "...:", 17 of the value, 3 for "...", 4
    // for " => " and the first letter of the operation. The name and value are therefore untouched
    // by the overflow, which only costs the words after them.
    EXPECT_EQ(std::string(line.text).substr(0, 45),
              std::string(16, 'N') + "...:" + std::string(17, 'v') + "... => w");
}

// The second receive rule form matters here: its name is longer than 19 characters, so it is cut
// after "Set-cookie-and-a", and its empty value leaves nothing between the colon and the arrow.
TEST_F(ViewText, ListLinesFollowListOrderAndRulesShowTheirDisplayLine) {
    add_proxy_entry("0", "0", "1", "first:8080");
    add_proxy_entry("7", "1", "0", "second:3128");
    add_agent("Agent/1.0");
    add_agent("Agent/2.0 (long text)");
    add_rule(settings().SEND_HEADER_LIST, "TRUE", "change", "user-agent", "Nobody");
    add_rule(settings().RECV_HEADER_LIST, "FALSE", "delete", "set-cookie-and-a-long-name", "");

    EXPECT_EQ(proxy_list_lines(), (std::vector<std::string>{"first:8080", "second:3128"}));
    EXPECT_EQ(user_agent_list_lines(),
              (std::vector<std::string>{"Agent/1.0", "Agent/2.0 (long text)"}));
    EXPECT_EQ(send_rule_lines(), (std::vector<std::string>{"User-agent:Nobody => change = TRUE"}));
    EXPECT_EQ(recv_rule_lines(),
              (std::vector<std::string>{"Set-cookie-and-a...: => delete = FALSE"}));
}

// A worker that timed out may still be changing a list when the window refills its view:
// the view waits for the change to end instead of walking a list that is being changed.
TEST_F(ViewText, ListLinesWaitForAChangeInProgress) {
    add_proxy_entry("0", "0", "1", "old:1");
    std::atomic<bool> holding{false};
    std::thread late_edit([&] {
        std::lock_guard<std::recursive_mutex> hold(settings_lock());
        // Set only once the lock is held, so the main thread cannot read the list before the edit
        // has begun.
        holding = true;
        // Keeps the lock while the list is still unchanged. A view that did not wait would most
        // likely return during this pause with "old:1" alone.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        add_proxy_entry("0", "0", "1", "new:2");
    });
    while (!holding) {
        std::this_thread::yield();
    }
    // Has to run before the join. After it, the edit would be finished anyway and the result would
    // say nothing about waiting.
    std::vector<std::string> lines = proxy_list_lines();
    late_edit.join();
    EXPECT_EQ(lines, (std::vector<std::string>{"old:1", "new:2"}));
}

// The wording changes with the state, not just the value: the unset agent text starts with a
// capital "Change", the set one with "change", and a set proxy follows its colon without a space.
// The comparison is exact, so these details are fixed here.
TEST_F(ViewText, StatusBarTextsFollowTheFourSettings) {
    struct Case {
        const char* name;
        const char* proxy;
        const char* agent;
        const char* set_cookie;
        const char* cookie;
        const char* expected[4];
    };
    const Case cases[] = {
        {"all zero",
         "0",
         "0",
         "0",
         "0",
         {"Proxy server: NONE", "Change of User-Agent: NONE", "Sending Cookie: PASS",
          "Received Cookie: PASS"}},
        {"all set",
         "up:8080",
         "Agent/1.0",
         "1",
         "1",
         {"Proxy server:up:8080", "change of User-Agent: Agent/1.0", "Sending Cookie: DEL",
          "Received Cookie: DEL"}},
        // Only the exact text "0" means "not set".
        {"zero-like texts count as set",
         "00",
         "0 ",
         "",
         "x",
         {"Proxy server:00", "change of User-Agent: 0 ", "Sending Cookie: DEL",
          "Received Cookie: DEL"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        copy_text(settings().PROXY_SERVER, c.proxy);
        copy_text(settings().USER_AGENT, c.agent);
        copy_text(settings().SET_COOKIE, c.set_cookie);
        copy_text(settings().COOKIE, c.cookie);
        for (int part = 0; part < status_bar_parts; ++part) {
            EXPECT_STREQ(status_bar_text(part).text, c.expected[part]) << "part " << part;
        }
    }
    // An index just below or just past the valid parts gives an empty text.
    EXPECT_STREQ(status_bar_text(-1).text, "");
    EXPECT_STREQ(status_bar_text(status_bar_parts).text, "");
}

// Fills both fields to their full size less the terminator, so the status text buffer must have
// room for the label plus the longest value the setting can hold. Enlarging either field without
// that buffer would make this fail.
TEST_F(ViewText, StatusBarShowsTheLongestValuesWhole) {
    const std::string proxy(sizeof(Settings::PROXY_SERVER) - 1, 'p');
    const std::string agent(sizeof(Settings::USER_AGENT) - 1, 'a');
    copy_text(settings().PROXY_SERVER, proxy);
    copy_text(settings().USER_AGENT, agent);
    EXPECT_EQ(std::string(status_bar_text(0).text), "Proxy server:" + proxy);
    EXPECT_EQ(std::string(status_bar_text(1).text), "change of User-Agent: " + agent);
}

TEST_F(ViewText, SwitchMarksOfANewFileAndOfOddValues) {
    fill_tags("0");
    // Cookies No, HTTP/1.1, GUI for the four logs, every tag group on Pass, content kept.
    EXPECT_EQ(ids(switch_marks()),
              (std::vector<int>{1070, 1072, 1151, 1153, 1157, 1161, 1165, 1044, 1046, 1048, 1050,
                                1052, 1054, 1058, 1060, 1062, 1064, 1066, 1068, 1179, 1181, 1332}));

    copy_text(settings().SET_COOKIE, "1");
    copy_text(settings().COOKIE, "2");  // only "1" is Yes
    copy_text(settings().HTTP_VERSION, "1.0");
    copy_text(settings().ACCESS_LOG, "1");
    copy_text(settings().SEND_HEADER_LOG, "2");
    copy_text(settings().RECV_HEADER_LOG, "3");
    copy_text(settings().SEND_RECV_HEADER_LOG, "9");
    set_group(20, "1");                                       // IMG on Dele
    copy_text(entry_at(settings().TUG_JOB, 24)->state, "x");  // SCRIPT broken
    copy_text(entry_at(settings().TUG_JOB, 55)->state, "1");  // only the first entry counts
    copy_text(settings().TUG_HIDE_CONTENT, "1");
    EXPECT_EQ(ids(switch_marks()),
              (std::vector<int>{1069, 1072, 1152, 1154, 1159, 1164, 1168, 1044, 1046, 1048, 1050,
                                1052, 1053, 0,    1060, 1062, 1064, 1066, 1068, 1179, 1181, 1331}));

    // Any other version marks neither button, and nothing else is skipped.
    for (const char* version : {"2.0", "1.", ""}) {
        SCOPED_TRACE(version);
        copy_text(settings().HTTP_VERSION, version);
        std::vector<int> marks = ids(switch_marks());
        EXPECT_EQ(marks.size(), 21u);
        EXPECT_EQ(marks[2], 1154);
    }
}

TEST_F(ViewText, SwitchMarksShowAnErrorStepForEachGroupWithoutItsFirstEntry) {
    // A tag list cut short: the groups beyond it have no state, every other step still shows.
    for (int i = 0; i < 10; ++i) {
        auto tag = new_entry<TagSwitch>();
        copy_text(tag->state, "1");
        copy_text(tag->tag, tag_position_table[i]);
        append_entry(settings().TUG_JOB, std::move(tag));
    }
    std::vector<int> marks = ids(switch_marks());
    ASSERT_EQ(marks.size(), 22u);
    EXPECT_EQ(std::vector<int>(marks.begin() + 7, marks.begin() + 10),
              (std::vector<int>{1043, 1045, 1047}));
    EXPECT_EQ(std::vector<int>(marks.begin() + 10, marks.end() - 1), std::vector<int>(11, 0));
    EXPECT_EQ(marks.back(), 1332);
}

// The mode is matched on its first seven characters and with case: "passiveX" selects 1184, while
// "passiv" and "Passive" fall back to 1183. Without a "to" the whole range goes into the first
// field and the last stays empty.
TEST_F(ViewText, AccessControlSplitsTheRangeAtTheFirstTo) {
    struct Case {
        const char* mode;
        const char* range;
        int checked;
        const char* first;
        const char* last;
    };
    const Case cases[] = {
        {"local", "127.0.0.1to127.0.0.1", 1183, "127.0.0.1", "127.0.0.1"},
        {"passive", "192.168.0.1to192.168.0.20", 1184, "192.168.0.1", "192.168.0.20"},
        {"passiveX", "10.0.0.1to10.0.0.255", 1184, "10.0.0.1", "10.0.0.255"},
        {"passiv", "1to2to3", 1183, "1", "2to3"},
        {"Passive", "to", 1183, "", ""},
        {"", "no range", 1183, "no range", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        copy_text(settings().LOCAL_OR_PASSIVE, c.mode);
        copy_text(settings().ALLOW_USER, c.range);
        AccessControlView view = access_control_view();
        EXPECT_EQ(view.checked_id, c.checked);
        EXPECT_EQ(view.first, c.first);
        EXPECT_EQ(view.last, c.last);
    }
}

TEST_F(ViewText, DumpListsScalarsThenListsThenTagSwitches) {
    fill_tags("0");
    set_group(20, "1");
    copy_text(settings().PROXY_SERVER, "up:8080");
    copy_text(settings().TARN_PORT, "9999");
    add_agent("Agent/1.0");
    add_proxy_entry("7", "1", "0", "up:8080");
    add_rule(settings().SEND_HEADER_LIST, "TRUE", "change", "user-agent", "a:b");
    add_rule(settings().RECV_HEADER_LIST, "FALSE", "add", "x-one", "");

    std::vector<DumpLine> lines = settings_dump_lines();
    std::vector<std::string> shown;
    for (const DumpLine& line : lines) {
        shown.push_back(line.label + ":" + line.value);
    }
    const std::vector<std::string> head = {
        "HTTP_VERSION::1.1",
        "ACCESS_LOG::0",
        "LOCAL_OR_PASSIVE:local",
        "ALLOW_USER:127.0.0.1to127.0.0.1",
        "SEND_HEADER_LOG::0",
        "RECV_HEADER_LOG::0",
        "SEND_RECV_HEADER_LOG::0",
        "PROXY_SERVER::up:8080",
        "COOKIE::0",
        "SET_COOKIE::0",
        "USER_AGENT::0",
        "USER_AGENT_LIST::Agent/1.0",
        "PROXY_LIST:7:1:0:up:8080",
        "S_HEADER_LIST:TRUE:change:User-agent:user-agent:USER-AGENT:User-Agent:a:b",
        "R_HEADER_LIST:FALSE:add:X-one:x-one:X-ONE:X-One:",
    };
    // The defaults of the block behind END: content shown, the mode, the extra CA and both
    // lists empty.
    const std::vector<std::string> https = {"TUG_HIDE_CONTENT::0", "HTTPS_MODE::refuse",
                                            "HTTPS_EXTRA_CA::0"};
    ASSERT_EQ(shown.size(), head.size() + tag_switch_capacity + https.size());
    EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + head.size()), head);
    for (int i = 0; i < tag_switch_capacity; ++i) {
        SCOPED_TRACE(i);
        bool img = i >= 20 && i < 24;
        EXPECT_EQ(shown[head.size() + i], std::string(img ? "1:" : "0:") + tag_position_table[i]);
    }
    EXPECT_EQ(std::vector<std::string>(shown.end() - https.size(), shown.end()), https);
    // The port is not part of the dump.
    for (const std::string& line : shown) {
        EXPECT_EQ(line.find("9999"), std::string::npos) << line;
    }
}

TEST_F(ViewText, DumpEndsWithTheHttpsSettingsInTheirFileOrder) {
    fill_tags("0");
    copy_text(settings().TUG_HIDE_CONTENT, "1");
    copy_text(settings().HTTPS_MODE, "inspect");
    copy_text(settings().HTTPS_EXTRA_CA, "/etc/company/ca.pem");
    for (const char* port : {"443", "8443"}) {
        auto entry = new_entry<HttpsPort>();
        copy_text(entry->port, port);
        append_entry(settings().HTTPS_PORT_LIST, std::move(entry));
    }
    for (const char* pattern : {"*.bank.test", "health.test"}) {
        auto entry = new_entry<PassHost>();
        copy_text(entry->pattern, pattern);
        append_entry(settings().HTTPS_PASS_LIST, std::move(entry));
    }

    std::vector<std::string> shown;
    for (const DumpLine& line : settings_dump_lines()) {
        shown.push_back(line.label + ":" + line.value);
    }
    const std::vector<std::string> https = {
        "TUG_HIDE_CONTENT::1",
        "HTTPS_MODE::inspect",          "HTTPS_EXTRA_CA::/etc/company/ca.pem",
        "HTTPS_PORT_LIST::443",         "HTTPS_PORT_LIST::8443",
        "HTTPS_PASS_LIST::*.bank.test", "HTTPS_PASS_LIST::health.test",
    };
    ASSERT_GE(shown.size(), https.size());
    EXPECT_EQ(std::vector<std::string>(shown.end() - https.size(), shown.end()), https);
    // The tag switches stay right before them.
    EXPECT_EQ(shown[shown.size() - https.size() - 1],
              std::string("0:") + tag_position_table[tag_switch_capacity - 1]);
}

// At the start of the text any mix of CR and LF is dropped, while further in only repeated CR LF
// pairs are merged into one.
TEST(BatchText, CleaningRemovesLeadingBreaksAndBlankLines) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const Case cases[] = {
        {"empty edit", "\r\n", ""},
        {"only breaks", "\r\n\n\r\r\n\r\n", ""},
        {"one entry", "a:1\r\n", "a:1\r\n"},
        {"leading breaks", "\r\n\r\na:1\r\n", "a:1\r\n"},
        {"one blank line", "a:1\r\n\r\nb:2\r\n", "a:1\r\nb:2\r\n"},
        {"many blank lines", "a:1\r\n\r\n\r\n\r\n\r\nb:2\r\n\r\n\r\n", "a:1\r\nb:2\r\n"},
        // Only CR LF pairs collapse; lone breaks stay for the split to skip.
        {"lone breaks stay", "a\n\nb\r\r\n", "a\n\nb\r\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.in;
        clean_batch_text(text);
        EXPECT_EQ(text, c.out);
    }
}

// Both CR and LF end a piece, so a CR LF pair yields an empty piece between them, which is
// skipped. Spaces are kept, and a last entry without a break still counts.
TEST(BatchText, SplitSkipsEmptyPieces) {
    EXPECT_EQ(split_batch_entries(""), std::vector<std::string>{});
    EXPECT_EQ(split_batch_entries("\r\n\n\r"), std::vector<std::string>{});
    EXPECT_EQ(split_batch_entries("a:1\r\nb:2\nc:3\rd:4"),
              (std::vector<std::string>{"a:1", "b:2", "c:3", "d:4"}));
    EXPECT_EQ(split_batch_entries(" a \r\n\r\n b \r\n"), (std::vector<std::string>{" a ", " b "}));
}

// A CR LF pair counts as one break in both directions, so text that already has pairs does not get
// them doubled.
TEST(BatchText, LineBreaksConvertBetweenTheEditAndCrLf) {
    EXPECT_EQ(batch_text_with_crlf("a\nb\rc\r\nd\n\n"), "a\r\nb\r\nc\r\nd\r\n\r\n");
    EXPECT_EQ(batch_text_with_crlf(""), "");
    EXPECT_EQ(batch_text_with_lf("a\r\nb\rc\nd\r\n"), "a\nb\nc\nd\n");
    // An edit text survives the round trip, so what the user typed comes back unchanged.
    const std::string typed = "one:1\n\ntwo:2\nthree";
    EXPECT_EQ(batch_text_with_lf(batch_text_with_crlf(typed)), typed);
}

TEST(BatchText, CleanedEditTextLosesItsEntriesOneByOne) {
    // What the dialog does with the edit: convert, append CR LF, clean, then cut each
    // registered entry with its line break from the start.
    std::string text = batch_text_with_crlf("\n a:1\n\nb:2\n\n\nc\n") + "\r\n";
    clean_batch_text(text);
    std::vector<std::string> entries = split_batch_entries(text);
    ASSERT_EQ(entries, (std::vector<std::string>{" a:1", "b:2", "c"}));
    // The 2 is the CR LF after the entry, so this is right only on cleaned text: " a:1" removes 6
    // characters and "b:2" then removes 5, leaving "c" with its break.
    text.erase(0, entries[0].size() + 2);
    text.erase(0, entries[1].size() + 2);
    EXPECT_EQ(batch_text_with_lf(text), "c\n");
}

}  // namespace
}  // namespace tarnovex
