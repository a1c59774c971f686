// The buttons of the Tug, Cookie, AccessControl and OtherSetting pages. Each sends one
// setting command to a worker the window waits for.
//
// The radio buttons of these pages do not check themselves: a button gets its mark, and the
// rest of its group loses theirs, only once the change has been made, so the marks always
// show the settings. Only the two access-control choices are automatic and show the click
// at once, even when the change is then refused.
#include <cstring>
#include <mutex>

#include "common/bounded_text.h"
#include "common/controls.h"
#include "common/message_output.h"
#include "common/texts.h"
#include "common/timing.h"
#include "common/window_port.h"
#include "common/worker.h"
#include "settings/list_edits.h"
#include "settings/settings.h"
#include "settings/switch_tables.h"
#include "ui/command_support.h"
#include "ui/commands.h"
#include "ui/main_window.h"

namespace {

using namespace tarnovex;
using ui_commands::edit_length;
using ui_commands::read_edit;
using ui_commands::set_mark;

// A range field is read whole: its length was tested first.
constexpr std::size_t range_read_bound = range_field_max + 1;

bool apply(const SettingCommand& command, int timeout_text) {
    return run_worker_and_wait([command] { apply_setting_command(command); },
                               timing().setting_wait_ms, text(timeout_text)) == WorkerResult::ended;
}

void report(int text_number) {
    append_output_line(text(text_number), " ", "save");
}

void switch_tag(MainWindow& window, const TagSwitchRow& row, bool dele) {
    if (!apply(make_setting_command(dele ? row.dele_code : row.pass_code, ""), tag_timeout_text)) {
        return;
    }
    set_mark(window, row.dele_id, dele);
    set_mark(window, row.pass_id, !dele);
    report(dele ? row.dele_report : row.pass_report);
}

void switch_option(MainWindow& window, const OptionSwitchRow& row) {
    if (!apply(make_setting_command(row.keyword, row.value), row.timeout_text)) {
        return;
    }
    for (const OptionSwitchRow& other : option_switch_rows) {
        if (std::strcmp(other.keyword, row.keyword) == 0) {
            set_mark(window, other.button_id, other.button_id == row.button_id);
        }
    }
    report(row.report_text);
    if (row.status_part >= 0) {
        window.set_status_part(row.status_part, QString::fromUtf8(text(row.status_text)));
    }
}

void choose_local(MainWindow& window) {
    set_mark(window, control::local_choice, true);
    set_mark(window, control::passive_choice, false);
    if (!apply(make_setting_command("local", ""), msg_local_failed)) {
        return;
    }
    report(msg_local_set);
    show_message_box(text(msg_restart_to_apply), text(caption_explanation), box_ok);
}

void set_range(MainWindow& window) {
    set_mark(window, control::passive_choice, true);
    set_mark(window, control::local_choice, false);
    char first[range_read_bound];
    char last[range_read_bound];
    char joined[range_text_capacity];
    if (!range_field_lengths_ok(edit_length(window, control::first_address_edit),
                                edit_length(window, control::last_address_edit))) {
        show_message_box(text(msg_range_invalid), text(caption_range_invalid), box_ok);
        return;
    }
    read_edit(window, control::first_address_edit, first);
    read_edit(window, control::last_address_edit, last);
    if (check_range_fields(first, last, joined) != 1) {
        show_message_box(text(msg_range_invalid), text(caption_range_invalid), box_ok);
        return;
    }
    if (!apply(make_setting_command("passive", joined), msg_range_failed)) {
        return;
    }
    append_output_line(text(msg_range_set), joined, "save");
    show_message_box(text(msg_restart_to_apply), text(caption_explanation), box_ok);
}

void choose_passive(MainWindow& window) {
    set_mark(window, control::local_choice, false);
    set_mark(window, control::passive_choice, true);
    if (!range_field_lengths_ok(edit_length(window, control::first_address_edit),
                                edit_length(window, control::last_address_edit))) {
        show_message_box(text(msg_range_push_set), text(caption_explanation), box_ok);
        return;
    }
    set_range(window);
}

void register_port(MainWindow& window) {
    char port[port_read_limit];
    read_edit(window, control::port_edit, port);
    FieldCheck check = check_port_text(port);
    if (!check.accepted) {
        show_message_box(text(check.box_text), text(check.box_caption), box_ok);
        return;
    }
    if (!apply(make_setting_command("port", port), msg_port_change_failed)) {
        return;
    }
    // The running listener keeps its port until the next start; the box says so. The
    // change writes no report line, yet it is a change the next Save must keep: without the
    // flag, Exit would close without asking and the file would keep the old port.
    char shown[sizeof(Settings::TARN_PORT)];
    {
        std::lock_guard<std::recursive_mutex> hold(settings_lock());
        copy_text(shown, settings().TARN_PORT);
    }
    window_port().set_control_text(control::port_value, shown);
    mark_changed_since_save();
    show_message_box(text(msg_port_changed), text(caption_server_not_started), box_ok);
}

}  // namespace

bool handle_switch_command(MainWindow& window, int id) {
    bool dele = false;
    if (const TagSwitchRow* row = find_tag_switch(id, &dele)) {
        switch_tag(window, *row, dele);
        return true;
    }
    if (const OptionSwitchRow* row = find_option_switch(id)) {
        switch_option(window, *row);
        return true;
    }
    switch (id) {
        case control::local_choice:
            choose_local(window);
            return true;
        case control::passive_choice:
            choose_passive(window);
            return true;
        case control::range_set_button:
            set_range(window);
            return true;
        case control::port_register_button:
            register_port(window);
            return true;
        default:
            return false;
    }
}
