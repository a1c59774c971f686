#pragma once
// Pieces the list and switch commands share: reading a control's text the way the commands
// read it, the selected line of a list box, and the marks of a group of radio buttons.
//
// A command reads an edit into a fixed buffer of `bound` bytes (terminating zero included):
// the text is cut to bound - 1 bytes of its UTF-8 form, so it always fits the edit requests
// of settings/list_edits.h. A control that is missing reads as empty and takes no marks.
#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <cstddef>

#include "common/bounded_text.h"
#include "ui/main_window.h"

namespace ui_commands {

// Bytes the list commands read from their edits, terminating zero included. A proxy or user
// agent read this way is one character shorter than the longest the lists hold.
constexpr std::size_t proxy_read_bound = 216;
constexpr std::size_t user_agent_read_bound = 216;
constexpr std::size_t rule_name_read_bound = 64;
constexpr std::size_t rule_value_read_bound = 155;
constexpr std::size_t rule_operation_read_bound = 7;
// These three take one character more than an entry may hold, so that a longer text is
// refused whole instead of being cut to something valid.
constexpr std::size_t https_port_read_bound = 7;
constexpr std::size_t pass_host_read_bound = 254;
constexpr std::size_t extra_ca_read_bound = 254;

inline void read_bytes(const QString& text, char* buffer, std::size_t bound) {
    QByteArray bytes = text.toUtf8();
    tarnovex::copy_bounded(
        buffer, bound, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

template <std::size_t N>
void read_edit(const MainWindow& window, int id, char (&buffer)[N]) {
    auto* edit = window.control<QLineEdit>(id);
    read_bytes(edit != nullptr ? edit->text() : QString(), buffer, N);
}

template <std::size_t N>
void read_combo(const MainWindow& window, int id, char (&buffer)[N]) {
    auto* combo = window.control<QComboBox>(id);
    read_bytes(combo != nullptr ? combo->currentText() : QString(), buffer, N);
}

// The whole length of an edit's text in bytes, before any cut.
inline std::size_t edit_length(const MainWindow& window, int id) {
    auto* edit = window.control<QLineEdit>(id);
    return edit != nullptr ? static_cast<std::size_t>(edit->text().toUtf8().size()) : 0;
}

inline void clear_edit(const MainWindow& window, int id) {
    if (auto* edit = window.control<QLineEdit>(id)) {
        edit->clear();
    }
}

// The row of the selected line, or -1 when no line is selected.
inline int selected_row(const MainWindow& window, int list_id) {
    auto* list = window.control<QListWidget>(list_id);
    if (list == nullptr) {
        return -1;
    }
    const QList<QListWidgetItem*> items = list->selectedItems();
    return items.isEmpty() ? -1 : list->row(items.first());
}

// Selects the line at `row`; a row with no line leaves nothing selected.
inline void select_row(const MainWindow& window, int list_id, int row) {
    auto* list = window.control<QListWidget>(list_id);
    if (list == nullptr) {
        return;
    }
    list->clearSelection();
    if (row >= 0 && row < list->count()) {
        list->setCurrentRow(row);
        list->item(row)->setSelected(true);
    }
}

inline void set_mark(const MainWindow& window, int id, bool checked) {
    if (auto* button = window.control<QAbstractButton>(id)) {
        button->setChecked(checked);
    }
}

}  // namespace ui_commands
