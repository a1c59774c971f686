#include "settings/switch_tables.h"

#include "common/bounded_text.h"
#include "common/number_text.h"
#include "engine/address_filter.h"
#include "settings/settings.h"

namespace tarnovex {

// The group at position 0 goes out as 1 and -1: a zero would carry no sign, and the
// setting command reads 0 as "change nothing".
const TagSwitchRow tag_switch_rows[tag_switch_row_count] = {
    {1097, "<LINK>", 1043, 1044, 0, "1", "-1", 1488, 1489},
    {1098, "<INPUT>", 1045, 1046, 4, "4", "-4", 1490, 1491},
    {1099, "<BODY>", 1047, 1048, 8, "8", "-8", 1492, 1493},
    {1100, "<FONT>", 1049, 1050, 12, "12", "-12", 1494, 1495},
    {1101, "<A>", 1051, 1052, 16, "16", "-16", 1496, 1497},
    {1102, "<IMG>", 1053, 1054, 20, "20", "-20", 1472, 1473},
    {1103, "<SCRIPT>", 1057, 1058, 24, "24", "-24", 1474, 1475},
    {1104, "<STYLE>", 1059, 1060, 28, "28", "-28", 1476, 1477},
    {1105, "<APPLET>", 1061, 1062, 32, "32", "-32", 1478, 1479},
    {1106, "<OBJECT>", 1063, 1064, 36, "36", "-36", 1480, 1481},
    {1107, "<EMBED>", 1065, 1066, 40, "40", "-40", 1482, 1483},
    {1108, "<META>", 1067, 1068, 44, "44", "-44", 1484, 1485},
    {1177, "<IFRAME>", 1178, 1179, 48, "48", "-48", 1486, 1487},
    {1176, "All", 1180, 1181, 52, "52", "-52", 1498, 1499},
};

// Status bar part 2 shows SET_COOKIE and part 3 COOKIE; the start-up view uses the same
// assignment.
const OptionSwitchRow option_switch_rows[option_switch_row_count] = {
    {1069, "setcookie", "1", 1505, 1506, 2, 1648},
    {1070, "setcookie", "0", 1505, 1507, 2, 1647},
    {1071, "cookie", "1", 1505, 1508, 3, 1650},
    {1072, "cookie", "0", 1505, 1509, 3, 1649},
    {1151, "http_version", "1.1", 1556, 1557, -1, 0},
    {1152, "http_version", "1.0", 1556, 1558, -1, 0},
    {1153, "access_log", "0", 1563, 1564, -1, 0},
    {1154, "access_log", "1", 1563, 1565, -1, 0},
    {1155, "access_log", "2", 1563, 1566, -1, 0},
    {1156, "access_log", "3", 1563, 1567, -1, 0},
    {1157, "send_header_log", "0", 1572, 1573, -1, 0},
    {1158, "send_header_log", "1", 1572, 1574, -1, 0},
    {1159, "send_header_log", "2", 1572, 1575, -1, 0},
    {1160, "send_header_log", "3", 1572, 1576, -1, 0},
    {1161, "recv_header_log", "0", 1581, 1582, -1, 0},
    {1162, "recv_header_log", "1", 1581, 1583, -1, 0},
    {1163, "recv_header_log", "2", 1581, 1584, -1, 0},
    {1164, "recv_header_log", "3", 1581, 1585, -1, 0},
    {1165, "send_recv_header_log", "0", 1590, 1591, -1, 0},
    {1166, "send_recv_header_log", "1", 1590, 1592, -1, 0},
    {1167, "send_recv_header_log", "2", 1590, 1593, -1, 0},
    {1168, "send_recv_header_log", "3", 1590, 1594, -1, 0},
};

const TagSwitchRow* find_tag_switch(int button_id, bool* dele) {
    for (const TagSwitchRow& row : tag_switch_rows) {
        if (row.dele_id == button_id || row.pass_id == button_id) {
            if (dele != nullptr) {
                *dele = row.dele_id == button_id;
            }
            return &row;
        }
    }
    return nullptr;
}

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
constexpr long long highest_port = 65535;

}  // namespace

FieldCheck check_port_text(const char* text) {
    if (is_digits(text) != 1) {
        return {false, 1599, 1600};
    }
    // Digits only, so the reader sees no blanks or sign; the ceiling keeps a long run of
    // digits from overflowing and still lands above the highest port.
    DecimalText number = read_decimal_text(text, highest_port + 1);
    if (!number.has_digits || number.magnitude < lowest_port || number.magnitude > highest_port) {
        return {false, 1601, 1600};
    }
    return {true, 0, 0};
}

bool range_field_lengths_ok(std::size_t first_length, std::size_t last_length) {
    auto ok = [](std::size_t length) { return length > 0 && length <= range_field_max; };
    return ok(first_length) && ok(last_length);
}

int check_range_fields(const char* first, const char* last, char (&joined)[range_text_capacity]) {
    joined[0] = '\0';
    // Looking one character past the longest field is enough to refuse a longer one.
    std::size_t first_length = length_bounded(first, range_field_max + 1);
    std::size_t last_length = length_bounded(last, range_field_max + 1);
    if (!range_field_lengths_ok(first_length, last_length)) {
        return -1;
    }
    if (is_valid_ipv4_text(first) != 1 || is_valid_ipv4_text(last) != 1) {
        return -1;
    }
    format_bounded(joined, sizeof joined, "%sto%s", first, last);
    return 1;
}

}  // namespace tarnovex
