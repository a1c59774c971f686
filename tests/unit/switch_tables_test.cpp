#include "settings/switch_tables.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "common/bounded_text.h"
#include "common/texts.h"
#include "settings/list_edits.h"
#include "settings/settings.h"

namespace tarnovex {
namespace {

class SwitchTables : public ::testing::Test {
  protected:
    // Entries are appended, so the reset has to come first: entries left from another test would
    // shift the positions that the expected strings rely on.
    void SetUp() override {
        reset_settings();
        for (int i = 0; i < tag_switch_capacity; ++i) {
            auto tag = new_entry<TagSwitch>();
            copy_text(tag->state, "0");
            copy_text(tag->tag, tag_position_table[i]);
            append_entry(settings().TUG_JOB, std::move(tag));
        }
    }
    void TearDown() override { reset_settings(); }
};

// Joins the states in list order. While each state is "0" or "1", the index in the result is the
// tag position.
std::string tag_states() {
    std::string out;
    for (const auto& tag : settings().TUG_JOB.entries) {
        out += tag->state;
    }
    return out;
}

// "<IMG>" names the group whose first tag text is "<img"; "All" the one that starts "<".
std::string first_tag_of_label(const char* label) {
    // "All" has no angle bracket, so the loop below would turn it into "all", which is no tag
    // text.
    if (std::strcmp(label, "All") == 0) {
        return "<";
    }
    std::string out;
    // Stops before '>', so "<IMG>" gives "<img". The cast to unsigned char is needed because
    // tolower is undefined for negative values.
    for (const char* c = label; *c != '\0' && *c != '>'; ++c) {
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    }
    return out;
}

// Each row's codes must reach exactly its own group through the real setting command,
// so a code or position that points at a neighbour shows here.
TEST_F(SwitchTables, EachTagRowSwitchesExactlyItsOwnGroup) {
    // The index is checked too: row 2 has to start at position 2 * tag_group_size.
    for (int index = 0; index < tag_switch_row_count; ++index) {
        const TagSwitchRow& row = tag_switch_rows[index];
        SCOPED_TRACE(row.label_text);
        EXPECT_EQ(row.first_position, index * tag_group_size);
        EXPECT_EQ(first_tag_of_label(row.label_text), tag_position_table[row.first_position]);

        std::string expected(tag_switch_capacity, '0');
        // The replacement has four characters, so the string keeps its length only while
        // tag_group_size is 4. For first_position 4 the result begins "00001111".
        expected.replace(static_cast<std::size_t>(row.first_position), tag_group_size, "1111");
        apply_setting_command(make_setting_command(row.dele_code, ""));
        EXPECT_EQ(tag_states(), expected);
        EXPECT_EQ(settings().tag_filter_active, 1);

        // Passing the group again brings the list back to all "0", so the next row starts clean,
        // and with no group left on the filter flag has to drop to 0.
        apply_setting_command(make_setting_command(row.pass_code, ""));
        EXPECT_EQ(tag_states(), std::string(tag_switch_capacity, '0'));
        EXPECT_EQ(settings().tag_filter_active, 0);
    }
}

TEST_F(SwitchTables, TagReportsNameTheirGroupAndChoice) {
    for (const TagSwitchRow& row : tag_switch_rows) {
        SCOPED_TRACE(row.label_text);
        std::string dele = text(row.dele_report);
        std::string pass = text(row.pass_report);
        EXPECT_NE(dele.find("\"DEL\""), std::string::npos) << dele;
        EXPECT_NE(pass.find("\"PASS\""), std::string::npos) << pass;
        // The reports for "All" need not carry the label; its PASS report is compared in full
        // after the loop.
        if (std::strcmp(row.label_text, "All") != 0) {
            EXPECT_NE(dele.find(row.label_text), std::string::npos) << dele;
            EXPECT_NE(pass.find(row.label_text), std::string::npos) << pass;
        }
    }
    EXPECT_STREQ(text(tag_switch_rows[13].pass_report), "TARNOVEX set to \"PASS\".");
}

TEST_F(SwitchTables, FindTagSwitchTellsDeleFromPass) {
    bool dele = false;
    const TagSwitchRow* img = find_tag_switch(1053, &dele);
    ASSERT_NE(img, nullptr);
    EXPECT_TRUE(dele);
    EXPECT_STREQ(img->dele_code, "20");

    // The flag still holds true from the first lookup, so this one has to write false itself.
    const TagSwitchRow* link = find_tag_switch(1044, &dele);
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(dele);
    EXPECT_STREQ(link->pass_code, "-1");

    // 1055 and 1056 lie between the IMG and SCRIPT buttons but belong to no group.
    EXPECT_EQ(find_tag_switch(1055, &dele), nullptr);
    // 1069 is a button of the option table, so the tag lookup must not claim it.
    EXPECT_EQ(find_tag_switch(1069, &dele), nullptr);
}

// Each option row must set the scalar its group stands for to its own value.
TEST_F(SwitchTables, EachOptionRowSetsItsSetting) {
    struct Group {
        const char* keyword;
        const char* key;
    };
    const Group groups[] = {
        {"setcookie", "SET_COOKIE"},
        {"cookie", "COOKIE"},
        {"http_version", "HTTP_VERSION"},
        {"access_log", "ACCESS_LOG"},
        {"send_header_log", "SEND_HEADER_LOG"},
        {"recv_header_log", "RECV_HEADER_LOG"},
        {"send_recv_header_log", "SEND_RECV_HEADER_LOG"},
        {"tug_hide_content", "TUG_HIDE_CONTENT"},
    };
    std::set<int> buttons;
    for (const OptionSwitchRow& row : option_switch_rows) {
        SCOPED_TRACE(row.button_id);
        EXPECT_TRUE(buttons.insert(row.button_id).second);
        EXPECT_EQ(find_tag_switch(row.button_id, nullptr), nullptr);
        const char* key = nullptr;
        for (const Group& group : groups) {
            if (std::strcmp(group.keyword, row.keyword) == 0) {
                key = group.key;
            }
        }
        ASSERT_NE(key, nullptr) << row.keyword;
        if (std::strcmp(key, "TUG_HIDE_CONTENT") == 0) {
            // Kept behind END, not among the scalars.
            copy_text(settings().TUG_HIDE_CONTENT, "9");
            apply_setting_command(make_setting_command(row.keyword, row.value));
            EXPECT_STREQ(settings().TUG_HIDE_CONTENT, row.value);
        } else {
            const ScalarSetting* scalar = find_scalar_setting(key);
            ASSERT_NE(scalar, nullptr);
            copy_bounded(field(settings(), *scalar), scalar->capacity, "9");
            apply_setting_command(make_setting_command(row.keyword, row.value));
            EXPECT_STREQ(field(settings(), *scalar), row.value);
        }
        EXPECT_NE(text(row.timeout_text)[0], '\0');
        EXPECT_NE(text(row.report_text)[0], '\0');
        EXPECT_EQ(find_option_switch(row.button_id), &row);
    }
    EXPECT_EQ(find_option_switch(1183), nullptr);
}

TEST_F(SwitchTables, CookieRowsNameTheirStatusPart) {
    struct Case {
        int button;
        int part;
        const char* status;
    };
    const Case cases[] = {
        {1069, 2, "Sending Cookie: DEL"},
        {1070, 2, "Sending Cookie: PASS"},
        {1071, 3, "Received Cookie: DEL"},
        {1072, 3, "Received Cookie: PASS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        const OptionSwitchRow* row = find_option_switch(c.button);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->status_part, c.part);
        EXPECT_STREQ(text(row->status_text), c.status);
    }
    for (const OptionSwitchRow& row : option_switch_rows) {
        // Rows behind the four cookie buttons belong to no status part, which is written as -1.
        if (row.button_id > 1072) {
            EXPECT_EQ(row.status_part, -1) << row.button_id;
        }
    }
}

TEST(PortText, AcceptsOnlyDigitsFrom1024To65535) {
    struct Case {
        const char* text;
        bool accepted;
        int box_text;
    };
    // The digit test comes before the range test: "-80" gives 1599 for its sign, not 1601. The
    // 26-digit number has to end as out of range too, so its value must not wrap into the accepted
    // range. Both refusals share caption 1600.
    const Case cases[] = {
        {"1024", true, 0},
        {"8080", true, 0},
        {"65535", true, 0},
        {"01024", true, 0},  // leading zeros are digits like any other
        {"1023", false, 1601},
        {"65536", false, 1601},
        {"0", false, 1601},
        {"", false, 1601},  // passes the digit test, fails the range
        {"99999999999999999999999999", false, 1601},
        {"80a", false, 1599},
        {"-80", false, 1599},
        {" 8080", false, 1599},
        {"+8080", false, 1599},
        {"8080 ", false, 1599},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        FieldCheck check = check_port_text(c.text);
        EXPECT_EQ(check.accepted, c.accepted);
        EXPECT_EQ(check.box_text, c.box_text);
        EXPECT_EQ(check.box_caption, c.accepted ? 0 : 1600);
    }
}

TEST(RangeFields, JoinsTwoValidAddressesAndRefusesTheRest) {
    struct Case {
        const char* name;
        const char* first;
        const char* last;
        const char* joined;  // null: refused
    };
    const Case cases[] = {
        {"plain range", "10.0.0.1", "10.0.0.255", "10.0.0.1to10.0.0.255"},
        {"longest fields", "255.255.255.255", "255.255.255.254",
         "255.255.255.255to255.255.255.254"},
        {"first above last", "10.0.0.9", "10.0.0.1", "10.0.0.9to10.0.0.1"},
        {"empty first", "", "10.0.0.1", nullptr},
        {"empty last", "10.0.0.1", "", nullptr},
        {"16-character first", "010.000.000.0001", "10.0.0.1", nullptr},
        {"16-character last", "10.0.0.1", "0255.255.255.255", nullptr},
        {"first not an address", "10.0.0.256", "10.0.0.1", nullptr},
        {"last not an address", "10.0.0.1", "host", nullptr},
        {"three parts", "10.0.1", "10.0.0.1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char joined[range_text_capacity];
        // Old text in the buffer shows that a refusal empties it and does not just leave it alone.
        copy_text(joined, "stale");
        int result = check_range_fields(c.first, c.last, joined);
        if (c.joined == nullptr) {
            EXPECT_EQ(result, -1);
            EXPECT_STREQ(joined, "");
        } else {
            EXPECT_EQ(result, 1);
            EXPECT_STREQ(joined, c.joined);
        }
    }
}

TEST(RangeFields, LengthTestBoundsBothFields) {
    // Both limits, 1 and 15, are themselves allowed; 0 and 16 are refused on either side.
    EXPECT_TRUE(range_field_lengths_ok(1, 15));
    EXPECT_FALSE(range_field_lengths_ok(0, 1));
    EXPECT_FALSE(range_field_lengths_ok(1, 0));
    EXPECT_FALSE(range_field_lengths_ok(16, 1));
    EXPECT_FALSE(range_field_lengths_ok(1, 16));
}

}  // namespace
}  // namespace tarnovex
