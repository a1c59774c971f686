// The settings as the window shows them. What each control shows is decided in
// settings/view_text.h from copies made under the settings lock; here the copies only reach
// the widgets, so no box or widget call ever runs with the lock held.
#include <QAbstractButton>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <string>
#include <vector>

#include "common/controls.h"
#include "common/message_output.h"
#include "common/texts.h"
#include "common/window_port.h"
#include "settings/view_text.h"
#include "ui/commands.h"
#include "ui/main_window.h"

using namespace tarnovex;

namespace {

QString shown(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The list boxes do not sort, so line i stays entry i.
void refill(const MainWindow& window, int id, const std::vector<std::string>& lines) {
    auto* list = window.control<QListWidget>(id);
    if (list == nullptr) {
        return;
    }
    list->clear();
    for (const std::string& line : lines) {
        list->addItem(shown(line));
    }
}

void set_checked(const MainWindow& window, int id, bool checked) {
    if (auto* button = window.control<QAbstractButton>(id)) {
        button->setChecked(checked);
    }
}

// A line break, the label, ":" and the value at the end of the debug pane.
void append_debug_line(const MainWindow& window, const std::string& label,
                       const std::string& value) {
    auto* pane = window.control<QPlainTextEdit>(control::debug_pane);
    if (pane == nullptr) {
        return;
    }
    QTextCursor end(pane->document());
    end.movePosition(QTextCursor::End);
    end.insertText(QStringLiteral("\n") + shown(label) + QLatin1Char(':') + shown(value));
}

}  // namespace

void show_proxy_list(MainWindow& window) {
    refill(window, control::proxy_list, proxy_list_lines());
}

void show_user_agent_list(MainWindow& window) {
    refill(window, control::user_agent_list, user_agent_list_lines());
}

void show_send_rules(MainWindow& window) {
    refill(window, control::send_rule_list, send_rule_lines());
}

void show_recv_rules(MainWindow& window) {
    refill(window, control::recv_rule_list, recv_rule_lines());
}

void show_switches(MainWindow& window) {
    for (const SwitchMark& mark : switch_marks()) {
        if (mark.check_id == 0) {
            show_message_box(text(caption_error), "error", box_ok);
        } else {
            set_checked(window, mark.check_id, true);
        }
    }
}

void show_access_control(MainWindow& window) {
    AccessControlView view = access_control_view();
    // Both choices are set, so the view is right whether or not the toolkit keeps the two
    // buttons exclusive.
    set_checked(window, control::passive_choice, view.checked_id == control::passive_choice);
    set_checked(window, control::local_choice, view.checked_id == control::local_choice);
    if (auto* first = window.control<QLineEdit>(control::first_address_edit)) {
        first->setText(shown(view.first));
    }
    if (auto* last = window.control<QLineEdit>(control::last_address_edit)) {
        last->setText(shown(view.last));
    }
}

void dump_settings_debug(MainWindow& window) {
    auto* pane = window.control<QPlainTextEdit>(control::debug_pane);
    if (pane == nullptr) {
        return;
    }
    pane->clear();
    for (const DumpLine& line : settings_dump_lines()) {
        append_debug_line(window, line.label, line.value);
    }
}
