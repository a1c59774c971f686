/*
 * Tests how the settings are loaded from and saved to a text file named data: keys with their
 * values, then lists, then END and an optional block behind it. Most tests take saved_lines(),
 * change some lines, load the file into the global settings and check the fields, and often save
 * again to compare bytes. Others cut off, fail or hold a save, to show that the old file survives,
 * that saves land in order and that a release waits for them. The settings, the message output,
 * the timing and the save hook are shared by the process, so the fixture resets them around each
 * test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_text.h"
#include "common/message_output.h"
#include "common/timing.h"
#include "common/window_port.h"
#include "settings/list_edits.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "support/gate.h"
#include "support/recording_port.h"
#include "support/temp_dir.h"

namespace tarnovex {
namespace {

using Lines = std::vector<std::string>;

// Puts the line end behind the last line too, so a joined file ends with one, as a saved file
// does.
std::string join(const Lines& lines, const char* eol = "\r\n") {
    std::string out;
    for (const auto& line : lines) {
        out += line;
        out += eol;
    }
    return out;
}

// The name is relative, so the file lands in the current directory, where the loader looks for it
// as well. The stream is a temporary that is closed at the end of the statement, so the bytes are
// on file before a load starts. Binary mode keeps CR LF and bare LF as given.
void write_file(const std::string& content, const char* name = "data") {
    std::ofstream(name, std::ios::binary) << content;
}

// A file that does not exist reads as an empty string, which lets the polling loops below call
// this before a save has landed.
std::string read_file(const char* name = "data") {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Puts the separator between the items and not behind the last: states(3) is "0:0:0". To get the
// form with a final ':' that the program saves, callers pass "0:" as the state and an empty
// separator.
std::string states(int count, const char* state = "0", const char* separator = ":") {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += (i == 0 ? "" : separator);
        out += state;
    }
    return out;
}

// A file as the program saves it, with every field away from its start-up value. Rule
// names are already normalised, so saving it again reproduces it byte for byte.
Lines saved_lines() {
    std::string tags;
    for (int i = 0; i < tag_switch_capacity; ++i) {
        // Every item keeps its ':', the last one included, because the writer ends the tag line
        // that way. Switches 24 to 27 are on, so a shifted index would show.
        tags += (i >= 24 && i <= 27) ? "1:" : "0:";
    }
    // The tag states must stay at index 1, as some tests set that line by its number, and END must
    // stay last, as with_block() appends behind it.
    return {
        "TUG_JOB",
        tags,
        "LOCAL_OR_PASSIVE",
        "passive",
        "ALLOW_USER",
        "192.168.0.1to192.168.0.254",
        "HTTP_VERSION",
        "1.0",
        "ACCESS_LOG",
        "2",
        "SEND_HEADER_LOG",
        "1",
        "RECV_HEADER_LOG",
        "3",
        "SEND_RECV_HEADER_LOG",
        "0",
        "TARN_PORT",
        "3128",
        "PROXY_SERVER",
        "upstream.test:8000",
        "COOKIE",
        "1",
        "SET_COOKIE",
        "0",
        "USER_AGENT",
        "Agent/1.0 (Test)",
        "USER_AGENT_LIST",
        "Agent/1.0 (Test)",
        "Other/2.0",
        "PROXY_LIST",
        "7:1:0:upstream.test:8000",
        "0:0:1:other:3128",
        "SEND_HEADER_LIST",
        "TRUE:delete:Cookie:",
        "FALSE:add:X-test:a:b",
        "RECV_HEADER_LIST",
        "TRUE:change:Content-type:text/plain",
        "END",
    };
}

// Compares whole lines, so "USER_AGENT" does not match "USER_AGENT_LIST". An unknown key records a
// test failure and gives 0, so the edit that asked goes on at the first line instead of running
// outside the vector.
std::size_t find_line(const Lines& lines, const std::string& key) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == key) {
            return i;
        }
    }
    ADD_FAILURE() << "no line " << key;
    return 0;
}

// Edits of the saved file that the load cases apply.
std::function<void(Lines&)> set_value(std::string key, std::string value) {
    // Replaces the line directly behind the key. Key and value are captured by copy because the
    // edit runs long after this call has returned.
    return [key, value](Lines& lines) { lines[find_line(lines, key) + 1] = value; };
}
std::function<void(Lines&)> erase_lines(std::string first, int count) {
    // The count includes the key line: 2 removes one key with its value, 4 removes the two pairs
    // of group A and 10 the five pairs of group B. It must not reach past the end of the lines.
    return [first, count](Lines& lines) {
        auto at = lines.begin() + static_cast<long>(find_line(lines, first));
        lines.erase(at, at + count);
    };
}
std::function<void(Lines&)> insert_after(std::string key, Lines added) {
    // The new lines come directly behind the key, ahead of the entries already there. That is why
    // the checks below find an added entry at index 0.
    return [key, added](Lines& lines) {
        auto at = lines.begin() + static_cast<long>(find_line(lines, key)) + 1;
        lines.insert(at, added.begin(), added.end());
    };
}
std::function<void(Lines&)> both(std::function<void(Lines&)> a, std::function<void(Lines&)> b) {
    // The second edit sees the lines as the first one left them, and looks its key up again, so
    // positions moved by the first do no harm.
    return [a, b](Lines& lines) {
        a(lines);
        b(lines);
    };
}

// Numbers from 0, so numbered("0:0:1:host:", 99) gives the ports 0 to 98. The numbers keep the
// lines distinct.
Lines numbered(const std::string& prefix, int count) {
    Lines out;
    for (int i = 0; i < count; ++i) {
        out.push_back(prefix + std::to_string(i));
    }
    return out;
}

// Joins the state texts in list order, so position n in the result is switch n and a whole list
// can be compared with one string.
std::string tag_states(const Settings& s) {
    std::string out;
    for (const auto& tag : s.TUG_JOB.entries) {
        out += tag->state;
    }
    return out;
}

// Resets the global state both before and after a test, so a test that fails halfway does not pass
// its settings on to the next.
class SettingsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_settings();
        reset_message_output();
    }
    void TearDown() override {
        // Without this, the next test's saves would still run through the hook of this one.
        set_save_hook_for_test(nullptr);
        reset_timing();
        reset_settings();
        reset_message_output();
    }

    // Both members exist before SetUp and go after TearDown, so the resets run while the folder
    // and the recording port are still there.
    testing::TempDir folder_;
    testing::RecordingPort port_;
};

// What a new installation gets. It leaves out group A, which then loads with its start values, and
// its tag line has no final ':', unlike a line the program saves from its settings.
const char* const default_file =
    "TUG_JOB\r\n"
    "0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:"
    "0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0\r\n"
    "HTTP_VERSION\r\n1.1\r\n"
    "ACCESS_LOG\r\n0\r\n"
    "SEND_HEADER_LOG\r\n0\r\n"
    "RECV_HEADER_LOG\r\n0\r\n"
    "SEND_RECV_HEADER_LOG\r\n0\r\n"
    "TARN_PORT\r\n8080\r\n"
    "PROXY_SERVER\r\n0\r\n"
    "COOKIE\r\n0\r\n"
    "SET_COOKIE\r\n0\r\n"
    "USER_AGENT\r\n0\r\n"
    "USER_AGENT_LIST\r\n"
    "PROXY_LIST\r\n"
    "SEND_HEADER_LIST\r\n"
    "RECV_HEADER_LIST\r\n"
    "END\r\n";

// With no data file in the folder, the load writes the default file first and then takes its
// values. The temporary file the text goes through must be gone afterwards.
TEST_F(SettingsFile, MissingFileIsCreatedByteForByteAndLoadsTheStartValues) {
    // Something other than the start-up values, to see that the load sets every one.
    copy_text(settings().LOCAL_OR_PASSIVE, "passive");
    copy_text(settings().ACCESS_LOG, "3");
    ASSERT_EQ(load_settings(), 1);
    EXPECT_EQ(read_file(), default_file);
    EXPECT_FALSE(std::filesystem::exists(data_temp_file_name));

    const Settings& s = settings();
    // Walks the table of single-value settings, so a setting added there is checked here without a
    // change to this test.
    for (const auto& row : scalar_settings) {
        EXPECT_STREQ(field(s, row), row.start_value) << row.key;
    }
    EXPECT_EQ(tag_states(s), std::string(56, '0'));
    // Pins names to positions: the file stores the states by position alone, so moving a tag in
    // the table would give old files a different meaning.
    EXPECT_STREQ(entry_at(s.TUG_JOB, 55)->tag, "dummy");
    EXPECT_STREQ(entry_at(s.TUG_JOB, 48)->tag, "<iframe");
    EXPECT_EQ(s.USER_AGENT_LIST.count(), 0);
    EXPECT_EQ(s.PROXY_LIST.count(), 0);
    EXPECT_EQ(s.SEND_HEADER_LIST.count(), 0);
    EXPECT_EQ(s.RECV_HEADER_LIST.count(), 0);
    EXPECT_EQ(s.tag_filter_active, 0);

    // Called again while the file exists, it must replace it with the same bytes rather than add
    // to it.
    EXPECT_EQ(write_default_file(), 1);
    EXPECT_EQ(read_file(), default_file);
}

// One edit of the saved file and what the load must make of it. A null edit loads the file
// unchanged, and a null check tests just the result.
struct LoadCase {
    const char* name;
    std::function<void(Lines&)> edit;  // applied to saved_lines()
    int result;
    std::function<void(const Settings&)> check;  // what must stand after a good load
};

TEST_F(SettingsFile, LoadCases) {
    // The longest value a line takes: 252 characters and CR LF make 254.
    const std::string agent_252(252, 'u');
    // Leading zeros pass the address check, so only the field's length refuses these.
    const std::string range_45 = "1.2.3.4to1.2.3." + std::string(29, '0') + "4";
    const std::string range_46 = "1.2.3.4to1.2.3." + std::string(30, '0') + "4";
    // 56 states with 55 separators take 111 characters, and 141 more colons fill the line to 252.
    // Empty items are skipped, so it still means 56 tags. One colon more makes 255 with CR LF, and
    // the line is refused.
    const std::string long_tags = states(56) + std::string(252 - 111, ':');  // 252 characters
    // The list limits count what the saved file already holds: two outgoing rules, one incoming
    // rule, two agents and two proxies. So 13 added outgoing rules reach 15 and 14 are one too
    // many, 98 added agents reach 100, and 99 added proxies go over.
    const std::vector<LoadCase> cases = {
        {"the saved file", nullptr, 1,
         [](const Settings& s) {
             EXPECT_STREQ(s.LOCAL_OR_PASSIVE, "passive");
             EXPECT_STREQ(s.ALLOW_USER, "192.168.0.1to192.168.0.254");
             EXPECT_STREQ(s.HTTP_VERSION, "1.0");
             EXPECT_STREQ(s.ACCESS_LOG, "2");
             EXPECT_STREQ(s.RECV_HEADER_LOG, "3");
             EXPECT_STREQ(s.TARN_PORT, "3128");
             EXPECT_STREQ(s.PROXY_SERVER, "upstream.test:8000");
             EXPECT_STREQ(s.COOKIE, "1");
             EXPECT_STREQ(s.USER_AGENT, "Agent/1.0 (Test)");
             EXPECT_EQ(tag_states(s), std::string(24, '0') + "1111" + std::string(28, '0'));
             // Set because at least one tag is switched on. With every state at 0, as in the
             // default file, it is 0.
             EXPECT_EQ(s.tag_filter_active, 1);
             EXPECT_EQ(s.USER_AGENT_LIST.count(), 2);
             ASSERT_EQ(s.PROXY_LIST.count(), 2);
             EXPECT_STREQ(entry_at(s.PROXY_LIST, 0)->code, "7");
             EXPECT_STREQ(entry_at(s.PROXY_LIST, 0)->flag_a, "1");
             EXPECT_STREQ(entry_at(s.PROXY_LIST, 0)->flag_b, "0");
             EXPECT_STREQ(entry_at(s.PROXY_LIST, 0)->address, "upstream.test:8000");
             ASSERT_EQ(s.SEND_HEADER_LIST.count(), 2);
             // "TRUE:delete:Cookie:" has an empty value, which is allowed. What is refused is a
             // rule without its last ':', such as "TRUE:add:X".
             EXPECT_STREQ(entry_at(s.SEND_HEADER_LIST, 0)->value, "");
             EXPECT_EQ(s.RECV_HEADER_LIST.count(), 1);
         }},
        {"no group A", erase_lines("LOCAL_OR_PASSIVE", 4), 1,
         [](const Settings& s) {
             // A file without group A is valid and gets the start values for both of its settings.
             // Half a group counts as damage, as the cases further down show.
             EXPECT_STREQ(s.LOCAL_OR_PASSIVE, "local");
             EXPECT_STREQ(s.ALLOW_USER, "127.0.0.1to127.0.0.1");
             EXPECT_STREQ(s.HTTP_VERSION, "1.0");
         }},
        {"no group B", erase_lines("HTTP_VERSION", 10), 1,
         [](const Settings& s) {
             EXPECT_STREQ(s.LOCAL_OR_PASSIVE, "passive");
             EXPECT_STREQ(s.HTTP_VERSION, "1.1");
             // Without group B the four log settings become "1", not the "0" a new default file
             // holds. The two sets of defaults differ and have to be kept apart.
             EXPECT_STREQ(s.ACCESS_LOG, "1");
             EXPECT_STREQ(s.SEND_HEADER_LOG, "1");
             EXPECT_STREQ(s.RECV_HEADER_LOG, "1");
             EXPECT_STREQ(s.SEND_RECV_HEADER_LOG, "1");
             EXPECT_STREQ(s.TARN_PORT, "3128");
         }},
        {"neither group", both(erase_lines("LOCAL_OR_PASSIVE", 4), erase_lines("HTTP_VERSION", 10)),
         1, [](const Settings& s) { EXPECT_STREQ(s.ACCESS_LOG, "1"); }},
        {"half of group A", erase_lines("ALLOW_USER", 2), -1, nullptr},
        {"half of group B", erase_lines("RECV_HEADER_LOG", 2), -1, nullptr},
        {"48 tag items", set_value("TUG_JOB", "1:" + states(46) + ":1"), 1,
         [](const Settings& s) {
             // A file with 48 items is accepted: they fill the first 48 switches, and the other 8
             // stay off. The list has its full 56 entries all the same, each with its tag name.
             EXPECT_EQ(tag_states(s), "1" + std::string(46, '0') + "1" + std::string(8, '0'));
             EXPECT_STREQ(entry_at(s.TUG_JOB, 51)->tag, "</IFRAME");
         }},
        {"56 tag items, no final ':'", set_value("TUG_JOB", states(55) + ":1"), 1,
         [](const Settings& s) { EXPECT_EQ(tag_states(s), std::string(55, '0') + "1"); }},
        {"57 tag items", set_value("TUG_JOB", states(57)), -1, nullptr},
        {"three tag items and a final ':'", set_value("TUG_JOB", "1:0:1:"), 1,
         [](const Settings& s) { EXPECT_EQ(tag_states(s), "101" + std::string(53, '0')); }},
        {"empty tag items are skipped", set_value("TUG_JOB", "::1:::1"), 1,
         [](const Settings& s) { EXPECT_EQ(tag_states(s), "11" + std::string(54, '0')); }},
        {"tag item x", set_value("TUG_JOB", "0:x:0"), -1, nullptr},
        {"tag item 01", set_value("TUG_JOB", "0:01:0"), -1, nullptr},
        {"no tag item at all", set_value("TUG_JOB", ":::"), -1, nullptr},
        {"empty tag line", set_value("TUG_JOB", ""), -1, nullptr},
        {"tag line of 254 with its line end", set_value("TUG_JOB", long_tags), 1,
         [](const Settings& s) { EXPECT_EQ(tag_states(s), std::string(56, '0')); }},
        {"a 255-character line", set_value("TUG_JOB", long_tags + ":"), -1, nullptr},
        {"port 1023", set_value("TARN_PORT", "1023"), -1, nullptr},
        {"port 1024", set_value("TARN_PORT", "1024"), 1,
         [](const Settings& s) { EXPECT_STREQ(s.TARN_PORT, "1024"); }},
        {"port 65535", set_value("TARN_PORT", "65535"), 1,
         [](const Settings& s) { EXPECT_STREQ(s.TARN_PORT, "65535"); }},
        {"port 65536", set_value("TARN_PORT", "65536"), -1, nullptr},
        {"port 008080", set_value("TARN_PORT", "008080"), -1, nullptr},
        {"port 08080 is kept as written", set_value("TARN_PORT", "08080"), 1,
         [](const Settings& s) { EXPECT_STREQ(s.TARN_PORT, "08080"); }},
        {"port with a letter", set_value("TARN_PORT", "80a0"), -1, nullptr},
        {"empty value line", set_value("PROXY_SERVER", ""), -1, nullptr},
        {"bind mode other than local or passive", set_value("LOCAL_OR_PASSIVE", "public"), -1,
         nullptr},
        {"range with a short address", set_value("ALLOW_USER", "1.2.3to1.2.3.4"), -1, nullptr},
        {"range without to", set_value("ALLOW_USER", "1.2.3.4-1.2.3.5"), -1, nullptr},
        {"range of 45 characters", set_value("ALLOW_USER", range_45), 1,
         [range_45](const Settings& s) { EXPECT_EQ(s.ALLOW_USER, range_45); }},
        {"range of 46 characters", set_value("ALLOW_USER", range_46), -1, nullptr},
        {"HTTP version 1.2", set_value("HTTP_VERSION", "1.2"), -1, nullptr},
        {"log code 4", set_value("SEND_RECV_HEADER_LOG", "4"), -1, nullptr},
        {"log code 00", set_value("ACCESS_LOG", "00"), -1, nullptr},
        {"cookie switch 2", set_value("SET_COOKIE", "2"), -1, nullptr},
        {"proxy server of 220 characters", set_value("PROXY_SERVER", std::string(220, 'p')), -1,
         nullptr},
        {"user agent of 252 characters", set_value("USER_AGENT", agent_252), 1,
         [agent_252](const Settings& s) { EXPECT_EQ(s.USER_AGENT, agent_252); }},
        {"keys out of order",
         [](Lines& lines) {
             // Swaps the key lines and leaves the values in place. Each key is valid by itself, so
             // the refusal shows that the order of the keys is part of the format.
             std::swap(lines[find_line(lines, "COOKIE")], lines[find_line(lines, "PROXY_SERVER")]);
         },
         -1, nullptr},
        {"rule value with ':'", insert_after("RECV_HEADER_LIST", {"FALSE:add:Link:<a:b>; rel=x"}),
         1,
         [](const Settings& s) {
             // The rule is split at its first three colons, and the rest is the value, so "<a:b>;
             // rel=x" keeps its own colon.
             EXPECT_STREQ(entry_at(s.RECV_HEADER_LIST, 0)->name, "Link");
             EXPECT_STREQ(entry_at(s.RECV_HEADER_LIST, 0)->value, "<a:b>; rel=x");
         }},
        {"rule name Content-Type", insert_after("SEND_HEADER_LIST", {"TRUE:change:Content-Type:x"}),
         1,
         [](const Settings& s) {
             // One name is kept in three spellings made from what the file gave. The first is the
             // one that a save writes back.
             const HeaderRule* rule = entry_at(s.SEND_HEADER_LIST, 0);
             EXPECT_STREQ(rule->name, "Content-type");
             EXPECT_STREQ(rule->name_words, "Content-Type");
             EXPECT_STREQ(rule->name_upper, "CONTENT-TYPE");
         }},
        {"15 rules", insert_after("SEND_HEADER_LIST", numbered("TRUE:add:X-n:", 13)), 1,
         [](const Settings& s) { EXPECT_EQ(s.SEND_HEADER_LIST.count(), 15); }},
        {"16th rule", insert_after("SEND_HEADER_LIST", numbered("TRUE:add:X-n:", 14)), -1, nullptr},
        {"16th incoming rule", insert_after("RECV_HEADER_LIST", numbered("TRUE:add:X-n:", 15)), -1,
         nullptr},
        {"100 agents", insert_after("USER_AGENT_LIST", numbered("agent ", 98)), 1,
         [](const Settings& s) { EXPECT_EQ(s.USER_AGENT_LIST.count(), 100); }},
        {"101st agent", insert_after("USER_AGENT_LIST", numbered("agent ", 99)), -1, nullptr},
        {"101st proxy", insert_after("PROXY_LIST", numbered("0:0:1:host:", 99)), -1, nullptr},
        {"empty line among the agents", insert_after("USER_AGENT_LIST", {""}), -1, nullptr},
        {"empty line among the rules", insert_after("RECV_HEADER_LIST", {""}), -1, nullptr},
        {"agent 0", insert_after("USER_AGENT_LIST", {"0"}), -1, nullptr},
        {"agent with '%'", insert_after("USER_AGENT_LIST", {"100%"}), -1, nullptr},
        {"agent of 217 characters", insert_after("USER_AGENT_LIST", {std::string(217, 'a')}), -1,
         nullptr},
        // The window refuses these at entry now; files that hold them load as they always did.
        {"proxies the window refuses",
         insert_after("PROXY_LIST", {"0:0:1:host:0", "0:0:1:host:65536", "0:0:1:pro xy:8080",
                                     "0:0:1:upstream.test:8000"}),
         1,
         [](const Settings& s) {
             // The four added proxies stand ahead of the two saved ones, which makes six. Cutting
             // the list to four leaves the added ones, whose last equals a saved address, so a
             // duplicate in the file is loaded and not dropped.
             std::vector<std::string> addresses;
             for (const auto& proxy : s.PROXY_LIST.entries) {
                 addresses.emplace_back(proxy->address);
             }
             ASSERT_EQ(addresses.size(), 6u);
             addresses.resize(4);
             EXPECT_EQ(addresses, (std::vector<std::string>{"host:0", "host:65536", "pro xy:8080",
                                                            "upstream.test:8000"}));
             EXPECT_STREQ(entry_at(s.PROXY_LIST, 4)->address, "upstream.test:8000");
         }},
        {"proxy without a port", insert_after("PROXY_LIST", {"0:0:1:host"}), -1, nullptr},
        {"proxy with two ports", insert_after("PROXY_LIST", {"0:0:1:host:80:81"}), -1, nullptr},
        {"proxy with three fields", insert_after("PROXY_LIST", {"0:1:host:80"}), -1, nullptr},
        {"proxy code of 4 characters", insert_after("PROXY_LIST", {"1234:0:1:host:80"}), -1,
         nullptr},
        {"proxy with an empty code", insert_after("PROXY_LIST", {":0:1:host:80"}), -1, nullptr},
        {"rule with an unknown operation", insert_after("SEND_HEADER_LIST", {"TRUE:remove:X:y"}),
         -1, nullptr},
        {"rule switched yes", insert_after("SEND_HEADER_LIST", {"yes:add:X:y"}), -1, nullptr},
        {"rule without a name", insert_after("SEND_HEADER_LIST", {"TRUE:add::y"}), -1, nullptr},
        {"rule name of 65 characters",
         insert_after("SEND_HEADER_LIST", {"TRUE:add:" + std::string(65, 'n') + ":y"}), -1,
         nullptr},
        {"rule without a value field", insert_after("SEND_HEADER_LIST", {"TRUE:add:X"}), -1,
         nullptr},
        {"a line beginning with the next key ends the section",
         [](Lines& lines) { lines[find_line(lines, "PROXY_LIST")] = "PROXY_LIST of old"; }, 1,
         [](const Settings& s) { EXPECT_EQ(s.PROXY_LIST.count(), 2); }},
        {"only the next section's key ends a section", insert_after("USER_AGENT_LIST", {"END"}), 1,
         [](const Settings& s) {
             // The agents end at a line that begins with PROXY_LIST, so "END" is just an agent's
             // text here, and the lists behind it still load.
             EXPECT_STREQ(entry_at(s.USER_AGENT_LIST, 0)->text, "END");
             EXPECT_EQ(s.RECV_HEADER_LIST.count(), 1);
         }},
        {"no END", erase_lines("END", 1), -1, nullptr},
        {"lines after END are ignored",
         [](Lines& lines) {
             lines.push_back("garbage ::");
             lines.push_back("");
         },
         1, nullptr},
        {"a zero byte in a value", set_value("USER_AGENT", std::string("Agent\0/1", 8)), -1,
         nullptr},
        {"a file that stops after its tags", [](Lines& lines) { lines.resize(2); }, -1, nullptr},
        {"an empty file", [](Lines& lines) { lines.clear(); }, -1, nullptr},
        {"no TUG_JOB first", erase_lines("TUG_JOB", 2), -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from reset settings, or a value left by an earlier row could stand in
        // for one that this load did not set.
        reset_settings();
        Lines lines = saved_lines();
        if (c.edit) {
            c.edit(lines);
        }
        write_file(join(lines));
        EXPECT_EQ(load_settings(), c.result);
        if (c.result == 1) {
            // However many states the file gives, the list has one entry for each known tag.
            EXPECT_EQ(settings().TUG_JOB.count(), 56);
            if (c.check) {
                c.check(settings());
            }
        }
        // A file that fails to load is never replaced by the defaults.
        EXPECT_NE(read_file(), default_file);
    }
}

// Saves, loads and saves again: the bytes must match each time, so no field is lost, reordered or
// respelled on the way.
TEST_F(SettingsFile, SaveAndLoadAgainReproduceEveryField) {
    write_file(join(saved_lines()));
    ASSERT_EQ(load_settings(), 1);
    ASSERT_EQ(save_settings(), 1);
    const std::string first_save = read_file();
    EXPECT_EQ(first_save, join(saved_lines()));

    // Clears the settings, so that the values checked next can come from the saved file alone.
    reset_settings();
    ASSERT_EQ(load_settings(), 1);
    const UpstreamProxy* proxy = entry_at(settings().PROXY_LIST, 0);
    EXPECT_STREQ(proxy->code, "7");
    EXPECT_STREQ(proxy->flag_a, "1");
    EXPECT_STREQ(proxy->flag_b, "0");
    ASSERT_EQ(save_settings(), 1);
    EXPECT_EQ(read_file(), first_save);

    // Bare LF line ends read the same; the writer puts CR LF back.
    write_file(join(saved_lines(), "\n"));
    reset_settings();
    ASSERT_EQ(load_settings(), 1);
    ASSERT_EQ(save_settings(), 1);
    EXPECT_EQ(read_file(), first_save);
}

// The validators must refuse an agent that would end its own section or a later one when it is
// read back. They compare the beginning of the text, so "ENDURO/2.1" is refused because of END,
// while " PROXY_LIST" and "Agent END" pass.
TEST_F(SettingsFile, EveryEntryTheValidatorsAcceptLoadsAgainAfterASave) {
    // With no file present this fills in the defaults, whose agent and proxy lists are empty, so
    // the lists later hold nothing but what is added here.
    ASSERT_EQ(load_settings(), 1);
    const char* const agents[] = {"PROXY_LIST",       "PROXY_LIST agent", "USER_AGENT_LIST",
                                  "SEND_HEADER_LIST", "RECV_HEADER_LIST", "END",
                                  "ENDURO/2.1",       " PROXY_LIST",      "Agent END",
                                  "TUG_JOB",          "Mozilla/5.0"};
    std::vector<std::string> accepted;
    for (const char* agent : agents) {
        if (validate_user_agent(agent) == 1) {
            add_user_agent(make_user_agent_request(agent));
            accepted.emplace_back(agent);
        }
    }
    // A saved proxy line begins with its code, so the code "END" would give a line that begins
    // with a section key, which "EN" and "0" do not. Two proxies are expected to remain.
    for (const char* code : {"END", "EN", "0"}) {
        if (validate_proxy(code, "0", "1", "END:80") == 1) {
            add_proxy(make_proxy_request(code, "0", "1", "END:80"));
        }
    }
    EXPECT_EQ(accepted,
              (std::vector<std::string>{" PROXY_LIST", "Agent END", "TUG_JOB", "Mozilla/5.0"}));
    ASSERT_EQ(save_settings(), 1);
    reset_settings();
    ASSERT_EQ(load_settings(), 1);
    std::vector<std::string> loaded;
    for (const auto& agent : settings().USER_AGENT_LIST.entries) {
        loaded.emplace_back(agent->text);
    }
    EXPECT_EQ(loaded, accepted);
    EXPECT_EQ(settings().PROXY_LIST.count(), 2);

    // What the refusal prevents: such an entry is saved, and the file then ends its user
    // agent section early and fails to load.
    add_user_agent(make_user_agent_request("PROXY_LIST agent"));
    // The save succeeds with the bad entry, as neither the adding nor the saving repeats the
    // check. Callers have to validate before they add.
    ASSERT_EQ(save_settings(), 1);
    reset_settings();
    EXPECT_EQ(load_settings(), -1);
}

// Loads a file in an older style, with both groups absent, 48 tag states and bare LF, and saves
// it. The result must have the full current form: both groups with their defaults, 56 states and
// normalised rule names.
TEST_F(SettingsFile, SavedFileHoldsBothGroupsAndNormalisedNames) {
    Lines old_style = saved_lines();
    erase_lines("LOCAL_OR_PASSIVE", 4)(old_style);
    erase_lines("HTTP_VERSION", 10)(old_style);
    // Index 1 is still the tag line, as both removed groups stand behind it.
    old_style[1] = states(48);
    insert_after("SEND_HEADER_LIST", {"TRUE:change:CONTENT-TYPE:text/html"})(old_style);
    write_file(join(old_style, "\n"));
    ASSERT_EQ(load_settings(), 1);
    ASSERT_EQ(save_settings(), 1);

    Lines expected = saved_lines();
    // The saved tag line has 56 states, each followed by ':', so the final ':' is there even
    // though the loaded line had none.
    expected[1] = states(56, "0:", "");
    set_value("LOCAL_OR_PASSIVE", "local")(expected);
    set_value("ALLOW_USER", "127.0.0.1to127.0.0.1")(expected);
    set_value("HTTP_VERSION", "1.1")(expected);
    for (const char* key :
         {"ACCESS_LOG", "SEND_HEADER_LOG", "RECV_HEADER_LOG", "SEND_RECV_HEADER_LOG"}) {
        set_value(key, "1")(expected);
    }
    // The name was loaded as "CONTENT-TYPE" and comes back as "Content-type", the spelling the
    // writer uses.
    insert_after("SEND_HEADER_LIST", {"TRUE:change:Content-type:text/html"})(expected);
    EXPECT_EQ(read_file(), join(expected));
}

TEST_F(SettingsFile, InterruptedSaveLeavesThePreviousFileUntouched) {
    write_file(join(saved_lines()));
    ASSERT_EQ(load_settings(), 1);
    const std::string before = read_file();
    // Makes the new text differ from the old file, so the checks can tell which of the two is on
    // disk.
    copy_text(settings().TARN_PORT, "9999");

    // Static because the hook is a lambda without captures, which can reach no ordinary local
    // variable. It outlives the test, so it is cleared before use.
    static std::string seen_by_hook;
    seen_by_hook.clear();
    set_save_hook_for_test([]() -> int {
        // The whole new text is on disk beside the old file when the save is cut off.
        seen_by_hook = read_file(data_temp_file_name);
        // -1 ends the save before the rename, while 1 lets it go on.
        return -1;
    });
    EXPECT_EQ(save_settings(), -1);
    EXPECT_NE(seen_by_hook.find("TARN_PORT\r\n9999\r\n"), std::string::npos);
    // "END" with CR LF has 5 characters, so this shows that the text was written to its end before
    // the hook ran.
    EXPECT_EQ(seen_by_hook.substr(seen_by_hook.size() - 5), "END\r\n");
    EXPECT_EQ(read_file(), before);
    EXPECT_FALSE(std::filesystem::exists(data_temp_file_name));

    set_save_hook_for_test(nullptr);
    EXPECT_EQ(save_settings(), 1);
    EXPECT_NE(read_file().find("TARN_PORT\r\n9999\r\n"), std::string::npos);
}

// The new file takes the old one's place by a rename and would bring its own permissions along. A
// settings file restricted to its owner must stay that way after a save.
TEST_F(SettingsFile, SaveKeepsThePermissionsOfTheFileItReplaces) {
    write_file(join(saved_lines()));
    std::filesystem::permissions(
        "data", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_EQ(load_settings(), 1);
    ASSERT_EQ(save_settings(), 1);
    EXPECT_EQ(std::filesystem::status("data").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(SettingsFile, SaveCommandReportsOkOnlyWhenTheFileWasWritten) {
    write_file(join(saved_lines()));
    ASSERT_EQ(load_settings(), 1);
    // The exact text for the output pane. Success and failure differ in the line, in the return
    // value and in the flag, and the test checks all three together.
    const std::string ok_line = "TARNOVEX was saved in the data file. :...OK\r\n";
    const std::string failed_line = "TIMEOUT...:TARNOVEX failed in the save of the setting.\r\n";

    append_output_line("edit", "done", "save");
    EXPECT_EQ(run_save_command(), 1);
    EXPECT_TRUE(port_.saw("pane 1082 cut 0 + " + ok_line));
    EXPECT_EQ(changed_since_save(), 0);
    EXPECT_EQ(run_save_command(), 1);  // twice in a row: the same line, the flag stays 0
    EXPECT_EQ(changed_since_save(), 0);

    // A way to make the write fail: arrange() puts something in the way at the temporary file's
    // name just before the save.
    struct Failure {
        const char* name;
        std::function<void()> arrange;
    };
    const Failure failures[] = {
        // A full disk: the temporary file is a way into a device that is always full.
        {"disk full", [] { std::filesystem::create_symlink("/dev/full", data_temp_file_name); }},
        // The temporary file cannot be created.
        {"not writable", [] { std::filesystem::create_directory(data_temp_file_name); }},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        // Both kinds of failure must leave the data file byte for byte as it was, because the new
        // text goes to the temporary name first.
        const std::string before = read_file();
        failure.arrange();
        append_output_line("edit", "done", "save");
        // Drops what earlier saves showed, so the pane text compared below comes from this attempt
        // alone.
        port_.clear();
        EXPECT_EQ(run_save_command(), -1);
        EXPECT_EQ(port_.pane_text(1082), failed_line);
        EXPECT_EQ(changed_since_save(), 1);
        EXPECT_EQ(read_file(), before);
        // Clears away what arrange() put there, so the next save can create its temporary file.
        // For the link this removes the link and not the device, and nothing happens if the save
        // has removed it already.
        std::filesystem::remove(data_temp_file_name);
    }

    // Settings that were released (as at close) are never written over the file.
    const std::string before = read_file();
    // The lists are empty from here on. A save that went ahead would replace a good file with one
    // that has lost its entries.
    release_settings();
    EXPECT_EQ(run_save_command(), -1);
    EXPECT_EQ(read_file(), before);
}

// The command waits for a limited time and reports a timeout, but the save is not cancelled: it
// goes on waiting for the lock and writes the file once the lock is free.
TEST_F(SettingsFile, SaveCommandTimesOutOnAHeldLockAndTheSaveLandsLater) {
    write_file(join(saved_lines()));
    ASSERT_EQ(load_settings(), 1);
    copy_text(settings().TARN_PORT, "4444");
    // Keeps the test short; TearDown puts the normal waiting time back.
    timing().save_wait_ms = 50;
    append_output_line("edit", "done", "save");
    {
        // The settings lock is recursive, so a save on this same thread would get it again at
        // once. The timeout shows that the command saves on another thread.
        std::unique_lock<std::recursive_mutex> held(settings_lock());
        EXPECT_EQ(run_save_command(), -1);
        EXPECT_TRUE(
            port_.saw("pane 1082 cut 0 + TIMEOUT...:TARNOVEX failed in the save of the setting."));
        EXPECT_EQ(changed_since_save(), 1);
        EXPECT_EQ(read_file().find("4444"), std::string::npos);
    }
    // The landing time is not known, so the file is polled, for 5 seconds at most, instead of
    // sleeping for a fixed time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (read_file().find("TARN_PORT\r\n4444\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(read_file().find("TARN_PORT\r\n4444\r\n"), std::string::npos);
    // The release waits for a save still writing: after it, the worker has left the folder.
    release_settings();
    // The late save does not clear the flag. The command has already reported a failure, so the
    // settings still count as changed although the file now holds them.
    EXPECT_EQ(changed_since_save(), 1);
}

// A disk that holds a save inside its write, just before the rename; each save that reaches
// it leaves the TARN_PORT value of its temporary file here.
testing::Gate slow_disk;
// The hook adds to the list from the saving threads while the test thread reads it, so both go
// through this lock.
std::mutex ports_written_lock;
std::vector<std::string> ports_written;

// Runs as the save hook, after the temporary file is complete and before the rename. It notes the
// port that this save wrote and then stays at the gate until the test opens it.
int write_on_the_slow_disk() {
    const std::string written = read_file(data_temp_file_name);
    const std::string key = "TARN_PORT\r\n";
    const std::size_t at = written.find(key);
    std::string port;
    if (at != std::string::npos) {
        // The value starts right behind the key's line end and runs to the next CR. For
        // "TARN_PORT", CR LF, "9999" the key takes 11 characters and the value the next 4. A text
        // without the key is noted as an empty port.
        const std::size_t value = at + key.size();
        port = written.substr(value, written.find('\r', value) - value);
    }
    {
        // Released before the gate is reached. If it were held there, written_ports() would block
        // for as long as the save is held.
        std::lock_guard<std::mutex> hold(ports_written_lock);
        // Noted before the arrival is reported, so a test that has seen the arrival also finds the
        // port in the list.
        ports_written.push_back(port);
    }
    slow_disk.arrive();
    return 1;
}

// Returns a copy made under the lock, so the caller can compare it while saves are still running.
std::vector<std::string> written_ports() {
    std::lock_guard<std::mutex> hold(ports_written_lock);
    return ports_written;
}

class SlowDisk : public SettingsFile {
  protected:
    void SetUp() override {
        // The override hides the base version, so it has to be called here for the settings and
        // the output to be reset as well.
        SettingsFile::SetUp();
        // The gate is global, and an earlier test leaves it open. Without the reset the next save
        // would pass straight through.
        slow_disk.reset();
        std::lock_guard<std::mutex> hold(ports_written_lock);
        ports_written.clear();
    }
};

TEST_F(SlowDisk, ASaveHeldInItsWriteLeavesTheSettingsLockFreeAndSavesLandInOrder) {
    write_file(join(saved_lines()));
    ASSERT_EQ(load_settings(), 1);
    copy_text(settings().TARN_PORT, "9999");
    set_save_hook_for_test(write_on_the_slow_disk);
    // Atomic, as another thread stores the value. Declared ahead of the work that writes it, so it
    // is destroyed after that work.
    std::atomic<int> first_result{0};
    std::atomic<int> second_result{0};

    testing::HeldWork first(slow_disk, [&] { first_result = save_settings(); });
    // From here on the first save is known to be inside its write, with its text already on disk
    // under the temporary name.
    ASSERT_TRUE(slow_disk.wait_for_arrivals(1, std::chrono::seconds(5)));

    // The window and the exchanges go on while the disk holds the save.
    ASSERT_TRUE(testing::lock_is_free(settings_lock()));
    {
        // The first save has taken its text already, so this change must not reach it: it still
        // writes 9999, and 7777 belongs to the second save.
        std::lock_guard<std::recursive_mutex> hold(settings_lock());
        copy_text(settings().TARN_PORT, "7777");
    }
    // A second save waits for the first, so the older text never lands last.
    testing::HeldWork second(slow_disk, [&] { second_result = save_settings(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a write that must wait
    // One arrival means that the second save has not begun to write. If saves did not wait for
    // each other, it would have come to the gate during the pause.
    EXPECT_EQ(slow_disk.arrivals(), 1);
    EXPECT_EQ(read_file().find("9999"), std::string::npos);

    slow_disk.open();
    ASSERT_TRUE(first.wait_for_end(std::chrono::seconds(5)));
    ASSERT_TRUE(second.wait_for_end(std::chrono::seconds(5)));
    EXPECT_EQ(first_result.load(), 1);
    EXPECT_EQ(second_result.load(), 1);
    // The order is the point: if 9999 landed last, the file would go back to an older state than
    // the settings in memory.
    EXPECT_EQ(written_ports(), (std::vector<std::string>{"9999", "7777"}));
    EXPECT_NE(read_file().find("TARN_PORT\r\n7777\r\n"), std::string::npos);
}

// What the close sequence relies on: the release of the lists waits for the save that is still
// writing (so the process never ends under it), without holding the settings lock, and a save
// that comes after the release writes nothing.
TEST_F(SlowDisk, AReleaseWaitsForASaveStillWritingAndASaveAfterItWritesNothing) {
    write_file(join(saved_lines()));
    ASSERT_EQ(load_settings(), 1);
    copy_text(settings().TARN_PORT, "4321");
    set_save_hook_for_test(write_on_the_slow_disk);
    std::atomic<int> writing_result{0};
    std::atomic<int> queued_result{0};

    testing::HeldWork writing(slow_disk, [&] { writing_result = save_settings(); });
    ASSERT_TRUE(slow_disk.wait_for_arrivals(1, std::chrono::seconds(5)));
    // This save queues behind the one in its write. Its turn comes when the gate opens, and by
    // then the release has emptied the lists, so it must return -1 and leave the file alone.
    testing::HeldWork queued(slow_disk, [&] { queued_result = save_settings(); });
    testing::HeldWork release(slow_disk, [] { release_settings(); });

    // The lists are emptied at once, and the lock is free while the release waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The count is atomic and can be read without the settings lock. The gate must not open before
    // it is 0, or the queued save could still find settings to write.
    while (settings().TUG_JOB.published_count.load() != 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(settings().TUG_JOB.published_count.load(), 0);
    EXPECT_TRUE(testing::lock_is_free(settings_lock()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for an end that must wait
    // The write is still held, so a release that had ended by now would let the process exit in
    // the middle of a save.
    EXPECT_FALSE(release.ended());

    slow_disk.open();
    ASSERT_TRUE(release.wait_for_end(std::chrono::seconds(5)));
    ASSERT_TRUE(queued.wait_for_end(std::chrono::seconds(5)));
    // The release waits for the write, not for the saving thread to store what it returned.
    ASSERT_TRUE(writing.wait_for_end(std::chrono::seconds(5)));
    EXPECT_EQ(writing_result.load(), 1);
    EXPECT_EQ(queued_result.load(), -1);
    // One port means that one save reached the disk; the queued one stopped before its write.
    EXPECT_EQ(written_ports(), std::vector<std::string>{"4321"});
    Lines expected = saved_lines();
    set_value("TARN_PORT", "4321")(expected);
    EXPECT_EQ(read_file(), join(expected));
}

// A directory under the file's name exists but cannot be read as a file. The load must tell this
// from a file that is absent, as only the absent file is created with the defaults.
TEST_F(SettingsFile, AFileThatExistsButCannotBeReadIsNotReplaced) {
    std::filesystem::create_directory("data");
    EXPECT_EQ(load_settings(), -1);
    EXPECT_TRUE(std::filesystem::is_directory("data"));
}

// Takes the place of the message box in the exit tests. EXPECT_EXIT matches its pattern against
// the child's error output, so the box has to be printed there.
int box_to_stderr(const char* text, const char* caption, int kind) {
    std::fprintf(stderr, "box %d [%s] [%s]\n", kind, caption, text);
    return 0;
}

TEST_F(SettingsFile, FailedLoadShowsTheBoxAndEndsWithExitCode1) {
    // In this style the child process starts the test program anew and runs this test up to the
    // exit statement, instead of forking a process that may have threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both groups are absent, which is allowed, so the load gets as far as the port and refuses
    // 1023, one below the lowest accepted value.
    write_file(join({"TUG_JOB", "1:1", "TARN_PORT", "1023"}));
    EXPECT_EXIT(
        {
            install_window_port(WindowPort{nullptr, nullptr, nullptr, box_to_stderr});
            load_settings_or_exit();
        },
        ::testing::ExitedWithCode(1),
        "box 0 \\[Reading error of setting file.\\] \\[TARNOVEX failed in reading data. ");

    // Success returns with the settings in place.
    write_file(default_file);
    load_settings_or_exit();
    EXPECT_EQ(settings().TUG_JOB.count(), 56);
}

// A failed load does not undo what it has read. TARN_PORT stands ahead of the bad USER_AGENT line
// and keeps the file's value, and the tag list is filled, so the caller has to release the
// settings.
TEST_F(SettingsFile, FailedLoadKeepsWhatWasReadForTheCallerToRelease) {
    Lines lines = saved_lines();
    set_value("USER_AGENT", "")(lines);
    write_file(join(lines));
    EXPECT_EQ(load_settings(), -1);
    EXPECT_STREQ(settings().TARN_PORT, "3128");
    EXPECT_EQ(settings().TUG_JOB.count(), 56);
    release_settings();
    EXPECT_EQ(settings().TUG_JOB.count(), 0);
}

// ---- the block of later settings behind END ----

Lines full_block() {
    // The keys stand in the one order the loader accepts. The extra CA path contains a blank,
    // which must come through both the load and the save.
    return {
        "TUG_HIDE_CONTENT", "1",
        "HTTPS_MODE",      "tunnel",        "HTTPS_EXTRA_CA", "/etc/extra ca/roots.pem",
        "HTTPS_PORT_LIST", "443",           "8443",           "HTTPS_PASS_LIST",
        "bank.test",       "*.health.test", "EXTRA_END",
    };
}

// The lines go in behind END, the last of saved_lines(), so an empty block gives the plain saved
// file.
Lines with_block(Lines block) {
    Lines lines = saved_lines();
    lines.insert(lines.end(), block.begin(), block.end());
    return lines;
}

std::vector<std::string> port_texts(const Settings& s) {
    std::vector<std::string> out;
    for (const auto& entry : s.HTTPS_PORT_LIST.entries) {
        out.emplace_back(entry->port);
    }
    return out;
}

std::vector<std::string> pass_texts(const Settings& s) {
    std::vector<std::string> out;
    for (const auto& entry : s.HTTPS_PASS_LIST.entries) {
        out.emplace_back(entry->pattern);
    }
    return out;
}

using Texts = std::vector<std::string>;

// What a load must make of the lines behind END. Damaged rows leave the expected fields null or
// empty, as the settings are not compared after a failed load.
struct BlockCase {
    const char* name;
    Lines behind_end;  // the lines that follow END
    int result;
    const char* mode;  // what must stand after a good load
    const char* extra_ca;
    Texts ports;
    Texts hosts;
};

// The line directly behind END decides whether there is a block. One of its keys or EXTRA_END
// starts it; anything else makes the loader ignore the rest, even a later HTTPS_MODE. Inside the
// block the rules are strict: known keys, in order, once each, closed by EXTRA_END.
TEST_F(SettingsFile, BlockBehindEndLoadsWithDefaultsForWhatIsMissing) {
    const Texts default_ports{"443"};
    // Fits with CR LF as 254 characters. One letter more is refused with bare LF too, where the
    // whole line has 254 characters.
    const std::string host_252(252, 'h');
    Lines many_ports{"HTTPS_PORT_LIST"};
    for (int i = 1; i <= https_port_capacity; ++i) {
        many_ports.push_back(std::to_string(i));
    }
    // Copied before the close is added, so that the extra port still belongs to the list and takes
    // it one over its capacity.
    Lines too_many_ports = many_ports;
    too_many_ports.push_back("65535");
    many_ports.push_back("EXTRA_END");
    too_many_ports.push_back("EXTRA_END");
    const std::vector<BlockCase> cases = {
        {"the whole block",
         full_block(),
         1,
         "tunnel",
         "/etc/extra ca/roots.pem",
         {"443", "8443"},
         {"bank.test", "*.health.test"}},
        {"a file that ends at END", {}, 1, "refuse", "0", default_ports, {}},
        {"other lines behind END stay ignored",
         {"garbage ::", "", "HTTPS_MODE", "bogus"},
         1,
         "refuse",
         "0",
         default_ports,
         {}},
        {"an empty line behind END", {""}, 1, "refuse", "0", default_ports, {}},
        {"only the close", {"EXTRA_END"}, 1, "refuse", "0", default_ports, {}},
        {"only the mode",
         {"HTTPS_MODE", "tunnel", "EXTRA_END"},
         1,
         "tunnel",
         "0",
         default_ports,
         {}},
        {"inspect is a mode of the file",
         {"HTTPS_MODE", "inspect", "EXTRA_END"},
         1,
         "inspect",
         "0",
         default_ports,
         {}},
        {"only the pass list",
         {"HTTPS_PASS_LIST", "*.a.test", "EXTRA_END"},
         1,
         "refuse",
         "0",
         default_ports,
         {"*.a.test"}},
        {"an empty port list stays empty",
         {"HTTPS_PORT_LIST", "HTTPS_PASS_LIST", "EXTRA_END"},
         1,
         "refuse",
         "0",
         {},
         {}},
        {"a port list closed by the end",
         {"HTTPS_PORT_LIST", "563", "EXTRA_END"},
         1,
         "refuse",
         "0",
         {"563"},
         {}},
        {"100 ports", many_ports, 1, "refuse", "0", {}, {}},
        {"a host of 252 characters",
         {"HTTPS_PASS_LIST", host_252, "EXTRA_END"},
         1,
         "refuse",
         "0",
         default_ports,
         {host_252}},
        {"lines after the close stay ignored",
         {"EXTRA_END", "HTTPS_MODE", "bogus", ""},
         1,
         "refuse",
         "0",
         default_ports,
         {}},
        // Damage.
        {"a mode of another spelling",
         {"HTTPS_MODE", "Tunnel", "EXTRA_END"},
         -1,
         nullptr,
         nullptr,
         {},
         {}},
        {"an empty mode", {"HTTPS_MODE", "", "EXTRA_END"}, -1, nullptr, nullptr, {}, {}},
        {"a mode without its value", {"HTTPS_MODE"}, -1, nullptr, nullptr, {}, {}},
        {"an empty extra CA", {"HTTPS_EXTRA_CA", "", "EXTRA_END"}, -1, nullptr, nullptr, {}, {}},
        {"an extra CA with a control character",
         {"HTTPS_EXTRA_CA", "/a\tb.pem", "EXTRA_END"},
         -1,
         nullptr,
         nullptr,
         {},
         {}},
        {"port 0", {"HTTPS_PORT_LIST", "0", "EXTRA_END"}, -1, nullptr, nullptr, {}, {}},
        {"port 65536", {"HTTPS_PORT_LIST", "65536", "EXTRA_END"}, -1, nullptr, nullptr, {}, {}},
        {"port 0443", {"HTTPS_PORT_LIST", "0443", "EXTRA_END"}, -1, nullptr, nullptr, {}, {}},
        {"port with a letter",
         {"HTTPS_PORT_LIST", "44x", "EXTRA_END"},
         -1,
         nullptr,
         nullptr,
         {},
         {}},
        {"101st port", too_many_ports, -1, nullptr, nullptr, {}, {}},
        {"an empty line among the ports",
         {"HTTPS_PORT_LIST", "", "EXTRA_END"},
         -1,
         nullptr,
         nullptr,
         {},
         {}},
        {"a host with a blank",
         {"HTTPS_PASS_LIST", "a b", "EXTRA_END"},
         -1,
         nullptr,
         nullptr,
         {},
         {}},
        {"a host with a colon",
         {"HTTPS_PASS_LIST", "a.test:443", "EXTRA_END"},
         -1,
         nullptr,
         nullptr,
         {},
         {}},
        {"a bare star", {"HTTPS_PASS_LIST", "*.", "EXTRA_END"}, -1, nullptr, nullptr, {}, {}},
        {"an empty line among the hosts",
         {"HTTPS_PASS_LIST", "", "EXTRA_END"},
         -1,
         nullptr,
         nullptr,
         {},
         {}},
        {"a host line of 255 characters",
         {"HTTPS_PASS_LIST", host_252 + "h", "EXTRA_END"},
         -1,
         nullptr,
         nullptr,
         {},
         {}},
        {"no close", {"HTTPS_MODE", "tunnel"}, -1, nullptr, nullptr, {}, {}},
        {"a list without its close", {"HTTPS_PASS_LIST", "a.test"}, -1, nullptr, nullptr, {}, {}},
        {"keys out of order",
         {"HTTPS_EXTRA_CA", "0", "HTTPS_MODE", "tunnel", "EXTRA_END"},
         -1,
         nullptr,
         nullptr,
         {},
         {}},
        {"the pass list before the ports",
         {"HTTPS_PASS_LIST", "a.test", "HTTPS_PORT_LIST", "443", "EXTRA_END"},
         -1,
         nullptr,
         nullptr,
         {},
         {}},
        {"a key twice",
         {"HTTPS_MODE", "tunnel", "HTTPS_MODE", "refuse", "EXTRA_END"},
         -1,
         nullptr,
         nullptr,
         {},
         {}},
        {"an unknown line inside the block",
         {"HTTPS_MODE", "tunnel", "LATER_KEY", "EXTRA_END"},
         -1,
         nullptr,
         nullptr,
         {},
         {}},
    };
    // Every row runs with both line ends, since a file with bare LF must be read the same way
    // behind END as ahead of it.
    for (const char* eol : {"\r\n", "\n"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (eol[0] == '\n' ? " (LF)" : " (CR LF)"));
            reset_settings();
            write_file(join(with_block(c.behind_end), eol));
            ASSERT_EQ(load_settings(), c.result);
            if (c.result != 1) {
                continue;
            }
            const Settings& s = settings();
            EXPECT_STREQ(s.HTTPS_MODE, c.mode);
            EXPECT_STREQ(s.HTTPS_EXTRA_CA, c.extra_ca);
            // This row is picked out by its name and compared by count alone, since its expected
            // list is left empty. Renaming the row means changing the text here too.
            if (std::string(c.name) == "100 ports") {
                EXPECT_EQ(s.HTTPS_PORT_LIST.count(), https_port_capacity);
            } else {
                EXPECT_EQ(port_texts(s), c.ports);
            }
            EXPECT_EQ(pass_texts(s), c.hosts);
            // What comes before END loads as ever.
            EXPECT_STREQ(s.TARN_PORT, "3128");
            // The incoming rules are the last list ahead of END, so a count of 1 shows that END
            // closed them and no line of the block was taken for a rule.
            EXPECT_EQ(s.RECV_HEADER_LIST.count(), 1);
        }
    }
}

TEST_F(SettingsFile, BlockIsWrittenWholeOnlyWhileASettingOfItIsAwayFromItsDefault) {
    // A new installation and every older file are saved as before: no block.
    ASSERT_EQ(load_settings(), 1);
    EXPECT_EQ(port_texts(settings()), Texts{"443"});
    ASSERT_EQ(save_settings(), 1);
    const std::string saved_default = read_file();
    // The compared text has 23 characters: 16 for the key, 3 for END and two line ends. The file
    // must stop there, with nothing behind END.
    EXPECT_EQ(saved_default.substr(saved_default.size() - 23), "RECV_HEADER_LIST\r\nEND\r\n");

    write_file(join(saved_lines()));
    reset_settings();
    ASSERT_EQ(load_settings(), 1);
    ASSERT_EQ(save_settings(), 1);
    EXPECT_EQ(read_file(), join(saved_lines()));

    // A change that takes one setting away from its default, the change that takes it back, and
    // the whole block expected in between.
    struct Change {
        const char* name;
        std::function<void()> apply;
        std::function<void()> undo;
        Lines block;
    };
    // One setting away from its default brings the whole block, so each row lists all the keys. An
    // empty port list counts as a change as well, because the default list holds 443 and an absent
    // block would bring it back.
    const Change changes[] = {
        {"content hidden",
         [] { apply_setting_command(make_setting_command("tug_hide_content", "1")); },
         [] { apply_setting_command(make_setting_command("tug_hide_content", "0")); },
         {"TUG_HIDE_CONTENT", "1", "HTTPS_MODE", "refuse", "HTTPS_EXTRA_CA", "0",
          "HTTPS_PORT_LIST", "443", "HTTPS_PASS_LIST", "EXTRA_END"}},
        {"the mode",
         [] { apply_setting_command(make_setting_command("https_mode", "tunnel")); },
         [] { apply_setting_command(make_setting_command("https_mode", "refuse")); },
         {"TUG_HIDE_CONTENT", "0", "HTTPS_MODE", "tunnel", "HTTPS_EXTRA_CA", "0", "HTTPS_PORT_LIST", "443",
          "HTTPS_PASS_LIST", "EXTRA_END"}},
        {"the extra CA",
         [] { copy_text(settings().HTTPS_EXTRA_CA, "/ca.pem"); },
         [] { copy_text(settings().HTTPS_EXTRA_CA, "0"); },
         {"TUG_HIDE_CONTENT", "0", "HTTPS_MODE", "refuse", "HTTPS_EXTRA_CA", "/ca.pem", "HTTPS_PORT_LIST", "443",
          "HTTPS_PASS_LIST", "EXTRA_END"}},
        {"a port more",
         [] { add_https_port(make_https_port_request("8443")); },
         [] { delete_entry(EditList::https_ports, 1); },
         {"TUG_HIDE_CONTENT", "0", "HTTPS_MODE", "refuse", "HTTPS_EXTRA_CA", "0", "HTTPS_PORT_LIST", "443", "8443",
          "HTTPS_PASS_LIST", "EXTRA_END"}},
        {"no port at all",
         [] { delete_entry(EditList::https_ports, 0); },
         [] { add_https_port(make_https_port_request("443")); },
         {"TUG_HIDE_CONTENT", "0", "HTTPS_MODE", "refuse", "HTTPS_EXTRA_CA", "0", "HTTPS_PORT_LIST", "HTTPS_PASS_LIST",
          "EXTRA_END"}},
        {"another port instead",
         [] {
             // Deleting first empties the list, so the added port becomes its one entry. The count
             // is the same as by default, and the block is still written because the value
             // differs.
             delete_entry(EditList::https_ports, 0);
             add_https_port(make_https_port_request("563"));
         },
         [] {
             delete_entry(EditList::https_ports, 0);
             add_https_port(make_https_port_request("443"));
         },
         {"TUG_HIDE_CONTENT", "0", "HTTPS_MODE", "refuse", "HTTPS_EXTRA_CA", "0", "HTTPS_PORT_LIST", "563",
          "HTTPS_PASS_LIST", "EXTRA_END"}},
        {"a pass host",
         [] { add_pass_host(make_pass_host_request("*.bank.test")); },
         [] { delete_entry(EditList::pass_hosts, 0); },
         {"TUG_HIDE_CONTENT", "0", "HTTPS_MODE", "refuse", "HTTPS_EXTRA_CA", "0", "HTTPS_PORT_LIST", "443",
          "HTTPS_PASS_LIST", "*.bank.test", "EXTRA_END"}},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        change.apply();
        ASSERT_EQ(save_settings(), 1);
        EXPECT_EQ(read_file(), join(with_block(change.block)));
        // The file reads back to the same settings and saves to the same bytes.
        const std::string saved = read_file();
        reset_settings();
        ASSERT_EQ(load_settings(), 1);
        ASSERT_EQ(save_settings(), 1);
        EXPECT_EQ(read_file(), saved);

        // Acts on the settings as they were read back from the file, so the indexes used for
        // deleting rely on the lists keeping their order. It must restore every default, as the
        // next row starts from here.
        change.undo();
        ASSERT_EQ(save_settings(), 1);
        // With all defaults back, the block must disappear again and leave the same bytes as
        // before the change.
        EXPECT_EQ(read_file(), join(saved_lines()));
    }
}

// The content switch leads the block: it may stand alone, and a block without it hides
// nothing; anything but "0" or "1", or the key anywhere but first, is damage.
TEST_F(SettingsFile, ContentSwitchLeadsTheBlockBehindEnd) {
    // One block and the switch value and mode that must result; both are null where the load must
    // fail.
    struct Case {
        const char* name;
        Lines behind_end;
        int result;
        const char* hide;
        const char* mode;
    };
    const Case cases[] = {
        {"on, alone", {"TUG_HIDE_CONTENT", "1", "EXTRA_END"}, 1, "1", "refuse"},
        {"off, then the mode",
         {"TUG_HIDE_CONTENT", "0", "HTTPS_MODE", "tunnel", "EXTRA_END"},
         1,
         "0",
         "tunnel"},
        {"the block without it", {"HTTPS_MODE", "inspect", "EXTRA_END"}, 1, "0", "inspect"},
        {"a file that ends at END", {}, 1, "0", "refuse"},
        {"two", {"TUG_HIDE_CONTENT", "2", "EXTRA_END"}, -1, nullptr, nullptr},
        {"empty", {"TUG_HIDE_CONTENT", "", "EXTRA_END"}, -1, nullptr, nullptr},
        {"01", {"TUG_HIDE_CONTENT", "01", "EXTRA_END"}, -1, nullptr, nullptr},
        {"a blank before it", {"TUG_HIDE_CONTENT", " 1", "EXTRA_END"}, -1, nullptr, nullptr},
        {"no value", {"TUG_HIDE_CONTENT"}, -1, nullptr, nullptr},
        {"after the mode",
         {"HTTPS_MODE", "tunnel", "TUG_HIDE_CONTENT", "1", "EXTRA_END"},
         -1,
         nullptr,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_settings();
        // What a load does not read must not stay from before.
        copy_text(settings().TUG_HIDE_CONTENT, "1");
        write_file(join(with_block(c.behind_end)));
        // The switch was set to "1" before the load, so the rows that expect "0" without naming
        // the key show that the load itself puts the default back.
        ASSERT_EQ(load_settings(), c.result);
        if (c.result == 1) {
            EXPECT_STREQ(settings().TUG_HIDE_CONTENT, c.hide);
            EXPECT_STREQ(settings().HTTPS_MODE, c.mode);
        }
    }
}

TEST_F(SettingsFile, WholeBlockRoundTripsByteForByte) {
    // Read with bare LF and compared after the save with CR LF: the input's line ends are not
    // remembered.
    write_file(join(with_block(full_block()), "\n"));
    ASSERT_EQ(load_settings(), 1);
    ASSERT_EQ(save_settings(), 1);
    EXPECT_EQ(read_file(), join(with_block(full_block())));
    reset_settings();
    ASSERT_EQ(load_settings(), 1);
    EXPECT_EQ(pass_texts(settings()), (Texts{"bank.test", "*.health.test"}));
    ASSERT_EQ(save_settings(), 1);
    EXPECT_EQ(read_file(), join(with_block(full_block())));
}

// Damage behind END is treated like damage ahead of it: the box appears and the program ends,
// instead of going on with defaults for the block.
TEST_F(SettingsFile, DamagedBlockShowsTheBoxAndEndsWithExitCode1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write_file(join(with_block({"HTTPS_MODE", "sometimes", "EXTRA_END"})));
    EXPECT_EXIT(
        {
            install_window_port(WindowPort{nullptr, nullptr, nullptr, box_to_stderr});
            load_settings_or_exit();
        },
        ::testing::ExitedWithCode(1), "box 0 \\[Reading error of setting file.\\]");
}

// Ties the validators to the loader: whatever they let in must survive a save and a load. A host
// is refused if it begins with a key that the block could still meet, so "EXTRA_END.test" fails
// along with EXTRA_END itself.
TEST_F(SettingsFile, EveryPortAndPassHostTheValidatorsAcceptLoadsAgainAfterASave) {
    ASSERT_EQ(load_settings(), 1);
    // The defaults loaded above already put 443 in the list, so it leads the expected ports.
    Texts ports{"443"};
    for (const char* port : {"1", "65535", "0", "08443", "65536", "8443"}) {
        if (validate_https_port(port) == 1) {
            add_https_port(make_https_port_request(port));
            ports.emplace_back(port);
        }
    }
    Texts hosts;
    const std::string host_252(252, 'h');
    for (const std::string& host :
         {std::string("EXTRA_END"), std::string("EXTRA_END.test"), std::string("HTTPS_PASS_LIST"),
          std::string("*.a.test"), std::string(" EXTRA_END"), std::string("HTTPS.test"), host_252,
          host_252 + "h", std::string("END"), std::string("PROXY_LIST")}) {
        if (validate_pass_host(host.c_str()) == 1) {
            add_pass_host(make_pass_host_request(host.c_str()));
            hosts.push_back(host);
        }
    }
    EXPECT_EQ(ports, (Texts{"443", "1", "65535", "8443"}));
    // "END" and "PROXY_LIST" pass as hosts because the sections they belong to are over when the
    // block is read. " EXTRA_END" is refused for its blank, unlike the agents, which may contain
    // blanks.
    EXPECT_EQ(hosts, (Texts{"*.a.test", "HTTPS.test", host_252, "END", "PROXY_LIST"}));
    ASSERT_EQ(save_settings(), 1);
    reset_settings();
    ASSERT_EQ(load_settings(), 1);
    // Compares the whole lists, so an entry that was lost, doubled or moved by the save and the
    // load would show.
    EXPECT_EQ(port_texts(settings()), ports);
    EXPECT_EQ(pass_texts(settings()), hosts);
}

}  // namespace
}  // namespace tarnovex
