#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_text.h"
#include "common/message_output.h"
#include "common/texts.h"
#include "common/timing.h"
#include "common/worker.h"
#include "settings/list_edits.h"
#include "settings/settings.h"
#include "support/recording_port.h"

namespace tarnovex {
namespace {

class ListEdits : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_settings();
        reset_message_output();
        // The tag commands switch entries that already exist and find them by index, so the table
        // is filled here in table order, with each switch off.
        for (int i = 0; i < tag_switch_capacity; ++i) {
            auto tag = new_entry<TagSwitch>();
            copy_text(tag->state, "0");
            copy_text(tag->tag, tag_position_table[i]);
            append_entry(settings().TUG_JOB, std::move(tag));
        }
    }
    void TearDown() override {
        // The lock test shortens the waits to 30 ms; without this reset the tests after it would
        // inherit them.
        reset_timing();
        reset_settings();
        reset_message_output();
    }

    // As a member it is built before SetUp runs and destroyed after TearDown. The lock test asks
    // it which messages came out.
    testing::RecordingPort port_;
};

std::vector<std::string> agents() {
    std::vector<std::string> out;
    for (const auto& entry : settings().USER_AGENT_LIST.entries) {
        out.push_back(entry->text);
    }
    return out;
}

// Gives one character per switch, so the character at index i is the state of switch i and a whole
// table compares as one string.
std::string tag_states() {
    std::string out;
    for (const auto& tag : settings().TUG_JOB.entries) {
        out += tag->state;
    }
    return out;
}

void add_agents(std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
        add_user_agent(make_user_agent_request(text));
    }
}

TEST_F(ListEdits, DeletePositions) {
    using Agents = std::vector<std::string>;
    struct Case {
        const char* name;
        int position;
        Agents after;
    };
    const Case cases[] = {
        {"first of three", 0, {"b", "c"}}, {"middle", 1, {"a", "c"}},
        {"last", 2, {"a", "b"}},           {"past the end", 3, {"a", "b", "c"}},
        {"negative", -1, {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the list left by the previous row, so that positions count from a fresh a, b, c.
        release_settings();
        add_agents({"a", "b", "c"});
        delete_entry(EditList::user_agents, c.position);
        EXPECT_EQ(agents(), c.after);
        // The next add always goes to the end.
        add_agents({"new"});
        // Adding after the delete shows whether the end of the list was kept up: once c at
        // position 2 is gone, b is last and "new" has to follow it.
        Agents expected = c.after;
        expected.push_back("new");
        EXPECT_EQ(agents(), expected);
    }

    // A lone entry is both first and last, so its removal has to leave a list that can be started
    // anew.
    release_settings();
    add_agents({"only"});
    delete_entry(EditList::user_agents, 0);
    EXPECT_TRUE(agents().empty());
    add_agents({"first and last"});
    EXPECT_EQ(agents(), Agents{"first and last"});
}

TEST_F(ListEdits, EachDeleteVariantEditsItsOwnList) {
    Settings& s = settings();
    add_agents({"agent"});
    add_proxy(make_proxy_request("0", "0", "1", "host:80"));
    add_header_rule(RuleList::send_rules, make_header_rule_request("add", "X-a", "1", "FALSE"));
    add_header_rule(RuleList::recv_rules, make_header_rule_request("add", "X-b", "2", "FALSE"));
    struct Case {
        EditList list;
        int agents, proxies, send, recv;
    };
    // The rows work on the same lists one after another, so the counts fall step by step and the
    // order of the rows matters. A delete that hit the wrong list would show in one of the other
    // counts.
    const Case cases[] = {
        {EditList::proxies, 1, 0, 1, 1},
        {EditList::send_rules, 1, 0, 0, 1},
        {EditList::recv_rules, 1, 0, 0, 0},
        {EditList::user_agents, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        delete_entry(c.list, 0);
        EXPECT_EQ(s.USER_AGENT_LIST.count(), c.agents);
        EXPECT_EQ(s.PROXY_LIST.count(), c.proxies);
        EXPECT_EQ(s.SEND_HEADER_LIST.count(), c.send);
        EXPECT_EQ(s.RECV_HEADER_LIST.count(), c.recv);
    }
}

// The scalar settings hold their own text once a proxy or agent is selected, so they outlive the
// list entry it came from.
TEST_F(ListEdits, DeletingTheProxyInUseLeavesTheSettingAlone) {
    add_proxy(make_proxy_request("0", "0", "1", "up.test:3128"));
    apply_setting_command(make_setting_command("proxy", "up.test:3128"));
    add_agents({"Agent/1"});
    apply_setting_command(make_setting_command("agent", "Agent/1"));
    delete_entry(EditList::proxies, 0);
    delete_entry(EditList::user_agents, 0);
    EXPECT_STREQ(settings().PROXY_SERVER, "up.test:3128");
    EXPECT_STREQ(settings().USER_AGENT, "Agent/1");
}

TEST_F(ListEdits, AddsStoreTheRequestTexts) {
    add_proxy(make_proxy_request("0", "0", "1", "up.test:3128"));
    const UpstreamProxy* proxy = entry_at(settings().PROXY_LIST, 0);
    EXPECT_STREQ(proxy->code, "0");
    EXPECT_STREQ(proxy->flag_a, "0");
    EXPECT_STREQ(proxy->flag_b, "1");
    EXPECT_STREQ(proxy->address, "up.test:3128");

    // The name arrives in upper case and is stored in four spellings for later matching: the plain
    // name capitalises the first letter, name_words the first letter of each word. The value is
    // kept as written, separators included.
    add_header_rule(RuleList::recv_rules, make_header_rule_request("change", "CONTENT-TYPE",
                                                                   "text/plain; a=b:c", "FALSE"));
    const HeaderRule* rule = entry_at(settings().RECV_HEADER_LIST, 0);
    EXPECT_STREQ(rule->enabled, "FALSE");
    EXPECT_STREQ(rule->operation, "change");
    EXPECT_STREQ(rule->name, "Content-type");
    EXPECT_STREQ(rule->name_lower, "content-type");
    EXPECT_STREQ(rule->name_upper, "CONTENT-TYPE");
    EXPECT_STREQ(rule->name_words, "Content-Type");
    EXPECT_STREQ(rule->value, "text/plain; a=b:c");
    EXPECT_EQ(settings().SEND_HEADER_LIST.count(), 0);
}

TEST_F(ListEdits, SwitchingARuleChangesOnlyThatRulesWord) {
    for (const char* name : {"X-a", "X-b", "X-c"}) {
        add_header_rule(RuleList::send_rules, make_header_rule_request("add", name, "v", "FALSE"));
    }
    add_header_rule(RuleList::recv_rules, make_header_rule_request("add", "X-r", "v", "FALSE"));
    auto words = [](HeaderRuleList& list) {
        std::string out;
        for (const auto& rule : list.entries) {
            out += rule->enabled;
            out += ' ';
        }
        return out;
    };
    set_rule_enabled(RuleList::send_rules, 1, true);
    EXPECT_EQ(words(settings().SEND_HEADER_LIST), "FALSE TRUE FALSE ");
    EXPECT_EQ(words(settings().RECV_HEADER_LIST), "FALSE ");
    // Switching on a rule that is already on must not toggle it.
    set_rule_enabled(RuleList::send_rules, 1, true);
    EXPECT_EQ(words(settings().SEND_HEADER_LIST), "FALSE TRUE FALSE ");
    set_rule_enabled(RuleList::recv_rules, 0, true);
    set_rule_enabled(RuleList::send_rules, 1, false);
    EXPECT_EQ(words(settings().SEND_HEADER_LIST), "FALSE FALSE FALSE ");
    EXPECT_EQ(words(settings().RECV_HEADER_LIST), "TRUE ");
    // With three rules the valid positions are 0 to 2; 3 and -1 are ignored.
    set_rule_enabled(RuleList::send_rules, 3, true);
    set_rule_enabled(RuleList::send_rules, -1, true);
    EXPECT_EQ(words(settings().SEND_HEADER_LIST), "FALSE FALSE FALSE ");
}

TEST_F(ListEdits, ValidateUserAgent) {
    struct Case {
        std::string text;
        int result;
    };
    // Up to 216 characters pass. A percent sign, a backslash and the non-ASCII bytes of the
    // accented letter are refused, as is the exact text 0, while 00 passes. PROXY_LISTener/1.0 and
    // ENDURO/2.1 fail because just the beginning is compared; TUG_JOB is not among the refused
    // keys.
    const Case cases[] = {
        {"Mozilla/5.0 (X11; Linux x86_64)", 1},
        {std::string(216, 'a'), 1},
        {std::string(217, 'a'), -1},
        {"0", -1},
        {"00", 1},
        {"", 1},  // the window ignores an empty field before it validates
        {"50%", -1},
        {"back\\slash", -1},
        {"caf\xc3\xa9", -1},
        // A line that begins with a section key or "END" closes its section when the file
        // is read again; only the exact spelling at the very start does.
        {"PROXY_LIST", -1},
        {"PROXY_LISTener/1.0", -1},
        {"USER_AGENT_LIST", -1},
        {"SEND_HEADER_LIST 1", -1},
        {"RECV_HEADER_LIST", -1},
        {"END", -1},
        {"ENDURO/2.1", -1},
        {" PROXY_LIST", 1},
        {"Proxy_List/1.0", 1},
        {"EN", 1},
        {"Agent END", 1},
        {"TUG_JOB", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(validate_user_agent(c.text.c_str()), c.result);
    }
    for (int i = 0; i < user_agent_capacity; ++i) {
        add_agents({"agent"});
    }
    EXPECT_EQ(validate_user_agent("one more"), -2);
    EXPECT_EQ(validate_user_agent("0"), -1);  // invalid is reported before full
}

TEST_F(ListEdits, ValidateProxy) {
    struct Case {
        const char* code;
        const char* flag_a;
        const char* flag_b;
        std::string address;
        int result;
    };
    const Case cases[] = {
        {"0", "0", "1", "proxyhost:8080", 1},
        {"999", "1", "0", "a:1", 1},
        {"0", "0", "1", ":8080", 1},
        {"1000", "0", "1", "host:80", -1},
        {"0", "2", "1", "host:80", -1},
        {"0", "0", "", "host:80", -1},
        {"0", "0", "11", "host:80", -1},
        {"0", "0", "1", "host", -1},
        {"0", "0", "1", "host:", -1},
        {"0", "0", "1", "host:80:81", -1},
        {"0", "0", "1", "host:8o", -1},
        {"0", "0", "1", "ho%st:80", -1},
        {"0", "0", "1", std::string(213, 'h') + ":80", 1},
        {"0", "0", "1", std::string(214, 'h') + ":80", -1},
        // The line begins with the code; an address that begins with a key is harmless.
        {"END", "0", "1", "host:80", -1},
        {"EN", "0", "1", "host:80", 1},
        {"0", "0", "1", "END:80", 1},
        {"0", "0", "1", "PROXY_LIST:80", 1},
        // A port that no connection can be made to, and a blank, which no host name has.
        {"0", "0", "1", "host:1", 1},
        {"0", "0", "1", "host:65535", 1},
        {"0", "0", "1", "host:0080", 1},
        {"0", "0", "1", "host:" + std::string(30, '0') + "1", 1},
        {"0", "0", "1", "host:0", -1},
        {"0", "0", "1", "host:00000", -1},
        {"0", "0", "1", "host:65536", -1},
        {"0", "0", "1", "host:99999", -1},
        {"0", "0", "1", "host:100000", -1},
        {"0", "0", "1", "host:18446744073709551617", -1},
        {"0", "0", "1", "pro xy:8080", -1},
        {"0", "0", "1", " proxy:8080", -1},
        {"0", "0", "1", "proxy :8080", -1},
        {"0", "0", "1", "proxy: 8080", -1},
        {"0", "0", "1", "proxy:8080 ", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(validate_proxy(c.code, c.flag_a, c.flag_b, c.address.c_str()), c.result);
    }
    for (int i = 0; i < proxy_capacity; ++i) {
        add_proxy(make_proxy_request("0", "0", "1", "host:80"));
    }
    EXPECT_EQ(validate_proxy("0", "0", "1", "host:80"), -2);
    EXPECT_EQ(validate_proxy("0", "0", "1", "no port"), -2);  // full is reported first
}

// The window's registrations refuse an address the list holds already; the test and the add
// are one step under the lock, so no other edit comes between them.
TEST_F(ListEdits, AddNewProxyRefusesAnAddressTheListHolds) {
    add_proxy(make_proxy_request("7", "1", "0", "first:8080"));
    struct Case {
        const char* address;
        int result;
    };
    const Case cases[] = {
        {"second:8080", 1},
        {"first:8080", -1},   // whatever the code and flags of the stored entry
        {"second:8080", -1},  // the one just added counts as well
        {"First:8080", 1},
        {"first:80800", 1},
        {"first:808", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(add_new_proxy(make_proxy_request("0", "0", "1", c.address)), c.result);
    }
    std::vector<std::string> addresses;
    for (const auto& entry : settings().PROXY_LIST.entries) {
        addresses.emplace_back(entry->address);
    }
    EXPECT_EQ(addresses, (std::vector<std::string>{"first:8080", "second:8080", "First:8080",
                                                   "first:80800", "first:808"}));
    EXPECT_EQ(settings().PROXY_LIST.published_count.load(), 5);
    EXPECT_STREQ(entry_at(settings().PROXY_LIST, 0)->code, "7");
}

TEST_F(ListEdits, ValidateHeaderRule) {
    struct Case {
        const char* operation;
        std::string name;
        std::string value;
        const char* enabled;
        int result;
    };
    // Operation and enabled word are compared exactly, so Add and true fail. A colon is refused in
    // the name, where it would end the name in a header line, but allowed in the value. Names may
    // have up to 64 characters and values up to 155; a delete may leave the value empty.
    const Case cases[] = {
        {"add", "User-Agent", "dummy", "FALSE", 1},
        {"delete", "Cookie", "", "TRUE", 1},
        {"change", "Content-Type", "text/html; a=b:c", "FALSE", 1},
        {"remove", "X", "v", "FALSE", -1},
        {"Add", "X", "v", "FALSE", -1},
        {"add", "X:Y", "v", "FALSE", -1},
        {"add", std::string(64, 'n'), "v", "FALSE", 1},
        {"add", std::string(65, 'n'), "v", "FALSE", -1},
        {"add", "X%", "v", "FALSE", -1},
        {"add", "X", std::string(155, 'v'), "FALSE", 1},
        {"add", "X", std::string(156, 'v'), "FALSE", -1},
        {"add", "X", "a\\b", "FALSE", -1},
        {"add", "X", "v", "true", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.value);
        for (RuleList list : {RuleList::send_rules, RuleList::recv_rules}) {
            EXPECT_EQ(
                validate_header_rule(list, c.operation, c.name.c_str(), c.value.c_str(), c.enabled),
                c.result);
        }
    }
    for (int i = 0; i < header_rule_capacity; ++i) {
        add_header_rule(RuleList::recv_rules, make_header_rule_request("add", "X", "v", "FALSE"));
    }
    // Just the receive list was filled, so it reports full even for the bad name X:Y, while the
    // send list still takes a rule.
    EXPECT_EQ(validate_header_rule(RuleList::recv_rules, "add", "X:Y", "v", "FALSE"), -2);
    EXPECT_EQ(validate_header_rule(RuleList::send_rules, "add", "X", "v", "FALSE"), 1);
}

TEST_F(ListEdits, TagGroupCommands) {
    const std::string all_off(56, '0');
    struct Case {
        const char* keyword;
        std::string before;
        std::string after;
        int filter_active;
    };
    auto with = [&](int from, int count, char state) {
        std::string s = all_off;
        for (int i = from; i < from + count; ++i) {
            s[static_cast<std::size_t>(i)] = state;
        }
        return s;
    };
    const std::string all_on(56, '1');
    // The number gives the first of four neighbouring switches and its sign turns them on or off:
    // 20 sets 20 to 23, -24 clears 24 to 27. Since 0 is no command, 1 stands for the group at
    // index 0. 53 is refused because 53 + 4 = 57 exceeds 56. The flag tells whether a switch is
    // still on afterwards: -1 gives 1 on a full table, but 0 when its group was the last one on.
    const Case cases[] = {
        {"1", all_off, with(0, 4, '1'), 1},
        {"-1", all_on, std::string(4, '0') + std::string(52, '1'), 1},
        {"-1", with(0, 4, '1'), all_off, 0},
        {"20", all_off, with(20, 4, '1'), 1},
        {"-24", all_on, std::string(24, '1') + "0000" + std::string(28, '1'), 1},
        {"52", all_off, with(52, 4, '1'), 1},
        {"48", all_off, with(48, 4, '1'), 1},
        {"0", all_on, all_on, 0},  // 0 changes nothing, not even the flag
        {"-0", all_on, all_on, 0},
        {"abc", all_on, all_on, 0},
        {"53", all_off, all_off, 0},  // the group would run past the table
        {"99999999999999999999", all_off, all_off, 0},
        {"-99999999999999999999", all_on, all_on, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyword);
        for (std::size_t i = 0; i < c.before.size(); ++i) {
            copy_text(entry_at(settings().TUG_JOB, static_cast<int>(i))->state,
                      std::string(1, c.before[i]));
        }
        // Cleared so that a command which skips the flag can be told from one that works it out:
        // on a full table abc leaves 0, while the huge negative number changes no switch but still
        // gives 1.
        settings().tag_filter_active = 0;
        apply_setting_command(make_setting_command(c.keyword, "ignored"));
        EXPECT_EQ(tag_states(), c.after);
        EXPECT_EQ(settings().tag_filter_active, c.filter_active);
    }
}

TEST_F(ListEdits, ScalarCommands) {
    struct Case {
        const char* keyword;
        const char* value;
        const char* key;
    };
    const Case cases[] = {
        {"http_version", "1.0", "HTTP_VERSION"},
        {"access_log", "3", "ACCESS_LOG"},
        {"send_header_log", "2", "SEND_HEADER_LOG"},
        {"recv_header_log", "1", "RECV_HEADER_LOG"},
        {"send_recv_header_log", "3", "SEND_RECV_HEADER_LOG"},
        {"proxy", "up.test:3128", "PROXY_SERVER"},
        {"agent", "Agent/2.0", "USER_AGENT"},
        {"cookie", "1", "COOKIE"},
        {"setcookie", "1", "SET_COOKIE"},
        {"port", "65535", "TARN_PORT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyword);
        apply_setting_command(make_setting_command(c.keyword, c.value));
        // Reading back through the key checks keyword and key as a pair: port, for example, has to
        // land in TARN_PORT.
        EXPECT_STREQ(field(settings(), *find_scalar_setting(c.key)), c.value);
    }
    // Keywords match exactly.
    apply_setting_command(make_setting_command("Cookie", "0"));
    apply_setting_command(make_setting_command("cookie ", "0"));
    // The 1 comes from the cookie row above; a match that ignored case or a trailing blank would
    // have turned it into 0.
    EXPECT_STREQ(settings().COOKIE, "1");

    // A value longer than its target holds is not stored.
    apply_setting_command(make_setting_command("port", "123456"));
    // A refused value leaves the earlier one in place rather than a cut copy: five digits fit, six
    // do not.
    EXPECT_STREQ(settings().TARN_PORT, "65535");
    apply_setting_command(make_setting_command("http_version", "1.10"));
    EXPECT_STREQ(settings().HTTP_VERSION, "1.0");
    apply_setting_command(make_setting_command("proxy", std::string(220, 'p').c_str()));
    EXPECT_STREQ(settings().PROXY_SERVER, "up.test:3128");
    apply_setting_command(make_setting_command("agent", std::string(252, 'a').c_str()));
    // The setting has its own, wider limit: 252 characters fit here, while the validator for the
    // list stops at 216.
    EXPECT_EQ(std::string(settings().USER_AGENT), std::string(252, 'a'));

    // A command whose value has no terminating zero inside its field is too long.
    SettingCommand unterminated = make_setting_command("agent", "");
    // Fills the field to its last byte, so the search for the terminator has to stop at the
    // field's size instead of running into the memory behind it.
    std::memset(unterminated.value, 'z', sizeof unterminated.value);
    apply_setting_command(unterminated);
    EXPECT_EQ(std::string(settings().USER_AGENT), std::string(252, 'a'));
}

TEST_F(ListEdits, PassiveAndLocal) {
    apply_setting_command(make_setting_command("passive", "192.168.0.1to192.168.0.254"));
    EXPECT_STREQ(settings().LOCAL_OR_PASSIVE, "passive");
    EXPECT_STREQ(settings().ALLOW_USER, "192.168.0.1to192.168.0.254");

    // This keyword changes the mode alone: the range sent with it is dropped and the one stored by
    // passive stays.
    apply_setting_command(make_setting_command("local", "10.0.0.1to10.0.0.2"));
    EXPECT_STREQ(settings().LOCAL_OR_PASSIVE, "local");
    EXPECT_STREQ(settings().ALLOW_USER, "192.168.0.1to192.168.0.254");

    // A range too long for its field switches nothing on.
    std::string range_46 = "1.2.3.4to1.2.3." + std::string(30, '0') + "4";
    // The range has 15 + 30 + 1 = 46 characters. It has to be checked before the mode is written,
    // or the mode would become passive with the old range still in force.
    apply_setting_command(make_setting_command("passive", range_46.c_str()));
    EXPECT_STREQ(settings().LOCAL_OR_PASSIVE, "local");
    EXPECT_STREQ(settings().ALLOW_USER, "192.168.0.1to192.168.0.254");
}

TEST_F(ListEdits, AnEditWaitingOnAHeldLockTimesOutAndLandsLater) {
    timing().setting_wait_ms = 30;
    timing().list_edit_wait_ms = 30;
    append_output_line("before", "edit", "output");
    {
        // The mutex is recursive for the thread that owns it, so this thread can go on using the
        // settings while the workers have to wait.
        std::unique_lock<std::recursive_mutex> held(settings_lock());
        SettingCommand command = make_setting_command("cookie", "1");
        // The command is captured by value because the worker outlives this call: the wait ends
        // after 30 ms, while the worker stays blocked on the lock.
        WorkerResult first = run_worker_and_wait([command] { apply_setting_command(command); },
                                                 timing().setting_wait_ms, text(1451));
        EXPECT_EQ(first, WorkerResult::timed_out);
        {
            // The request goes out of scope before the worker can use it: the worker has
            // its own copy.
            ProxyAddRequest request = make_proxy_request("0", "0", "1", "late.test:8080");
            WorkerResult second = run_worker_and_wait([request] { add_proxy(request); },
                                                      timing().list_edit_wait_ms, text(1429));
            EXPECT_EQ(second, WorkerResult::timed_out);
            // Overwrites the original, so a worker that still read from it could not store
            // late.test:8080.
            std::memset(&request, 'x', sizeof request);
        }
        EXPECT_TRUE(port_.saw("TIMEOUT...:TARNOVEX failed in the setting of the User-Agent."));
        EXPECT_TRUE(
            port_.saw("TIMEOUT...:TARNOVEX failed in the registration of the proxy server."));
        EXPECT_EQ(changed_since_save(), 0);
        EXPECT_STREQ(settings().COOKIE, "0");
        EXPECT_EQ(settings().PROXY_LIST.count(), 0);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Takes the lock for one look and releases it on return, so the workers can get in between two
    // polls. Both edits are checked together because the order in which the workers get the lock
    // is not fixed.
    auto landed = [] {
        std::lock_guard<std::recursive_mutex> hold(settings_lock());
        return std::strcmp(settings().COOKIE, "1") == 0 && settings().PROXY_LIST.count() == 1;
    };
    while (!landed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Ends the test if an edit is missing, since the last check reads through entry 0. Waiting for
    // both also keeps a late worker from writing into settings that TearDown has already reset.
    ASSERT_TRUE(landed());
    std::lock_guard<std::recursive_mutex> hold(settings_lock());
    EXPECT_STREQ(entry_at(settings().PROXY_LIST, 0)->address, "late.test:8080");
}

std::vector<std::string> https_ports() {
    std::vector<std::string> out;
    for (const auto& entry : settings().HTTPS_PORT_LIST.entries) {
        out.push_back(entry->port);
    }
    return out;
}

std::vector<std::string> pass_hosts() {
    std::vector<std::string> out;
    for (const auto& entry : settings().HTTPS_PASS_LIST.entries) {
        out.push_back(entry->pattern);
    }
    return out;
}

TEST_F(ListEdits, ValidateHttpsPortAndPassHost) {
    struct Case {
        std::string text;
        int result;
    };
    const Case ports[] = {
        {"443", 1},    {"1", 1},      {"65535", 1},   {"8443", 1},  {"0", -1},
        {"65536", -1}, {"99999", -1}, {"100000", -1}, {"0443", -1}, {"", -1},
        {"44 3", -1},  {" 443", -1},  {"+443", -1},   {"-1", -1},   {"443a", -1},
    };
    for (const auto& c : ports) {
        SCOPED_TRACE("port " + c.text);
        EXPECT_EQ(validate_https_port(c.text.c_str()), c.result);
    }
    const Case hosts[] = {
        {"example.test", 1},
        {"*.example.test", 1},
        {"localhost", 1},
        {"192.0.2.7", 1},
        {std::string(252, 'h'), 1},
        {std::string(253, 'h'), -1},  // its line would pass the file reader's limit
        {"", -1},
        {"a b.test", -1},
        {"a.test ", -1},
        {"a.test:443", -1},
        {"[::1]", -1},
        {"*.", -1},
        {"*", -1},
        {"a*.test", -1},
        {"*.*.test", -1},
        {"tab\there", -1},
        {"50%.test", -1},
        // The line would read as a key of the file's block of later settings.
        {"EXTRA_END", -1},
        {"EXTRA_END.test", -1},
        {"HTTPS_PORT_LIST", -1},
        {"HTTPS_MODE.test", -1},
        {"extra_end.test", 1},
        {"HTTPS.test", 1},
    };
    for (const auto& c : hosts) {
        SCOPED_TRACE("host " + c.text);
        EXPECT_EQ(validate_pass_host(c.text.c_str()), c.result);
    }
    for (int i = 0; i < https_port_capacity; ++i) {
        add_https_port(make_https_port_request("443"));
        add_pass_host(make_pass_host_request("a.test"));
    }
    EXPECT_EQ(validate_https_port("8443"), -2);
    EXPECT_EQ(validate_pass_host("b.test"), -2);
    // Invalid is reported before full, as for the other lists.
    EXPECT_EQ(validate_https_port("0"), -1);
    EXPECT_EQ(validate_pass_host(""), -1);
    // An add to a full list is dropped.
    add_https_port(make_https_port_request("8443"));
    EXPECT_EQ(settings().HTTPS_PORT_LIST.count(), https_port_capacity);
}

TEST_F(ListEdits, HttpsPortsAndPassHostsAreAddedAtTheEndAndDeletedByPosition) {
    for (const char* port : {"443", "8443", "563"}) {
        add_https_port(make_https_port_request(port));
    }
    for (const char* host : {"bank.test", "*.health.test"}) {
        add_pass_host(make_pass_host_request(host));
    }
    EXPECT_EQ(https_ports(), (std::vector<std::string>{"443", "8443", "563"}));
    EXPECT_EQ(pass_hosts(), (std::vector<std::string>{"bank.test", "*.health.test"}));

    delete_entry(EditList::https_ports, 1);
    delete_entry(EditList::https_ports, 5);
    delete_entry(EditList::https_ports, -1);
    EXPECT_EQ(https_ports(), (std::vector<std::string>{"443", "563"}));
    EXPECT_EQ(pass_hosts().size(), 2U);

    delete_entry(EditList::pass_hosts, 0);
    EXPECT_EQ(pass_hosts(), (std::vector<std::string>{"*.health.test"}));
    EXPECT_EQ(https_ports().size(), 2U);
    EXPECT_EQ(settings().HTTPS_PASS_LIST.published_count.load(), 1);

    // A request whose text fills its buffer without a terminating zero is cut, never read
    // beyond the buffer.
    PassHostAddRequest unterminated = make_pass_host_request("");
    std::memset(unterminated.pattern, 'p', sizeof unterminated.pattern);
    add_pass_host(unterminated);
    EXPECT_EQ(pass_hosts().back(), std::string(sizeof unterminated.pattern - 1, 'p'));
}

TEST_F(ListEdits, HttpsModeCommandStoresOnlyTheThreeModes) {
    for (const char* mode : {"tunnel", "inspect", "refuse", "tunnel"}) {
        apply_setting_command(make_setting_command("https_mode", mode));
        EXPECT_STREQ(settings().HTTPS_MODE, mode);
    }
    for (const char* bad : {"", "Tunnel", "tunnel ", "splice", "refused", "0"}) {
        SCOPED_TRACE(bad);
        apply_setting_command(make_setting_command("https_mode", bad));
        EXPECT_STREQ(settings().HTTPS_MODE, "tunnel");
    }
    // The keyword reads as no number, so it never switches a tag group besides.
    EXPECT_EQ(tag_states(), std::string(56, '0'));
}

TEST_F(ListEdits, ContentSwitchCommandStoresOnlyZeroOrOne) {
    for (const char* value : {"1", "0", "1"}) {
        apply_setting_command(make_setting_command("tug_hide_content", value));
        EXPECT_STREQ(settings().TUG_HIDE_CONTENT, value);
    }
    for (const char* bad : {"", "2", "01", "on", "1 "}) {
        SCOPED_TRACE(bad);
        apply_setting_command(make_setting_command("tug_hide_content", bad));
        EXPECT_STREQ(settings().TUG_HIDE_CONTENT, "1");
    }
    EXPECT_EQ(tag_states(), std::string(56, '0'));
}

TEST_F(ListEdits, ExtraCaCommandStoresNoneOrAPathTheFileReadsBack) {
    struct Case {
        const char* name;
        std::string path;
        bool stored;
    };
    const Case cases[] = {
        {"none", "0", true},
        {"absolute", "/etc/ssl/company ca.pem", true},
        {"relative, any language", "ca/caf\xc3\xa9.pem", true},
        {"252 characters", std::string(252, 'p'), true},
        {"253 characters", std::string(253, 'p'), false},
        {"empty", "", false},
        {"a tab", "a\tb.pem", false},
        {"a line end", "a.pem\r\nEXTRA_END", false},
        {"a delete", "a\x7f.pem", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        copy_text(settings().HTTPS_EXTRA_CA, "before");
        EXPECT_EQ(extra_ca_text_valid(c.path.c_str()), c.stored ? 1 : -1);
        SettingCommand command = make_setting_command("https_extra_ca", "");
        if (c.path.size() >= sizeof command.value) {
            continue;  // the window never sends what a command cannot hold
        }
        copy_text(command.value, c.path);
        apply_setting_command(command);
        EXPECT_EQ(std::string(settings().HTTPS_EXTRA_CA), c.stored ? c.path : "before");
    }
    EXPECT_EQ(tag_states(), std::string(56, '0'));
}

}  // namespace
}  // namespace tarnovex
