#include "settings/switch_tables.h"

#include "common/bounded_text.h"
#include "common/controls.h"
#include "common/ipv4_text.h"
#include "common/number_text.h"
#include "common/texts.h"
#include "settings/settings.h"

namespace tarnovex {

// The group at position 0 goes out as 1 and -1: a zero would carry no sign, and the
// setting command reads 0 as "change nothing".
const TagSwitchRow tag_switch_rows[tag_switch_row_count] = {
    {control::tag_link_label, "<LINK>", control::tag_link_dele, control::tag_link_pass, 0, "1",
     "-1", 1488, 1489},
    {control::tag_input_label, "<INPUT>", control::tag_input_dele, control::tag_input_pass, 4, "4",
     "-4", 1490, 1491},
    {control::tag_body_label, "<BODY>", control::tag_body_dele, control::tag_body_pass, 8, "8",
     "-8", 1492, 1493},
    {control::tag_font_label, "<FONT>", control::tag_font_dele, control::tag_font_pass, 12, "12",
     "-12", 1494, 1495},
    {control::tag_a_label, "<A>", control::tag_a_dele, control::tag_a_pass, 16, "16", "-16", 1496,
     1497},
    {control::tag_img_label, "<IMG>", control::tag_img_dele, control::tag_img_pass, 20, "20", "-20",
     1472, 1473},
    {control::tag_script_label, "<SCRIPT>", control::tag_script_dele, control::tag_script_pass, 24,
     "24", "-24", 1474, 1475},
    {control::tag_style_label, "<STYLE>", control::tag_style_dele, control::tag_style_pass, 28,
     "28", "-28", 1476, 1477},
    {control::tag_applet_label, "<APPLET>", control::tag_applet_dele, control::tag_applet_pass, 32,
     "32", "-32", 1478, 1479},
    {control::tag_object_label, "<OBJECT>", control::tag_object_dele, control::tag_object_pass, 36,
     "36", "-36", 1480, 1481},
    {control::tag_embed_label, "<EMBED>", control::tag_embed_dele, control::tag_embed_pass, 40,
     "40", "-40", 1482, 1483},
    {control::tag_meta_label, "<META>", control::tag_meta_dele, control::tag_meta_pass, 44, "44",
     "-44", 1484, 1485},
    {control::tag_iframe_label, "<IFRAME>", control::tag_iframe_dele, control::tag_iframe_pass, 48,
     "48", "-48", 1486, 1487},
    {control::tag_all_label, "All", control::tag_all_dele, control::tag_all_pass, 52, "52", "-52",
     1498, 1499},
};

// Status bar part 2 shows SET_COOKIE and part 3 COOKIE; the start-up view uses the same
// assignment.
const OptionSwitchRow option_switch_rows[option_switch_row_count] = {
    {control::received_cookie_yes, "setcookie", "1", 1505, 1506, 2, status_received_cookie_deleted},
    {control::received_cookie_no, "setcookie", "0", 1505, 1507, 2, status_received_cookie_kept},
    {control::sent_cookie_yes, "cookie", "1", 1505, 1508, 3, status_sent_cookie_deleted},
    {control::sent_cookie_no, "cookie", "0", 1505, 1509, 3, status_sent_cookie_kept},
    {control::http_version_11, "http_version", "1.1", 1556, 1557, -1, 0},
    {control::http_version_10, "http_version", "1.0", 1556, 1558, -1, 0},
    {control::access_log_gui, "access_log", "0", 1563, 1564, -1, 0},
    {control::access_log_file, "access_log", "1", 1563, 1565, -1, 0},
    {control::access_log_both, "access_log", "2", 1563, 1566, -1, 0},
    {control::access_log_none, "access_log", "3", 1563, 1567, -1, 0},
    {control::send_log_gui, "send_header_log", "0", 1572, 1573, -1, 0},
    {control::send_log_file, "send_header_log", "1", 1572, 1574, -1, 0},
    {control::send_log_both, "send_header_log", "2", 1572, 1575, -1, 0},
    {control::send_log_none, "send_header_log", "3", 1572, 1576, -1, 0},
    {control::recv_log_gui, "recv_header_log", "0", 1581, 1582, -1, 0},
    {control::recv_log_file, "recv_header_log", "1", 1581, 1583, -1, 0},
    {control::recv_log_both, "recv_header_log", "2", 1581, 1584, -1, 0},
    {control::recv_log_none, "recv_header_log", "3", 1581, 1585, -1, 0},
    {control::send_recv_log_gui, "send_recv_header_log", "0", 1590, 1591, -1, 0},
    {control::send_recv_log_file, "send_recv_header_log", "1", 1590, 1592, -1, 0},
    {control::send_recv_log_both, "send_recv_header_log", "2", 1590, 1593, -1, 0},
    {control::send_recv_log_none, "send_recv_header_log", "3", 1590, 1594, -1, 0},
    {control::tug_content_dele, "tug_hide_content", "1", 1723, 1724, -1, 0},
    {control::tug_content_pass, "tug_hide_content", "0", 1723, 1725, -1, 0},
};

// Finds the tag group that owns a button and tells through `dele` which of its two buttons it was:
// control::tag_font_pass yields the "<FONT>" row with `dele` false. The pointer leads into the
// constant table, so it stays valid and must not be freed.
const TagSwitchRow* find_tag_switch(int button_id, bool* dele) {
    for (const TagSwitchRow& row : tag_switch_rows) {
        if (row.dele_id == button_id || row.pass_id == button_id) {
            // A caller that needs only the row may pass null here.
            if (dele != nullptr) {
                *dele = row.dele_id == button_id;
            }
            return &row;
        }
    }
    // On a miss `dele` is left unwritten, so callers must test the pointer before reading it.
    return nullptr;
}

// Here the row alone settles the choice, as each button has its own: control::access_log_both
// leads to "access_log" with "2". Null means the id is not an option button.
const OptionSwitchRow* find_option_switch(int button_id) {
    for (const OptionSwitchRow& row : option_switch_rows) {
        if (row.button_id == button_id) {
            return &row;
        }
    }
    return nullptr;
}

namespace {

// The prompt and the refusal name 1025, but 1024 is accepted as well.
constexpr long long lowest_port = 1024;
// The settings file reader's is_port keeps the same bounds, 1024 to 65535. Widening them only here
// would accept ports that make a later load of "data" fail.
constexpr long long highest_port = 65535;

}  // namespace

FieldCheck check_port_text(const char* text) {
    if (is_digits(text) != 1) {
        return {false, msg_port_not_digits, msg_port_change_failed};
    }
    // Digits only, so the reader sees no blanks or sign; the ceiling keeps a long run of
    // digits from overflowing and still lands above the highest port.
    DecimalText number = read_decimal_text(text, highest_port + 1);
    // Both ends are inclusive: 1024 and 65535 pass, 1023 and 65536 are refused.
    if (!number.has_digits || number.magnitude < lowest_port || number.magnitude > highest_port) {
        return {false, msg_port_out_of_range, msg_port_change_failed};
    }
    return {true, 0, 0};
}

// Both lengths must lie between 1 and range_field_max inclusive, so one empty field refuses the
// pair.
bool range_field_lengths_ok(std::size_t first_length, std::size_t last_length) {
    auto ok = [](std::size_t length) { return length > 0 && length <= range_field_max; };
    return ok(first_length) && ok(last_length);
}

int check_range_fields(const char* first, const char* last, char (&joined)[range_text_capacity]) {
    // Cleared before any check, so a refusal leaves an empty string rather than an old range. For
    // the same reason `first` and `last` must not point into `joined`.
    joined[0] = '\0';
    // Looking one character past the longest field is enough to refuse a longer one.
    std::size_t first_length = length_bounded(first, range_field_max + 1);
    std::size_t last_length = length_bounded(last, range_field_max + 1);
    if (!range_field_lengths_ok(first_length, last_length)) {
        return -1;
    }
    // Lengths are settled first, so the address check sees only non-empty texts within the limit.
    if (is_valid_ipv4_text(first) != 1 || is_valid_ipv4_text(last) != 1) {
        return -1;
    }
    format_bounded(joined, sizeof joined, "%sto%s", first, last);
    return 1;
}

}  // namespace tarnovex
