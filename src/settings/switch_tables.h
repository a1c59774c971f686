#pragma once
// What the switch pages of the window send and report, as tables the window code and its
// views loop over, and the checks of the port and address-range fields. Nothing here needs a
// toolkit, so the tables and checks are tested on their own.
//
// A switch command fills one SettingCommand (list_edits.h) from its row, runs it, and on
// success checks its button, unchecks the rest of its group, reports the row's text and, for
// a cookie switch, rewrites one status bar part.
#include <cstddef>

namespace tarnovex {

// ---- tag groups ----------------------------------------------------------------------

// One row per tag group of TUG_JOB, in the order the Tug page and its view list them.
struct TagSwitchRow {
    int label_id;
    const char* label_text;
    int dele_id;
    int pass_id;
    int first_position;     // the group's first entry in TUG_JOB
    const char* dele_code;  // keyword of the SettingCommand for Dele
    const char* pass_code;  // and for Pass
    int dele_report;        // text numbers of the report lines
    int pass_report;
};

constexpr int tag_switch_row_count = 14;
extern const TagSwitchRow tag_switch_rows[tag_switch_row_count];

// Every tag command shares this time-out text.
constexpr int tag_timeout_text = 1471;

// The row whose Dele or Pass button is `button_id`, or null; *dele tells which of the two.
const TagSwitchRow* find_tag_switch(int button_id, bool* dele);

// ---- cookie, HTTP version and log modes ----------------------------------------------

// One row per radio button. The buttons whose rows share a keyword form one group: only
// one of them carries the check mark.
struct OptionSwitchRow {
    int button_id;
    const char* keyword;
    const char* value;
    int timeout_text;
    int report_text;
    int status_part;  // status bar part to rewrite on success, -1 for none
    int status_text;  // its text number (0 when status_part is -1)
};

constexpr int option_switch_row_count = 24;
extern const OptionSwitchRow option_switch_rows[option_switch_row_count];

// The row of `button_id`, or null.
const OptionSwitchRow* find_option_switch(int button_id);

// ---- field checks --------------------------------------------------------------------

// Outcome of a field check: accepted, or the box (text and caption numbers) to show.
struct FieldCheck {
    bool accepted;
    int box_text;     // 0 when accepted
    int box_caption;  // 0 when accepted
};

// The port field as read (the window reads at most port_read_limit - 1 characters). Any
// character that is not a decimal digit: msg_port_not_digits / msg_port_change_failed. A
// number outside 1024..65535, the empty text included: msg_port_out_of_range /
// msg_port_change_failed. Texts of any length are read without overflow.
constexpr std::size_t port_read_limit = 6;
FieldCheck check_port_text(const char* text);

// Longest address text either range field may hold.
constexpr std::size_t range_field_max = 15;
// The joined range "<first>to<last>", at most 32 characters.
constexpr std::size_t range_text_capacity = 2 * range_field_max + 3;

// True when both fields hold 1 to range_field_max characters; the window tests the
// lengths of its fields before it reads them.
bool range_field_lengths_ok(std::size_t first_length, std::size_t last_length);

// 1 and the joined range in `joined` when both lengths are right and both texts pass
// is_valid_ipv4_text (the first is examined before the second); else -1 and `joined`
// empty. The order of the two addresses is not examined.
int check_range_fields(const char* first, const char* last, char (&joined)[range_text_capacity]);

}  // namespace tarnovex
