#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QStyle>
#include <QTabBar>
#include <algorithm>
#include <array>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "common/controls.h"
#include "common/texts.h"
#include "common/window_port.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "settings/switch_tables.h"
#include "settings/view_text.h"
#include "ui/accessible_names.h"
#include "ui/command_support.h"
#include "ui/commands.h"
#include "ui/keyboard.h"
#include "ui/qt_window_port.h"
#include "ui/window_font.h"

namespace {

namespace control = tarnovex::control;

// Characters each entry edit takes: one less than the bytes its command reads.
int typing_limit(int id) {
    using namespace ui_commands;
    switch (id) {
        case control::proxy_edit:
            return static_cast<int>(proxy_read_bound) - 1;
        case control::user_agent_edit:
            return static_cast<int>(user_agent_read_bound) - 1;
        case control::send_name_edit:
        case control::recv_name_edit:
            return static_cast<int>(rule_name_read_bound) - 1;
        case control::send_value_edit:
        case control::recv_value_edit:
            return static_cast<int>(rule_value_read_bound) - 1;
        case control::port_edit:
            return static_cast<int>(tarnovex::port_read_limit) - 1;
        // The longest entries the two lists take: the refusal box then names the limit.
        case control::https_port_edit:
            return static_cast<int>(https_port_read_bound) - 2;
        case control::pass_host_edit:
            return static_cast<int>(pass_host_read_bound) - 2;
        case control::extra_ca_edit:
            return static_cast<int>(extra_ca_read_bound) - 2;
        default:
            return 0;
    }
}

// ---- the controls --------------------------------------------------------------------------

enum class Kind {
    frame,       // the panel under a tab bar; not a control of its own
    group,       // QGroupBox
    label,       // QLabel
    button,      // QPushButton
    edit,        // QLineEdit
    pane,        // QPlainTextEdit, read-only
    list,        // QListWidget
    combo,       // QComboBox
    radio,       // a radio button that only the commands check
    auto_radio,  // a radio button that checks itself and unchecks its partner
    tabs,        // QTabBar
};

// One row of the window table. The place is in pixels from the top left of the client area,
// because the client widget is the parent of what is made from it. The text is used for groups,
// labels, buttons and radio buttons; the other kinds ignore it and start empty. A number of 0 or
// below gives a widget that gets no object name.
struct ControlSpec {
    int id;
    Kind kind;
    const char* text;
    int x, y, width, height;
};

// The client area as a whole, with the status bar's row counted in. The widget that holds the
// controls is therefore 715 x 648 (670 - 22), and a control placed lower than 648 would be cut
// off.
constexpr int client_width = 715;
constexpr int client_height = 670;
// Used twice, for the fixed height of the bar and for what layout_main_window takes off the client
// height; the two must stay equal or the window's total height changes.
constexpr int status_bar_height = 22;
// Splits each tab area into bar and panel. The settings bar runs from y = 12 to 33 and its panel
// is 282 - 21 = 261 high, ending at 294; the log bar starts at 354 and its panel at 375.
constexpr int tab_strip_height = 21;

// Columns shared by the list pages.
constexpr int list_x = 165, list_y = 96, list_width = 432, list_height = 195;
// The buttons to the right of a list: the list ends at 165 + 432 = 597, so 14 pixels stay free
// before the column at 611.
constexpr int column_x = 611, column_width = 82, column_height = 21;
constexpr int entry_y = 62, example_y = 42;

// Rows of the tag page and of the log mode rows.
// The rows stand a little closer than they did, so that the content switch fits in the
// group below them.
constexpr int tag_top = 88, tag_step = 26;
constexpr int tug_content_y = 266;
// The four rows lie at y = 135, 165, 195 and 225. The last one ends at 245, inside the group box
// that ends at 40 + 225 = 265; a fifth row would reach 275 and leave the box.
constexpr int log_row_top = 135, log_row_step = 30;

// The tag groups as the switch tables list them: the first seven in the left column, the
// rest in the right one, row by row.
constexpr int tag_rows_per_column = tarnovex::tag_switch_row_count / 2;

// The log mode rows of the OtherSetting page, each with its four switches in the order of
// the mode columns.
struct LogModeRow {
    // The label and the four switches are plain control numbers; control_specs turns them into
    // widgets, and settings_pages, switch_rows and tab_chain take them from here as well, so a row
    // changed here changes in those places too.
    int label;
    const char* text;
    std::array<int, 4> modes;  // GUI, File, GUI and File, None
};
// The order of the rows matters in two places: control_specs places them from top to bottom by
// index, and switch_rows picks them by index 0 to 3 to give them their spoken names. Swapping two
// rows here without swapping them there would make a screen reader announce the wrong log.
constexpr std::array<LogModeRow, 4> log_mode_rows = {{
    {control::access_log_mode_label,
     "Access Log",
     {control::access_log_gui, control::access_log_file, control::access_log_both,
      control::access_log_none}},
    {control::send_log_mode_label,
     "Log of outgoing header",
     {control::send_log_gui, control::send_log_file, control::send_log_both,
      control::send_log_none}},
    {control::recv_log_mode_label,
     "Log of incoming header",
     {control::recv_log_gui, control::recv_log_file, control::recv_log_both,
      control::recv_log_none}},
    {control::send_recv_log_mode_label,
     "Log of both headers",
     {control::send_recv_log_gui, control::send_recv_log_file, control::send_recv_log_both,
      control::send_recv_log_none}},
}};

std::vector<ControlSpec> control_specs() {
    std::vector<ControlSpec> specs = {
        // The settings tabs fill 154, 12, 548 x 282 and the log tabs 154, 354, 548 x 240: a
        // bar, and below it a panel (no number: only the bar above it has one).
        {0, Kind::frame, "", 154, 12 + tab_strip_height, 548, 282 - tab_strip_height},
        {-1, Kind::frame, "", 154, 354 + tab_strip_height, 548, 240 - tab_strip_height},
        {control::settings_tabs, Kind::tabs, "", 154, 12, 548, tab_strip_height},
        {control::log_tabs, Kind::tabs, "", 154, 354, 548, tab_strip_height},

        // Control
        {control::control_group, Kind::group, "Control", 7, 7, 137, 189},
        {control::start_button, Kind::button, "Start Server", 21, 35, 110, 20},
        {control::clear_button, Kind::button, "Clear", 21, 68, 110, 20},
        {control::stop_button, Kind::button, "Stop Server", 21, 102, 110, 20},
        {control::save_button, Kind::button, "Save", 21, 135, 110, 20},
        {control::exit_button, Kind::button, "Exit", 21, 168, 110, 20},

        // Information: six pairs on one line each, five with the value on the line below.
        {control::information_group, Kind::group, "Information", 7, 211, 137, 383},
        {control::state_label, Kind::label, "State:", 15, 232, 68, 16},
        {control::state_value, Kind::label, "Stopping", 85, 232, 55, 16},
        {control::kind_label, Kind::label, "Kind:", 15, 254, 68, 16},
        {control::kind_value, Kind::label, "", 85, 254, 55, 16},
        {control::port_label, Kind::label, "Port:", 15, 276, 68, 16},
        {control::port_value, Kind::label, "", 85, 276, 55, 16},
        {control::clients_label, Kind::label, "Client:", 15, 298, 68, 16},
        {control::clients_value, Kind::label, "0", 85, 298, 55, 16},
        {control::keep_alive_label, Kind::label, "Keep-Alive:", 15, 320, 68, 16},
        {control::keep_alive_value, Kind::label, "0", 85, 320, 55, 16},
        {control::total_label, Kind::label, "Total:", 15, 342, 68, 16},
        {control::total_value, Kind::label, "0", 85, 342, 55, 16},
        {control::speed_in_label, Kind::label, "Speed of incoming:", 15, 370, 125, 16},
        {control::speed_in_value, Kind::label, "0", 30, 387, 110, 16},
        {control::total_in_label, Kind::label, "Total size of incoming:", 15, 414, 125, 16},
        {control::total_in_value, Kind::label, "0", 30, 431, 110, 16},
        {control::speed_out_label, Kind::label, "Speed of outgoing:", 15, 458, 125, 16},
        {control::speed_out_value, Kind::label, "0", 30, 475, 110, 16},
        {control::total_out_label, Kind::label, "Total size of outgoing:", 15, 502, 125, 16},
        {control::total_out_value, Kind::label, "0", 30, 519, 110, 16},
        {control::blocked_label, Kind::label, "Total of blocking:", 15, 546, 125, 16},
        {control::blocked_value, Kind::label, "0", 30, 563, 110, 16},

        // Page 0: Proxy
        {control::proxy_example, Kind::label, "example) proxyhost:8080", 300, example_y, 390, 16},
        {control::proxy_edit, Kind::edit, "", 300, entry_y, 297, 21},
        {control::proxy_list, Kind::list, "", list_x, list_y, list_width, list_height},
        {control::proxy_register_button, Kind::button, "Registration", column_x, 62, column_width,
         column_height},
        {control::proxy_true_button, Kind::button, "True", column_x, 100, column_width,
         column_height},
        {control::proxy_false_button, Kind::button, "False", column_x, 133, column_width,
         column_height},
        {control::proxy_delete_button, Kind::button, "Dele", column_x, 166, column_width,
         column_height},
        {control::proxy_batch_button, Kind::button, "Batch Regist", column_x, 199, column_width,
         column_height},

        // Page 1: UserAgent
        {control::user_agent_example, Kind::label,
         "example) Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1)", 300, example_y, 390, 16},
        {control::user_agent_edit, Kind::edit, "", 300, entry_y, 297, 21},
        {control::user_agent_list, Kind::list, "", list_x, list_y, list_width, list_height},
        {control::user_agent_register_button, Kind::button, "Registration", column_x, 62,
         column_width, column_height},
        {control::user_agent_true_button, Kind::button, "True", column_x, 100, column_width,
         column_height},
        {control::user_agent_false_button, Kind::button, "False", column_x, 133, column_width,
         column_height},
        {control::user_agent_delete_button, Kind::button, "Dele", column_x, 166, column_width,
         column_height},
        {control::user_agent_batch_button, Kind::button, "Batch Regist", column_x, 199,
         column_width, column_height},

        // Page 2: Tug (its rows are added below)
        {control::tug_explanation, Kind::label,
         "TARNOVEX deletes tug by using <!-- --> when selected.\r\nIt is possible to "
         "invalidate JavaScript, JavaApplet, CSS, Flash, and animation and the image, etc.",
         165, 38, 527, 32},
        {control::tug_group, Kind::group, "", 165, 72, 527, 216},

        // Page 3: Cookie
        {control::cookie_explanation, Kind::label,
         "TARNOVEX deletes the cookie contained in the header. However, the cookie of the "
         "description like \"COOkIe\" cannot be deleted. If invalidating <SCRIPT> and <META> "
         "with tag, the cookie can be prevented being received with JavaScript and the META "
         "tag.",
         165, 38, 527, 50},
        {control::cookie_group, Kind::group, "", 165, 92, 527, 160},
        {control::received_cookie_label, Kind::label,
         "The cookie is deleted from the received header (Set-Cookie is deleted).", 185, 112, 490,
         16},
        {control::received_cookie_yes, Kind::radio, "Yes", 205, 132, 60, 20},
        {control::received_cookie_no, Kind::radio, "No", 285, 132, 60, 20},
        {control::sent_cookie_label, Kind::label,
         "The cookie is deleted from the sent header (Cookie is deleted). ", 185, 177, 490, 16},
        {control::sent_cookie_yes, Kind::radio, "Yes", 205, 197, 60, 20},
        {control::sent_cookie_no, Kind::radio, "No", 285, 197, 60, 20},

        // Page 4: OutgoingHeader
        {control::send_name_example, Kind::label, "example) User-Agent", 165, example_y, 125, 16},
        {control::send_value_example, Kind::label, "example) dummy", 295, example_y, 210, 16},
        {control::send_operation_example, Kind::label, "example) delete", 515, example_y, 90, 16},
        {control::send_name_edit, Kind::edit, "", 165, entry_y, 120, 21},
        {control::send_value_edit, Kind::edit, "", 295, entry_y, 210, 21},
        {control::send_operation_combo, Kind::combo, "", 515, entry_y, 82, 21},
        {control::send_rule_list, Kind::list, "", list_x, list_y, list_width, list_height},
        {control::send_register_button, Kind::button, "Registration", column_x, 62, column_width,
         column_height},
        {control::send_true_button, Kind::button, "True", column_x, 100, column_width,
         column_height},
        {control::send_false_button, Kind::button, "False", column_x, 133, column_width,
         column_height},
        {control::send_delete_button, Kind::button, "Dele", column_x, 166, column_width,
         column_height},

        // Page 5: IncomingHeader
        {control::recv_name_example, Kind::label, "example) Content-Type", 165, example_y, 125, 16},
        {control::recv_value_example, Kind::label, "example) text/html", 295, example_y, 210, 16},
        {control::recv_operation_example, Kind::label, "example) change", 515, example_y, 90, 16},
        {control::recv_name_edit, Kind::edit, "", 165, entry_y, 120, 21},
        {control::recv_value_edit, Kind::edit, "", 295, entry_y, 210, 21},
        {control::recv_operation_combo, Kind::combo, "", 515, entry_y, 82, 21},
        {control::recv_rule_list, Kind::list, "", list_x, list_y, list_width, list_height},
        {control::recv_register_button, Kind::button, "Registration", column_x, 62, column_width,
         column_height},
        {control::recv_true_button, Kind::button, "True", column_x, 100, column_width,
         column_height},
        {control::recv_false_button, Kind::button, "False", column_x, 133, column_width,
         column_height},
        {control::recv_delete_button, Kind::button, "Dele", column_x, 166, column_width,
         column_height},

        // Page 6: AccessControl
        {control::access_group, Kind::group, "Access control to TARNOVEX", 165, 45, 527, 130},
        {control::local_choice, Kind::auto_radio,
         "Only the machine that starts TARNOVEX can be accessed. ", 185, 70, 490, 20},
        {control::passive_choice, Kind::auto_radio,
         "Use from IP address within the following ranges is enabled. ", 185, 100, 490, 20},
        {control::first_address_edit, Kind::edit, "", 205, 135, 120, 21},
        {control::range_to_label, Kind::label, "to", 333, 137, 20, 16},
        {control::last_address_edit, Kind::edit, "", 355, 135, 120, 21},
        {control::range_note_label, Kind::label, "", 482, 137, 60, 16},
        {control::range_set_button, Kind::button, "Set", 550, 135, 82, 21},

        // Page 7: OtherSetting (its log rows are added below)
        {control::other_group, Kind::group, "", 165, 40, 527, 225},
        {control::port_prompt, Kind::label, "Please input the port (65535 from 1025). ", 180, 62,
         235, 16},
        {control::port_edit, Kind::edit, "", 420, 60, 80, 21},
        {control::port_register_button, Kind::button, "Registration", 510, 60, 82, 21},
        {control::http_version_label, Kind::label, "HTTP Version", 180, 98, 150, 20},
        {control::http_version_11, Kind::radio, "HTTP/1.1", 335, 98, 85, 20},
        {control::http_version_10, Kind::radio, "HTTP/1.0", 425, 98, 85, 20},

        // Page 8: HTTPS
        {control::https_mode_label, Kind::label, "CONNECT (https)", 165, 42, 120, 20},
        {control::https_refuse, Kind::radio, "Refuse", 290, 42, 80, 20},
        {control::https_tunnel, Kind::radio, "Tunnel", 375, 42, 80, 20},
        {control::https_inspect, Kind::radio, "Inspect", 460, 42, 80, 20},
        {control::https_port_label, Kind::label, "Tunnel ports, example) 443", 165, 72, 250, 16},
        {control::https_port_edit, Kind::edit, "", 165, 92, 160, 21},
        {control::https_port_register_button, Kind::button, "Registration", 333, 92, 82, 21},
        {control::https_port_list, Kind::list, "", 165, 120, 160, 72},
        {control::https_port_delete_button, Kind::button, "Dele", 333, 120, 82, 21},
        {control::pass_host_label, Kind::label, "Pass list, example) *.bank.example", 430, 72, 262,
         16},
        {control::pass_host_edit, Kind::edit, "", 430, 92, 172, 21},
        {control::pass_host_register_button, Kind::button, "Registration", column_x, 92,
         column_width, 21},
        {control::pass_host_list, Kind::list, "", 430, 120, 172, 72},
        {control::pass_host_delete_button, Kind::button, "Dele", column_x, 120, column_width, 21},
        {control::extra_ca_label, Kind::label, "Extra CA file (0 = none)", 165, 202, 125, 16},
        {control::extra_ca_edit, Kind::edit, "", 295, 200, 307, 21},
        {control::extra_ca_set_button, Kind::button, "Set", column_x, 200, column_width, 21},
        {control::ca_fingerprint_label, Kind::label,
         "Certificate authority of Inspect, SHA-256 fingerprint", 165, 227, 400, 16},
        {control::ca_fingerprint_value, Kind::edit, "", 165, 245, 527, 21},
        {control::ca_export_button, Kind::button, "Export CA certificate\u2026", 165, 271, 160, 21},
        {control::ca_new_button, Kind::button, "New certificate authority\u2026", 333, 271, 160,
         21},

        // Below the tabs
        {control::ip_log_pane, Kind::pane, "", 154, 300, 180, 44},
        {control::output_pane, Kind::pane, "", 345, 300, 357, 44},
        {control::access_log_caption, Kind::label, "", 165, 388, 500, 15},
        {control::send_log_caption, Kind::label, "This is a header finally sent to the server. ",
         165, 388, 248, 15},
        {control::recv_log_caption, Kind::label, "This is a header finally sent to the client. ",
         165, 388, 248, 15},
        {control::send_recv_log_caption, Kind::label,
         "It is Log of pair of header finally sent and received", 165, 388, 500, 15},
        {control::access_log_pane, Kind::pane, "", 165, 404, 526, 179},
        {control::send_log_pane, Kind::pane, "", 165, 404, 526, 179},
        {control::recv_log_pane, Kind::pane, "", 165, 404, 526, 179},
        {control::send_recv_log_pane, Kind::pane, "", 165, 404, 526, 179},
        // Out of sight to the right of the window; the DEBUG command writes into it.
        {control::debug_pane, Kind::pane, "", 730, 25, 190, 450},
        {control::status_box, Kind::edit, "", 7, 604, 600, 21},
        {control::debug_button, Kind::button, "DEBUG", 620, 604, 82, 21},
    };

    for (int row = 0; row < tag_rows_per_column; ++row) {
        int y = tag_top + row * tag_step;
        for (auto [column, label_x] : {std::pair{0, 195}, std::pair{1, 440}}) {
            const tarnovex::TagSwitchRow& tag =
                tarnovex::tag_switch_rows[column * tag_rows_per_column + row];
            specs.push_back({tag.label_id, Kind::label, tag.label_text, label_x, y, 70, 20});
            specs.push_back({tag.dele_id, Kind::radio, "Dele", label_x + 75, y, 55, 20});
            specs.push_back({tag.pass_id, Kind::radio, "Pass", label_x + 135, y, 55, 20});
        }
    }
    // Its switches stand under those of the right column.
    specs.push_back({control::tug_content_label, Kind::label,
                     "The content of SCRIPT and STYLE", 195, tug_content_y, 240, 20});
    specs.push_back({control::tug_content_dele, Kind::radio, "Dele", 515, tug_content_y, 55, 20});
    specs.push_back({control::tug_content_pass, Kind::radio, "Pass", 575, tug_content_y, 55, 20});

    struct ModeColumn {
        const char* text;
        int x, width;
    };
    constexpr std::array<ModeColumn, 4> modes = {
        {{"GUI", 335, 55}, {"File", 395, 50}, {"GUI and File", 450, 95}, {"None", 550, 60}}};
    for (int row = 0; row < static_cast<int>(log_mode_rows.size()); ++row) {
        const LogModeRow& log = log_mode_rows[row];
        int y = log_row_top + row * log_row_step;
        specs.push_back({log.label, Kind::label, log.text, 180, y, 150, 20});
        for (int mode = 0; mode < 4; ++mode) {
            specs.push_back({log.modes[mode], Kind::radio, modes[mode].text, modes[mode].x, y,
                             modes[mode].width, 20});
        }
    }
    return specs;
}

// The Tug page's switches a column at a time, as its tag list reads; with `labels`, each
// group's label before its two switches.
std::vector<int> tag_controls(bool labels) {
    // The order is that of the switch table, whose first half is the left column; so the numbers
    // run down the left column and then down the right one, unlike the row by row order in which
    // control_specs creates them. The page list asks for the labels too, since they must be hidden
    // with their switches; the Tab chain leaves them out because a label takes no focus.
    std::vector<int> ids;
    for (const tarnovex::TagSwitchRow& tag : tarnovex::tag_switch_rows) {
        if (labels) {
            ids.push_back(tag.label_id);
        }
        ids.push_back(tag.dele_id);
        ids.push_back(tag.pass_id);
    }
    return ids;
}

// The log mode rows' switches in their order; with `labels`, each row's label before them.
std::vector<int> log_mode_controls(bool labels) {
    // Four rows give 20 numbers with the labels and 16 without. As with tag_controls, the page
    // list takes the longer form and the Tab chain the shorter one.
    std::vector<int> ids;
    for (const LogModeRow& log : log_mode_rows) {
        if (labels) {
            ids.push_back(log.label);
        }
        ids.insert(ids.end(), log.modes.begin(), log.modes.end());
    }
    return ids;
}

// Appends the parts in the order given and keeps duplicates. It lets a fixed list of numbers and
// the result of tag_controls or log_mode_controls stand together in one table.
std::vector<int> joined(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> ids;
    for (const auto& part : parts) {
        ids.insert(ids.end(), part.begin(), part.end());
    }
    return ids;
}

// Pages of the settings tabs: the controls each shows; every other page control is hidden.
const std::vector<std::vector<int>>& settings_pages() {
    static const std::vector<std::vector<int>> pages = {
        {control::proxy_example, control::proxy_edit, control::proxy_register_button,
         control::proxy_delete_button, control::proxy_true_button, control::proxy_false_button,
         control::proxy_batch_button, control::proxy_list},
        {control::user_agent_example, control::user_agent_edit, control::user_agent_register_button,
         control::user_agent_delete_button, control::user_agent_true_button,
         control::user_agent_false_button, control::user_agent_batch_button,
         control::user_agent_list},
        joined({{control::tug_explanation, control::tug_group}, tag_controls(true),
                {control::tug_content_label, control::tug_content_dele,
                 control::tug_content_pass}}),
        {control::sent_cookie_label, control::received_cookie_label, control::cookie_explanation,
         control::cookie_group, control::received_cookie_yes, control::received_cookie_no,
         control::sent_cookie_yes, control::sent_cookie_no},
        {control::send_name_example, control::send_value_example, control::send_operation_example,
         control::send_register_button, control::send_delete_button, control::send_true_button,
         control::send_false_button, control::send_name_edit, control::send_value_edit,
         control::send_operation_combo, control::send_rule_list},
        {control::recv_name_example, control::recv_value_example, control::recv_operation_example,
         control::recv_register_button, control::recv_delete_button, control::recv_true_button,
         control::recv_false_button, control::recv_name_edit, control::recv_value_edit,
         control::recv_operation_combo, control::recv_rule_list},
        {control::local_choice, control::passive_choice, control::last_address_edit,
         control::first_address_edit, control::range_to_label, control::range_note_label,
         control::access_group, control::range_set_button},
        joined({{control::port_prompt, control::port_edit, control::port_register_button,
                 control::other_group, control::http_version_label, control::http_version_11,
                 control::http_version_10},
                log_mode_controls(true)}),
        {control::https_mode_label,
         control::https_refuse,
         control::https_tunnel,
         control::https_inspect,
         control::https_port_label,
         control::https_port_edit,
         control::https_port_register_button,
         control::https_port_list,
         control::https_port_delete_button,
         control::pass_host_label,
         control::pass_host_edit,
         control::pass_host_register_button,
         control::pass_host_list,
         control::pass_host_delete_button,
         control::extra_ca_label,
         control::extra_ca_edit,
         control::extra_ca_set_button,
         control::ca_fingerprint_label,
         control::ca_fingerprint_value,
         control::ca_export_button,
         control::ca_new_button},
    };
    return pages;
}

// A log and the line of text above it. The four captions share one position and so do the four
// panes, so only one pair may be visible at a time; show_log_page sees to that.
struct LogPage {
    int caption;
    int pane;
};
// Indexed by the log tab, so the order must be that of the log tab words.
constexpr std::array<LogPage, 4> log_pages = {
    {{control::access_log_caption, control::access_log_pane},
     {control::send_log_caption, control::send_log_pane},
     {control::recv_log_caption, control::recv_log_pane},
     {control::send_recv_log_caption, control::send_recv_log_pane}}};

// ---- growing ---------------------------------------------------------------------------------

// The room a window larger than the opening one gives: all the width to the right-hand
// column, and the height shared out between the settings lists, the small panes and the
// log panes, from top to bottom.
struct Room {
    int wider = 0;
    int lists = 0;
    int small_panes = 0;
    int logs = 0;
};

Room room_for(QSize client) {
    Room room;
    room.wider = std::max(0, client.width() - client_width);
    const int taller = std::max(0, client.height() - (client_height - status_bar_height));
    room.lists = taller / 3;
    room.small_panes = taller / 6;
    room.logs = taller - room.lists - room.small_panes;
    return room;
}

bool is_list_column_button(int id) {
    switch (id) {
        case control::proxy_register_button:
        case control::proxy_true_button:
        case control::proxy_false_button:
        case control::proxy_delete_button:
        case control::proxy_batch_button:
        case control::user_agent_register_button:
        case control::user_agent_true_button:
        case control::user_agent_false_button:
        case control::user_agent_delete_button:
        case control::user_agent_batch_button:
        case control::send_register_button:
        case control::send_true_button:
        case control::send_false_button:
        case control::send_delete_button:
        case control::recv_register_button:
        case control::recv_true_button:
        case control::recv_false_button:
        case control::recv_delete_button:
            return true;
        default:
            return false;
    }
}

// Where control `id`, placed at `opening` in the opening client area, goes with `room` more.
// Only lists, panes, the tab strips and their panels grow; everything else keeps its size
// and moves only when something above or left of it grew.
QRect grown(int id, QRect opening, const Room& room) {
    QRect place = opening;
    const int below_lists = room.lists;
    const int below_small_panes = room.lists + room.small_panes;
    const int below_logs = below_small_panes + room.logs;
    switch (id) {
        case 0:  // the settings panel
            place.adjust(0, 0, room.wider, below_lists);
            break;
        case control::settings_tabs:
            place.adjust(0, 0, room.wider, 0);
            break;
        case control::proxy_list:
        case control::user_agent_list:
        case control::send_rule_list:
        case control::recv_rule_list:
            place.adjust(0, 0, room.wider, below_lists);
            break;
        case control::https_port_list:
        case control::pass_host_list:
            // Side by side, each as wide as its entry field: they grow only down, and the
            // rows below them move along.
            place.adjust(0, 0, 0, below_lists);
            break;
        case control::extra_ca_label:
        case control::extra_ca_edit:
        case control::extra_ca_set_button:
        case control::ca_fingerprint_label:
        case control::ca_fingerprint_value:
        case control::ca_export_button:
        case control::ca_new_button:
            place.translate(0, below_lists);
            break;
        case control::ip_log_pane:
            place.translate(0, below_lists);
            place.adjust(0, 0, 0, room.small_panes);
            break;
        case control::output_pane:
            place.translate(0, below_lists);
            place.adjust(0, 0, room.wider, room.small_panes);
            break;
        case -1:  // the log panel
        case control::access_log_pane:
        case control::send_log_pane:
        case control::recv_log_pane:
        case control::send_recv_log_pane:
            place.translate(0, below_small_panes);
            place.adjust(0, 0, room.wider, room.logs);
            break;
        case control::log_tabs:
            place.translate(0, below_small_panes);
            place.adjust(0, 0, room.wider, 0);
            break;
        case control::access_log_caption:
        case control::send_log_caption:
        case control::recv_log_caption:
        case control::send_recv_log_caption:
            place.translate(0, below_small_panes);
            break;
        case control::information_group:
            // Its frame ends level with the log panel's, as in the opening layout.
            place.adjust(0, 0, 0, below_logs);
            break;
        case control::status_box:
            place.translate(0, below_logs);
            place.adjust(0, 0, room.wider, 0);
            break;
        case control::debug_button:
            place.translate(room.wider, below_logs);
            break;
        case control::debug_pane:
            // Stays out of sight to the right.
            place.translate(room.wider, 0);
            break;
        default:
            if (is_list_column_button(id)) {
                place.translate(room.wider, 0);
            }
            break;
    }
    return place;
}

// The smallest window: it fits a 1280 x 720 screen at scale 1 with room to spare; below its
// opening size the client area scrolls.
constexpr QSize smallest_window(640, 480);

// ---- the keyboard ---------------------------------------------------------------------------

std::vector<int> as_ids(const std::array<int, 4>& ids) {
    // The rows of switches differ in length, from two buttons to four, and are therefore kept as
    // vectors; this turns the fixed row of four into one.
    return {ids.begin(), ids.end()};
}

// The rows of switches, each named for the accessible names of its buttons.
struct SwitchRowLayout {
    // Put before the button's own text to form the accessible name, since a bare "Yes" or "Dele"
    // would sound the same in several rows: "Sent cookie" and "No" become "Sent cookie No".
    const char* name;
    std::vector<int> buttons;
};

const std::vector<SwitchRowLayout>& switch_rows() {
    static const std::vector<SwitchRowLayout> rows = {
        {"LINK", {control::tag_link_dele, control::tag_link_pass}},
        {"INPUT", {control::tag_input_dele, control::tag_input_pass}},
        {"BODY", {control::tag_body_dele, control::tag_body_pass}},
        {"FONT", {control::tag_font_dele, control::tag_font_pass}},
        {"A", {control::tag_a_dele, control::tag_a_pass}},
        {"IMG", {control::tag_img_dele, control::tag_img_pass}},
        {"SCRIPT", {control::tag_script_dele, control::tag_script_pass}},
        {"STYLE", {control::tag_style_dele, control::tag_style_pass}},
        {"APPLET", {control::tag_applet_dele, control::tag_applet_pass}},
        {"OBJECT", {control::tag_object_dele, control::tag_object_pass}},
        {"EMBED", {control::tag_embed_dele, control::tag_embed_pass}},
        {"META", {control::tag_meta_dele, control::tag_meta_pass}},
        {"IFRAME", {control::tag_iframe_dele, control::tag_iframe_pass}},
        {"All", {control::tag_all_dele, control::tag_all_pass}},
        {"SCRIPT and STYLE content", {control::tug_content_dele, control::tug_content_pass}},
        {"Received cookie", {control::received_cookie_yes, control::received_cookie_no}},
        {"Sent cookie", {control::sent_cookie_yes, control::sent_cookie_no}},
        {"HTTP Version", {control::http_version_11, control::http_version_10}},
        {"Access log", as_ids(log_mode_rows[0].modes)},
        {"Log of outgoing header", as_ids(log_mode_rows[1].modes)},
        {"Log of incoming header", as_ids(log_mode_rows[2].modes)},
        {"Log of both headers", as_ids(log_mode_rows[3].modes)},
        {"Access control", {control::local_choice, control::passive_choice}},
        {"HTTPS mode", {control::https_refuse, control::https_tunnel, control::https_inspect}},
    };
    return rows;
}

// The order Tab visits the controls in: the Control buttons, the settings tabs and the
// shown page top to bottom and left to right (the Tug page a column at a time, as its tag
// list reads), the two small panes, the log tabs and the shown log, the status box, DEBUG.
// Each row of switches is one stop; the pages not shown are passed over.
const std::vector<int>& tab_chain() {
    static const std::vector<int> chain = joined({
        {control::start_button, control::clear_button, control::stop_button, control::save_button,
         control::exit_button, control::settings_tabs},
        {control::proxy_edit, control::proxy_register_button, control::proxy_list,
         control::proxy_true_button, control::proxy_false_button, control::proxy_delete_button,
         control::proxy_batch_button},
        {control::user_agent_edit, control::user_agent_register_button, control::user_agent_list,
         control::user_agent_true_button, control::user_agent_false_button,
         control::user_agent_delete_button, control::user_agent_batch_button},
        tag_controls(false),
        {control::tug_content_dele, control::tug_content_pass},
        {control::received_cookie_yes, control::received_cookie_no, control::sent_cookie_yes,
         control::sent_cookie_no},
        {control::send_name_edit, control::send_value_edit, control::send_operation_combo,
         control::send_register_button, control::send_rule_list, control::send_true_button,
         control::send_false_button, control::send_delete_button},
        {control::recv_name_edit, control::recv_value_edit, control::recv_operation_combo,
         control::recv_register_button, control::recv_rule_list, control::recv_true_button,
         control::recv_false_button, control::recv_delete_button},
        {control::local_choice, control::passive_choice, control::first_address_edit,
         control::last_address_edit, control::range_set_button},
        {control::port_edit, control::port_register_button},
        {control::http_version_11, control::http_version_10},
        log_mode_controls(false),
        {control::https_refuse, control::https_tunnel, control::https_inspect,
         control::https_port_edit, control::https_port_register_button, control::https_port_list,
         control::https_port_delete_button, control::pass_host_edit,
         control::pass_host_register_button, control::pass_host_list,
         control::pass_host_delete_button, control::extra_ca_edit, control::extra_ca_set_button,
         control::ca_fingerprint_value, control::ca_export_button, control::ca_new_button},
        {control::ip_log_pane, control::output_pane, control::log_tabs, control::access_log_pane,
         control::send_log_pane, control::recv_log_pane, control::send_recv_log_pane,
         control::status_box, control::debug_button},
    });
    return chain;
}

// Return in an entry edit presses the button its page registers or sets with.
struct ReturnTarget {
    // Both are control numbers. The button is not clicked: Return sends its number to
    // MainWindow::command, the same call that its click makes.
    int edit;
    int button;
};
constexpr std::array<ReturnTarget, 12> return_targets = {
    {{control::proxy_edit, control::proxy_register_button},
     {control::user_agent_edit, control::user_agent_register_button},
     {control::send_name_edit, control::send_register_button},
     {control::send_value_edit, control::send_register_button},
     {control::recv_name_edit, control::recv_register_button},
     {control::recv_value_edit, control::recv_register_button},
     {control::first_address_edit, control::range_set_button},
     {control::last_address_edit, control::range_set_button},
     {control::port_edit, control::port_register_button},
     {control::https_port_edit, control::https_port_register_button},
     {control::pass_host_edit, control::pass_host_register_button},
     {control::extra_ca_edit, control::extra_ca_set_button}}};

// The keys that turn the pages, as tabbed windows and browsers have them.
struct PageKey {
    QKeyCombination keys;
    int step;
};
constexpr std::array<PageKey, 4> page_keys = {{{Qt::CTRL | Qt::Key_Tab, 1},
                                               {Qt::CTRL | Qt::SHIFT | Qt::Key_Tab, -1},
                                               {Qt::CTRL | Qt::Key_PageDown, 1},
                                               {Qt::CTRL | Qt::Key_PageUp, -1}}};

// Our images and the Control buttons that show them.
struct ButtonImage {
    // A control number and an image number, two separate series: the first finds the widget, the
    // second goes to resource_image.
    int button;
    int image;
};
// Read once, by build_main_window. A button without an entry keeps its words, as the Registration
// and DEBUG buttons do.
constexpr std::array<ButtonImage, 5> button_images = {{{control::start_button, image::start_button},
                                                       {control::clear_button, image::clear_button},
                                                       {control::stop_button, image::stop_button},
                                                       {control::save_button, image::save_button},
                                                       {control::exit_button, image::exit_button}}};

// Tabs only as wide as their words need, so all nine settings tabs fit in the strip.
class NarrowTabStyle : public QProxyStyle {
  public:
    int pixelMetric(PixelMetric metric, const QStyleOption* option,
                    const QWidget* widget) const override {
        if (metric == PM_TabBarTabHSpace) {
            return 6;
        }
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

// Only the explanation on the Tug page has such a break, but each text of the table passes through
// here. A text without one comes back as it was.
QString template_text(const char* text) {
    // The templates mark line breaks as CR LF; a label shows them as one break.
    return QString::fromUtf8(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

}  // namespace

// Outside every namespace, as the resource system's initialiser demands.
static void init_images() {
    // Makes the images that are linked into the program known under their ":/" paths. Qt needs
    // this call when the resources come from a static library, since nothing else would then bring
    // their registration into the program.
    Q_INIT_RESOURCE(images);
}

// Gives a null pixmap for a number that is not listed, and also when the image cannot be loaded,
// so a caller that depends on the image checks isNull. A pixmap needs a running QApplication,
// hence no call before main has made one.
QPixmap resource_image(int number) {
    static std::once_flag loaded;
    // The registration must come before the first path is opened. The flag lets it run once,
    // however often images are asked for and from whichever thread the first call comes.
    std::call_once(loaded, init_images);
    // Only known numbers are turned into a path, and the icon has a different file prefix from the
    // bitmaps. A new image needs its case here besides its file.
    switch (number) {
        case image::window_icon:
            return QPixmap(QStringLiteral(":/images/icon_%1.png").arg(number));
        case image::dialog_bitmap:
        case image::start_button:
        case image::stop_button:
        case image::exit_button:
        case image::clear_button:
        case image::save_button:
            return QPixmap(QStringLiteral(":/images/bitmap_%1.png").arg(number));
        default:
            return QPixmap();
    }
}

MainWindow::MainWindow() {
    setWindowTitle(QStringLiteral("TARNOVEX 1.8"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFont(window_font());
    install_switch_accessibility();
    build_menu();
    build_controls();
    build_status_bar();
}

// The widgets made here are children of the window, directly or through the client area or the
// status bar, and Qt deletes children with their parent.
MainWindow::~MainWindow() = default;

void MainWindow::build_controls() {
    auto* scroller = new QScrollArea(this);
    scroller->setObjectName(QStringLiteral("client_scroller"));
    scroller->setFrameShape(QFrame::NoFrame);
    // The scroller is no stop of the Tab chain; Tab through it still scrolls the focused
    // control into view.
    scroller->setFocusPolicy(Qt::NoFocus);
    scroller->setWidgetResizable(true);
    auto* client = new QWidget;
    client->setObjectName(QStringLiteral("client_area"));
    client->setMinimumSize(client_width, client_height - status_bar_height);
    client_ = client;

    auto* narrow_tabs = new NarrowTabStyle;
    narrow_tabs->setParent(this);
    std::vector<QWidget*> frames;
    std::vector<QWidget*> groups;
    for (const ControlSpec& row : control_specs()) {
        QString text = template_text(row.text);
        QWidget* widget = nullptr;
        switch (row.kind) {
            case Kind::frame: {
                auto* frame = new QFrame(client);
                frame->setFrameStyle(QFrame::StyledPanel | QFrame::Raised);
                frames.push_back(frame);
                widget = frame;
                break;
            }
            case Kind::group: {
                auto* group = new QGroupBox(text, client);
                groups.push_back(group);
                widget = group;
                break;
            }
            case Kind::label: {
                auto* label = new QLabel(text, client);
                label->setTextFormat(Qt::PlainText);
                // One-line labels sit level with the buttons beside them; longer ones read
                // from the top.
                bool one_line = row.height <= 20;
                label->setAlignment(Qt::AlignLeft | (one_line ? Qt::AlignVCenter : Qt::AlignTop));
                label->setWordWrap(!one_line);
                widget = label;
                break;
            }
            case Kind::button: {
                auto* button = new CommandButton(text, client);
                button->setAutoDefault(false);
                int id = row.id;
                connect(button, &QPushButton::clicked, this, [this, id] { command(id); });
                widget = button;
                break;
            }
            case Kind::edit: {
                auto* edit = new QLineEdit(client);
                // The commands read each entry edit into a fixed buffer; stopping the typing
                // there shows the limit instead of cutting the text silently.
                if (int limit = typing_limit(row.id); limit > 0) {
                    edit->setMaxLength(limit);
                }
                // The status box only shows what the engine wrote last, the fingerprint
                // field what the authority is: both are there to be read and copied.
                edit->setReadOnly(row.id == control::status_box ||
                                  row.id == control::ca_fingerprint_value);
                if (row.id == control::ca_fingerprint_value) {
                    // A point smaller, so that all 32 pairs show at once.
                    QFont narrower = window_font();
                    narrower.setPointSize(narrower.pointSize() - 1);
                    edit->setFont(narrower);
                }
                widget = edit;
                break;
            }
            case Kind::pane: {
                auto* pane = new QPlainTextEdit(client);
                pane->setReadOnly(true);
                pane->setUndoRedoEnabled(false);
                // A pane read from the keyboard: the arrow keys move through its lines.
                pane->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                              Qt::TextSelectableByKeyboard);
                if (row.id == control::debug_pane) {
                    // Out of sight, so out of the Tab chain too.
                    pane->setFocusPolicy(Qt::NoFocus);
                }
                widget = pane;
                break;
            }
            case Kind::list:
                widget = new QListWidget(client);
                break;
            case Kind::combo:
                widget = new QComboBox(client);
                break;
            case Kind::radio:
            case Kind::auto_radio: {
                auto* radio =
                    new SwitchButton(text, client,
                                     row.kind == Kind::radio ? SwitchButton::Marks::by_command
                                                             : SwitchButton::Marks::automatic);
                int id = row.id;
                connect(radio, &QRadioButton::clicked, this, [this, id] { command(id); });
                widget = radio;
                break;
            }
            case Kind::tabs: {
                auto* tabs = new QTabBar(client);
                tabs->setExpanding(false);
                tabs->setDrawBase(false);
                tabs->setStyle(narrow_tabs);
                // Scroll arrows would be stray stops of the Tab chain; a strip that is too
                // narrow for its words shortens them instead.
                tabs->setUsesScrollButtons(false);
                if (row.id == control::settings_tabs) {
                    connect(tabs, &QTabBar::currentChanged, this,
                            [this](int index) { show_settings_page(index); });
                } else {
                    connect(tabs, &QTabBar::currentChanged, this,
                            [this](int index) { show_log_page(index); });
                }
                widget = tabs;
                break;
            }
        }
        if (row.id > 0) {
            widget->setObjectName(QString::number(row.id));
        }
        widget->setGeometry(row.x, row.y, row.width, row.height);
        placed_.push_back({widget, row.id, widget->geometry()});
    }
    // Group boxes and tab panels are drawn under the controls that sit on them.
    for (QWidget* group : groups) {
        group->lower();
    }
    for (QWidget* frame : frames) {
        frame->lower();
    }
    scroller->setWidget(client);
    setCentralWidget(scroller);
    client->installEventFilter(this);
    build_keyboard();
    name_controls(*this);
}

void MainWindow::grow_controls() {
    const Room room = room_for(client_->size());
    for (const Placed& placed : placed_) {
        placed.widget->setGeometry(grown(placed.id, placed.opening, room));
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == client_ && event->type() == QEvent::Resize) {
        grow_controls();
    } else if (watched == status_bar_ && event->type() == QEvent::Resize) {
        place_status_parts(status_bar_->width());
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::turn_page(int step) {
    bool in_logs = false;
    for (QWidget* at = QApplication::focusWidget(); at != nullptr && at != this;
         at = at->parentWidget()) {
        const int id = at->objectName().toInt();
        for (const LogPage& page : log_pages) {
            in_logs = in_logs || id == page.pane;
        }
        in_logs = in_logs || id == control::log_tabs;
    }
    auto* tabs = control<QTabBar>(in_logs ? control::log_tabs : control::settings_tabs);
    const int count = tabs != nullptr ? tabs->count() : 0;
    if (count == 0) {
        return;
    }
    tabs->setCurrentIndex(((tabs->currentIndex() + step) % count + count) % count);
}

void MainWindow::build_keyboard() {
    for (const SwitchRowLayout& layout : switch_rows()) {
        std::vector<SwitchButton*> buttons;
        for (int id : layout.buttons) {
            auto* button = control<SwitchButton>(id);
            // A switch names its row and its choice: "SCRIPT Dele", "Access log File".
            button->setAccessibleName(QString::fromUtf8(layout.name) + QLatin1Char(' ') +
                                      button->text().trimmed());
            buttons.push_back(button);
        }
        new SwitchRow(this, std::move(buttons));
    }
    std::vector<QWidget*> chain;
    for (int id : tab_chain()) {
        chain.push_back(control<QWidget>(id));
    }
    set_tab_chain(chain);
    for (const PageKey& page_key : page_keys) {
        auto* shortcut = new QShortcut(page_key.keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        int step = page_key.step;
        connect(shortcut, &QShortcut::activated, this, [this, step] { turn_page(step); });
    }
    for (const ReturnTarget& target : return_targets) {
        if (auto* edit = control<QLineEdit>(target.edit)) {
            int id = target.button;
            connect(edit, &QLineEdit::returnPressed, this, [this, id] { command(id); });
        }
    }
}

// Menu items use the same series of numbers as the controls and end in the same command function,
// so a handler need not know whether a button or a menu started it.
void MainWindow::build_menu() {
    struct Item {
        int id;
        const char* text;
    };
    auto add_menu = [this](const char* title, std::initializer_list<Item> items) {
        QMenu* menu = menuBar()->addMenu(QString::fromLatin1(title));
        for (const Item& item : items) {
            QAction* action = menu->addAction(QString::fromLatin1(item.text));
            action->setObjectName(QString::number(item.id));
            // Copied because the items live in the initializer list of the add_menu call, while
            // the action keeps its lambda for as long as it exists.
            int id = item.id;
            connect(action, &QAction::triggered, this, [this, id] { command(id); });
        }
    };
    add_menu("File(&F)", {{control::menu_save, "Save(&S)"}, {control::menu_exit, "Exit(&X)"}});
    add_menu("Help(&O)", {{control::menu_how_to_use, "How to use(C&)"},
                          {control::menu_about, "About TARNOVEX(&D)"}});
}

// A part of the status bar. Its width follows the bar's, so a text may not fit: what shows is
// cut at the end, and the whole text stays what status_part, screen readers and (once cut)
// the tool tip give.
class StatusPart : public QLabel {
  public:
    explicit StatusPart(QWidget* parent) : QLabel(parent) {}

    void set_full_text(const QString& text) {
        full_text_ = text;
        setAccessibleName(text);
        show_fitted();
    }
    const QString& full_text() const { return full_text_; }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        show_fitted();
    }

  private:
    void show_fitted() {
        // The room QLabel leaves its text: inside the frame, less the margins and the indent
        // that a framed label takes when none is set.
        const QFontMetrics metrics = fontMetrics();
        const int shift =
            indent() >= 0 ? indent() : (frameWidth() > 0 ? metrics.horizontalAdvance(u'x') / 2 : 0);
        const int room = contentsRect().width() - 2 * margin() - shift;
        const bool fits = metrics.horizontalAdvance(full_text_) <= room;
        setText(fits ? full_text_
                     : metrics.elidedText(full_text_, Qt::ElideRight, std::max(0, room)));
        setToolTip(fits ? QString() : full_text_);
    }

    QString full_text_;
};

namespace {

// Right edges of the four parts in the opening window, in pixels from the window's left; a
// wider or narrower bar moves them in proportion.
constexpr std::array<int, MainWindow::status_part_count> status_part_right = {235, 470, 585, 700};

}  // namespace

void MainWindow::build_status_bar() {
    auto* bar = new QStatusBar(this);
    bar->setObjectName(QStringLiteral("status_bar"));
    bar->setSizeGripEnabled(false);
    bar->setFixedHeight(status_bar_height);
    bar->setFont(status_bar_font());
    for (int part = 0; part < status_part_count; ++part) {
        auto* label = new StatusPart(bar);
        label->setObjectName(QStringLiteral("status_part_%1").arg(part));
        label->setTextFormat(Qt::PlainText);
        label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        status_labels_[part] = label;
    }
    setStatusBar(bar);
    status_bar_ = bar;
    place_status_parts(client_width);
    bar->installEventFilter(this);
}

void MainWindow::place_status_parts(int bar_width) {
    int left = 0;
    for (int part = 0; part < status_part_count; ++part) {
        const int right = status_part_right[part] * bar_width / client_width;
        status_labels_[part]->setGeometry(left, 2, std::max(0, right - left - 2),
                                          status_bar_height - 3);
        left = right;
    }
}

void MainWindow::layout_main_window() {
    // Every control already sits where control_specs puts it; what is left is the window:
    // the opening client area below the menu bar, with the status bar as its last row, at
    // the top left of the screen.
    resize(client_width, menuBar()->sizeHint().height() + client_height);
    fit_screen();
}

void MainWindow::fit_screen() {
    const QScreen* where = screen();
    if (where == nullptr) {
        return;
    }
    const QRect room = where->availableGeometry();
    // The title bar and borders, once the desktop has drawn them.
    const QSize frame = frameGeometry().size() - geometry().size();
    const QSize inside = (room.size() - frame).expandedTo(QSize(1, 1));
    setMinimumSize(smallest_window.boundedTo(inside));
    if (width() > inside.width() || height() > inside.height()) {
        // A window cut in one direction gets a scroll bar across the other, and room for it
        // where the screen has that room, so it scrolls one way only.
        const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
        QSize fitted = size();
        if (height() > inside.height()) {
            fitted.rwidth() += bar;
        }
        if (width() > inside.width()) {
            fitted.rheight() += bar;
        }
        resize(fitted.boundedTo(inside));
    }
    move(room.topLeft());
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The frame is known only now; a window that with it overhangs the screen is fitted
    // once more, and only at the first showing, so a size the user chose stays.
    if (!fitted_) {
        fitted_ = true;
        fit_screen();
    }
}

void MainWindow::command(int id) {
    switch (id) {
        case control::exit_button:
        case control::menu_exit:
            close();
            return;
        case control::menu_save:
            command(control::save_button);
            return;
        default:
            break;
    }
    if (handle_server_command(*this, id)) {
        return;
    }
    if (handle_list_command(*this, id)) {
        return;
    }
    if (handle_switch_command(*this, id)) {
        return;
    }
    if (handle_https_command(*this, id)) {
        return;
    }
    if (handle_authority_command(*this, id)) {
        return;
    }
    handle_dialog_command(*this, id);
}

// Hides the controls of the settings pages only; the logs, the Control and Information groups and
// the tab bars are left alone. It does not depend on which page was shown, so it also works at the
// start, before there is a current page.
void MainWindow::hide_all_pages() {
    for (const auto& page : settings_pages()) {
        for (int id : page) {
            if (auto* widget = control<QWidget>(id)) {
                widget->hide();
            }
        }
    }
}

// Works in both directions: as the answer to a click on a tab, and as a call from code, in which
// case the bar is moved to the page as well.
void MainWindow::show_settings_page(int index) {
    hide_all_pages();
    const auto& pages = settings_pages();
    // QTabBar reports -1 when it has no current tab. Such an index leaves the area empty, since
    // the pages have already been hidden above.
    if (index < 0 || index >= static_cast<int>(pages.size())) {
        return;
    }
    for (int id : pages[index]) {
        if (auto* widget = control<QWidget>(id)) {
            widget->show();
        }
    }
    auto* tabs = control<QTabBar>(control::settings_tabs);
    // After a click the bar already stands on this index and nothing is left to do. The bound
    // against count() matters while the window is built: the call for page 0 comes before any tab
    // exists and then shows only the controls.
    if (tabs != nullptr && tabs->currentIndex() != index && index < tabs->count()) {
        // Without the blocker, setCurrentIndex would emit currentChanged and run this function a
        // second time from within itself. Signals are allowed again when the block ends.
        QSignalBlocker quiet(tabs);
        tabs->setCurrentIndex(index);
    }
}

// The counterpart for the logs, with a caption and a pane to each page. It first hides all four
// pairs, because they share the same place, and then shows one. The settings pages are not
// touched, so the two tab areas can be switched independently.
void MainWindow::show_log_page(int index) {
    for (const LogPage& page : log_pages) {
        for (int id : {page.caption, page.pane}) {
            if (auto* widget = control<QWidget>(id)) {
                widget->hide();
            }
        }
    }
    // An index outside 0 to 3 ends here with no log shown.
    if (index < 0 || index >= static_cast<int>(log_pages.size())) {
        return;
    }
    for (int id : {log_pages[index].caption, log_pages[index].pane}) {
        if (auto* widget = control<QWidget>(id)) {
            widget->show();
        }
    }
    // Lines that came while the pane was hidden were laid out for no view.
    show_newest_line(control<QPlainTextEdit>(log_pages[index].pane));
    auto* tabs = control<QTabBar>(control::log_tabs);
    // The same rule as for the settings tabs: the bar is moved only if it stands elsewhere and has
    // such a tab, and quietly, so that the change does not come back here as a signal.
    if (tabs != nullptr && tabs->currentIndex() != index && index < tabs->count()) {
        QSignalBlocker quiet(tabs);
        tabs->setCurrentIndex(index);
    }
}

void MainWindow::set_status_part(int part, const QString& text) {
    if (part >= 0 && part < status_part_count) {
        status_labels_[part]->set_full_text(text);
    }
}

QString MainWindow::status_part(int part) const {
    if (part < 0 || part >= status_part_count) {
        return {};
    }
    return status_labels_[part]->full_text();
}

// Fetches the text for each part anew and overwrites what was there. fromUtf8 makes its own copy,
// so the labels do not depend on the source text afterwards.
void MainWindow::refresh_status_bar() {
    for (int part = 0; part < status_part_count; ++part) {
        set_status_part(part, QString::fromUtf8(tarnovex::status_bar_text(part).text));
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The close sequence waits on the GUI thread; a second close arriving meanwhile (a
    // queued Exit, say) must not start it again.
    if (closing_) {
        event->ignore();
        return;
    }
    // Set before the sequence starts, because events are still handled while it waits and another
    // close may come in at that time.
    closing_ = true;
    bool closes = run_close_sequence(*this);
    // Cleared whatever the result. If the sequence refuses, the window stays open and a later
    // close has to be able to start it again.
    closing_ = false;
    if (closes) {
        event->accept();
        // Emitted only for a close that goes through. Since the application does not quit with its
        // last window, this signal is what ends the event loop. main connects it as queued, so
        // quit runs after this handler has returned and not in the middle of the event.
        emit closed();
    } else {
        event->ignore();
    }
}

MainWindow* build_main_window() {
    tarnovex::load_texts();
    install_qt_window_port();

    auto* window = new MainWindow;
    set_qt_port_window(window);
    for (const ButtonImage& entry : button_images) {
        QPixmap image = resource_image(entry.image);
        auto* button = window->control<QPushButton>(entry.button);
        if (button != nullptr && !image.isNull()) {
            // The image carries the button's words; the text stays for the screen readers.
            button->setAccessibleName(button->text());
            button->setToolTip(button->text());
            button->setText(QString());
            button->setIcon(QIcon(image));
            button->setIconSize(image.size());
        }
    }
    window->setWindowIcon(QIcon(resource_image(image::window_icon)));

    // A file that does not load shows its box (owned by the still hidden window) and ends
    // the process here.
    tarnovex::load_settings_or_exit();

    show_proxy_list(*window);
    show_user_agent_list(*window);
    show_send_rules(*window);
    show_recv_rules(*window);
    show_access_control(*window);
    show_https_page(*window);

    for (int id : {control::send_operation_combo, control::recv_operation_combo}) {
        auto* operations = window->control<QComboBox>(id);
        QStringList words = {QString::fromUtf8(tarnovex::text(tarnovex::word_change)),
                             QString::fromUtf8(tarnovex::text(tarnovex::word_delete)),
                             QString::fromUtf8(tarnovex::text(tarnovex::word_add))};
        words.sort();
        operations->addItems(words);
        operations->setCurrentIndex(0);
    }

    window->hide_all_pages();
    show_switches(*window);
    window->layout_main_window();

    {
        std::lock_guard<std::recursive_mutex> hold(tarnovex::settings_lock());
        window->control<QLabel>(control::port_value)
            ->setText(QString::fromUtf8(tarnovex::settings().TARN_PORT));
    }
    window->control<QLabel>(control::kind_value)->setText(QStringLiteral("None"));

    window->show_settings_page(0);
    window->show_log_page(0);

    auto* settings_tab_bar = window->control<QTabBar>(control::settings_tabs);
    for (int number = tarnovex::first_settings_tab; number <= tarnovex::last_settings_tab;
         ++number) {
        settings_tab_bar->addTab(QString::fromUtf8(tarnovex::text(number)));
    }
    settings_tab_bar->addTab(QString::fromUtf8(tarnovex::text(tarnovex::https_settings_tab)));
    settings_tab_bar->setCurrentIndex(0);
    auto* log_tab_bar = window->control<QTabBar>(control::log_tabs);
    for (int number = tarnovex::first_log_tab; number <= tarnovex::last_log_tab; ++number) {
        log_tab_bar->addTab(QString::fromUtf8(tarnovex::text(number)));
    }
    log_tab_bar->setCurrentIndex(0);

    window->show();
    window->repaint();
    window->refresh_status_bar();
    // After the window is up, so that a box about the authority's files stands over it.
    start_authority(*window);
    return window;
}
