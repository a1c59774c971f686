#include "settings/view_text.h"

#include <array>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "common/bounded_text.h"
#include "common/controls.h"
#include "common/texts.h"
#include "settings/switch_tables.h"

namespace tarnovex {

namespace {

using Hold = std::lock_guard<std::recursive_mutex>;

// A field of a record, never read past its array even if it lost its terminator.
template <std::size_t N>
std::string_view field_text(const char (&field)[N]) {
    return std::string_view(field, length_bounded(field, N));
}

bool is_exactly_zero(std::string_view value) {
    return value == "0";
}

template <class Entry, int Capacity, class Line>
std::vector<std::string> list_lines(const EntryList<Entry, Capacity>& list, Line line) {
    Hold hold(settings_lock());
    std::vector<std::string> lines;
    lines.reserve(list.entries.size());
    for (const auto& entry : list.entries) {
        lines.emplace_back(line(*entry));
    }
    return lines;
}

// first_id is the "GUI" button of a log's four; "File", "GUI and File" and "None" follow it.
// The four switches of one log, in the order of the mode digits 0 to 3 (GUI, File, GUI and
// File, None).
using LogModeSwitches = std::array<int, 4>;

void add_log_mode_mark(std::vector<SwitchMark>& marks, std::string_view mode,
                       const LogModeSwitches& switches) {
    int offset = 3;  // None
    if (!mode.empty() && mode[0] >= '0' && mode[0] <= '2') {
        offset = mode[0] - '0';
    }
    marks.push_back({switches[static_cast<std::size_t>(offset)]});
}

std::string joined(std::initializer_list<std::string_view> parts) {
    std::string line;
    bool first = true;
    for (std::string_view part : parts) {
        if (!first) {
            line += ':';
        }
        line += part;
        first = false;
    }
    return line;
}

void add_rule_dump_lines(std::vector<DumpLine>& lines, const char* label,
                         const HeaderRuleList& list) {
    for (const auto& rule : list.entries) {
        lines.push_back({label, joined({field_text(rule->enabled), field_text(rule->operation),
                                        field_text(rule->name), field_text(rule->name_lower),
                                        field_text(rule->name_upper), field_text(rule->name_words),
                                        field_text(rule->value)})});
    }
}

}  // namespace

// ---- rule display line -----------------------------------------------------------------

RuleDisplayLine rule_display_line(const char* name, const char* value, const char* operation,
                                  const char* enabled) {
    RuleDisplayLine line{};
    char shown_name[rule_display_cut_length + 1];
    char shown_value[rule_display_cut_length + 1];
    if (std::strlen(name) >= rule_display_cut_length) {
        format_bounded(shown_name, sizeof shown_name, "%.16s...:", name);
    } else {
        format_bounded(shown_name, sizeof shown_name, "%s:", name);
    }
    if (std::strlen(value) >= rule_display_cut_length) {
        format_bounded(shown_value, sizeof shown_value, "%.17s...", value);
    } else {
        copy_text(shown_value, value);
    }
    format_bounded(line.text, sizeof line.text, "%s%s => %s = %s", shown_name, shown_value,
                   operation, enabled);
    return line;
}

RuleDisplayLine rule_display_line(const HeaderRule& rule) {
    return rule_display_line(rule.name, rule.value, rule.operation, rule.enabled);
}

// ---- list boxes --------------------------------------------------------------------------

std::vector<std::string> proxy_list_lines() {
    return list_lines(settings().PROXY_LIST, [](const UpstreamProxy& proxy) {
        return std::string(field_text(proxy.address));
    });
}

std::vector<std::string> user_agent_list_lines() {
    return list_lines(settings().USER_AGENT_LIST, [](const UserAgentEntry& agent) {
        return std::string(field_text(agent.text));
    });
}

std::vector<std::string> https_port_lines() {
    return list_lines(settings().HTTPS_PORT_LIST,
                      [](const HttpsPort& port) { return std::string(field_text(port.port)); });
}

std::vector<std::string> pass_host_lines() {
    return list_lines(settings().HTTPS_PASS_LIST,
                      [](const PassHost& host) { return std::string(field_text(host.pattern)); });
}

int https_mode_switch() {
    Hold hold(settings_lock());
    const std::string_view mode = field_text(settings().HTTPS_MODE);
    if (mode == "refuse") {
        return control::https_refuse;
    }
    if (mode == "tunnel") {
        return control::https_tunnel;
    }
    return mode == "inspect" ? control::https_inspect : 0;
}

std::vector<std::string> send_rule_lines() {
    return list_lines(settings().SEND_HEADER_LIST, [](const HeaderRule& rule) {
        return std::string(rule_display_line(rule).text);
    });
}

std::vector<std::string> recv_rule_lines() {
    return list_lines(settings().RECV_HEADER_LIST, [](const HeaderRule& rule) {
        return std::string(rule_display_line(rule).text);
    });
}

// ---- status bar --------------------------------------------------------------------------

namespace {

// A part that names a setting's value: `unset_text` alone while the value is "0", otherwise
// `set_text` followed by the value.
void show_setting(StatusBarText& bar, std::string_view value, int unset_text, int set_text) {
    if (is_exactly_zero(value)) {
        copy_text(bar.text, text(unset_text));
    } else {
        copy_text(bar.text, text(set_text));
        append_text(bar.text, value);
    }
}

}  // namespace

StatusBarText status_bar_text(const Settings& settings, int part) {
    StatusBarText bar{};
    switch (part) {
        case 0:
            show_setting(bar, field_text(settings.PROXY_SERVER), status_no_proxy, status_proxy);
            break;
        case 1:
            show_setting(bar, field_text(settings.USER_AGENT), status_no_user_agent,
                         status_user_agent);
            break;
        case 2:
            copy_text(bar.text, text(is_exactly_zero(field_text(settings.SET_COOKIE))
                                         ? status_received_cookie_kept
                                         : status_received_cookie_deleted));
            break;
        case 3:
            copy_text(bar.text, text(is_exactly_zero(field_text(settings.COOKIE))
                                         ? status_sent_cookie_kept
                                         : status_sent_cookie_deleted));
            break;
        default:
            break;
    }
    return bar;
}

StatusBarText status_bar_text(int part) {
    Hold hold(settings_lock());
    return status_bar_text(settings(), part);
}

// ---- switch pages ------------------------------------------------------------------------

std::vector<SwitchMark> switch_marks(const Settings& settings) {
    std::vector<SwitchMark> marks;
    marks.push_back({field_text(settings.SET_COOKIE) == "1" ? control::received_cookie_yes
                                                            : control::received_cookie_no});
    marks.push_back(
        {field_text(settings.COOKIE) == "1" ? control::sent_cookie_yes : control::sent_cookie_no});

    std::string_view version = field_text(settings.HTTP_VERSION).substr(0, 3);
    if (version == "1.1") {
        marks.push_back({control::http_version_11});
    } else if (version == "1.0") {
        marks.push_back({control::http_version_10});
    }

    add_log_mode_mark(marks, field_text(settings.ACCESS_LOG),
                      {control::access_log_gui, control::access_log_file, control::access_log_both,
                       control::access_log_none});
    add_log_mode_mark(marks, field_text(settings.SEND_HEADER_LOG),
                      {control::send_log_gui, control::send_log_file, control::send_log_both,
                       control::send_log_none});
    add_log_mode_mark(marks, field_text(settings.RECV_HEADER_LOG),
                      {control::recv_log_gui, control::recv_log_file, control::recv_log_both,
                       control::recv_log_none});
    add_log_mode_mark(marks, field_text(settings.SEND_RECV_HEADER_LOG),
                      {control::send_recv_log_gui, control::send_recv_log_file,
                       control::send_recv_log_both, control::send_recv_log_none});

    for (const TagSwitchRow& row : tag_switch_rows) {
        const TagSwitch* first = entry_at(settings.TUG_JOB, row.first_position);
        std::string_view state = first != nullptr ? field_text(first->state) : std::string_view();
        if (state == "1") {
            marks.push_back({row.dele_id});
        } else if (state == "0") {
            marks.push_back({row.pass_id});
        } else {
            marks.push_back({0});
        }
    }
    marks.push_back({field_text(settings.TUG_HIDE_CONTENT) == "1" ? control::tug_content_dele
                                                                  : control::tug_content_pass});
    return marks;
}

std::vector<SwitchMark> switch_marks() {
    Hold hold(settings_lock());
    return switch_marks(settings());
}

// ---- access control ------------------------------------------------------------------------

AccessControlView access_control_view(const Settings& settings) {
    AccessControlView view;
    view.checked_id = starts_with(settings.LOCAL_OR_PASSIVE, "passive") ? control::passive_choice
                                                                        : control::local_choice;
    std::string_view range = field_text(settings.ALLOW_USER);
    std::size_t to = range.find("to");
    if (to == std::string_view::npos) {
        view.first = range;
    } else {
        view.first = range.substr(0, to);
        view.last = range.substr(to + 2);
    }
    return view;
}

AccessControlView access_control_view() {
    Hold hold(settings_lock());
    return access_control_view(settings());
}

// ---- DEBUG dump ----------------------------------------------------------------------------

std::vector<DumpLine> settings_dump_lines(const Settings& settings) {
    std::vector<DumpLine> lines = {
        {"HTTP_VERSION:", std::string(field_text(settings.HTTP_VERSION))},
        {"ACCESS_LOG:", std::string(field_text(settings.ACCESS_LOG))},
        {"LOCAL_OR_PASSIVE", std::string(field_text(settings.LOCAL_OR_PASSIVE))},
        {"ALLOW_USER", std::string(field_text(settings.ALLOW_USER))},
        {"SEND_HEADER_LOG:", std::string(field_text(settings.SEND_HEADER_LOG))},
        {"RECV_HEADER_LOG:", std::string(field_text(settings.RECV_HEADER_LOG))},
        {"SEND_RECV_HEADER_LOG:", std::string(field_text(settings.SEND_RECV_HEADER_LOG))},
        {"PROXY_SERVER:", std::string(field_text(settings.PROXY_SERVER))},
        {"COOKIE:", std::string(field_text(settings.COOKIE))},
        {"SET_COOKIE:", std::string(field_text(settings.SET_COOKIE))},
        {"USER_AGENT:", std::string(field_text(settings.USER_AGENT))},
    };
    for (const auto& agent : settings.USER_AGENT_LIST.entries) {
        lines.push_back({"USER_AGENT_LIST:", std::string(field_text(agent->text))});
    }
    for (const auto& proxy : settings.PROXY_LIST.entries) {
        lines.push_back(
            {"PROXY_LIST", joined({field_text(proxy->code), field_text(proxy->flag_a),
                                   field_text(proxy->flag_b), field_text(proxy->address)})});
    }
    add_rule_dump_lines(lines, "S_HEADER_LIST", settings.SEND_HEADER_LIST);
    add_rule_dump_lines(lines, "R_HEADER_LIST", settings.RECV_HEADER_LIST);
    for (const auto& tag : settings.TUG_JOB.entries) {
        lines.push_back({std::string(field_text(tag->state)), std::string(field_text(tag->tag))});
    }
    // The block the file keeps behind END, in its order. The extra CA is a path, never the
    // certificates in it, and the authority's key is no setting at all.
    lines.push_back({"TUG_HIDE_CONTENT:", std::string(field_text(settings.TUG_HIDE_CONTENT))});
    lines.push_back({"HTTPS_MODE:", std::string(field_text(settings.HTTPS_MODE))});
    lines.push_back({"HTTPS_EXTRA_CA:", std::string(field_text(settings.HTTPS_EXTRA_CA))});
    for (const auto& port : settings.HTTPS_PORT_LIST.entries) {
        lines.push_back({"HTTPS_PORT_LIST:", std::string(field_text(port->port))});
    }
    for (const auto& host : settings.HTTPS_PASS_LIST.entries) {
        lines.push_back({"HTTPS_PASS_LIST:", std::string(field_text(host->pattern))});
    }
    return lines;
}

std::vector<DumpLine> settings_dump_lines() {
    Hold hold(settings_lock());
    return settings_dump_lines(settings());
}

// ---- batch registration --------------------------------------------------------------------

namespace {

// Every line end of the text (CR LF, a lone CR or a lone LF) written as `line_end`.
std::string with_line_ends(std::string_view from, std::string_view line_end, std::size_t room) {
    std::string text;
    text.reserve(room);
    for (std::size_t i = 0; i < from.size(); ++i) {
        const char c = from[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < from.size() && from[i + 1] == '\n') {
                ++i;
            }
            text += line_end;
        } else {
            text += c;
        }
    }
    return text;
}

}  // namespace

std::string batch_text_with_crlf(std::string_view edit_text) {
    return with_line_ends(edit_text, "\r\n", edit_text.size() + edit_text.size() / 8);
}

std::string batch_text_with_lf(std::string_view batch_text) {
    return with_line_ends(batch_text, "\n", batch_text.size());
}

void clean_batch_text(std::string& text) {
    std::size_t start = text.find_first_not_of("\r\n");
    text.erase(0, start == std::string::npos ? text.size() : start);
    // One pass that keeps collapsing at the same place gives what replacing again and
    // again until none is left gives, without going back over the whole text each time.
    constexpr std::string_view blank_line = "\r\n\r\n";
    std::size_t at = text.find(blank_line);
    while (at != std::string::npos) {
        text.erase(at, 2);
        at = text.find(blank_line, at);
    }
}

std::vector<std::string> split_batch_entries(std::string_view text) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > start) {
            entries.emplace_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return entries;
}

}  // namespace tarnovex
