#include "ui/qt_window_port.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTextCursor>
#include <QThread>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/window_port.h"
#include "ui/busy_cursor.h"
#include "ui/main_window.h"
#include "ui/message_dialog.h"

namespace {

struct PaneState {
    QPointer<QPlainTextEdit> pane;  // the widget `bytes` belongs to
    QString bytes;                  // what the core wrote, one byte per character
    int limit = -1;
    // The widget leaves out the line break that ends the text: shown, it would be an empty
    // last line, and the two-line output pane would show one report line instead of two.
    bool final_break_hidden = false;
};

// Everything below except the queue itself is touched on the GUI thread only.
struct PortState {
    std::mutex queue_lock;
    std::deque<std::function<void()>> queue;
    bool draining = false;
    // Created once and never deleted: an engine thread that read the port just before an
    // uninstall may still post to it.
    std::atomic<QObject*> receiver{nullptr};
    QPointer<MainWindow> window;
    std::map<int, PaneState> panes;
};

PortState& state() {
    static PortState* port = new PortState;
    return *port;
}

bool on_gui_thread() {
    QObject* receiver = state().receiver;
    return receiver != nullptr && QThread::currentThread() == receiver->thread();
}

// Runs the queued calls in order. A call that writes to the port again (a box opening its
// own event loop, say) only queues: this loop picks it up behind the others.
void drain() {
    PortState& port = state();
    if (port.draining) {
        return;
    }
    port.draining = true;
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> hold(port.queue_lock);
            if (port.queue.empty()) {
                break;
            }
            job = std::move(port.queue.front());
            port.queue.pop_front();
        }
        job();
    }
    port.draining = false;
}

void carry_out(std::function<void()> job) {
    PortState& port = state();
    {
        std::lock_guard<std::mutex> hold(port.queue_lock);
        port.queue.push_back(std::move(job));
    }
    if (on_gui_thread()) {
        drain();
    } else if (QObject* receiver = port.receiver.load()) {
        QMetaObject::invokeMethod(receiver, drain, Qt::QueuedConnection);
    }
}

QWidget* window_control(int id) {
    MainWindow* window = state().window;
    return window != nullptr ? window->control<QWidget>(id) : nullptr;
}

// ---- panes ------------------------------------------------------------------------------

// The widget shows CR LF, a lone CR and a lone LF each as one line break.
QString shown_form(const QString& bytes) {
    QString shown;
    shown.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        QChar c = bytes[i];
        if (c == QLatin1Char('\r')) {
            if (i + 1 < bytes.size() && bytes[i + 1] == QLatin1Char('\n')) {
                ++i;
            }
            shown += QLatin1Char('\n');
        } else {
            shown += c;
        }
    }
    return shown;
}

// How many widget characters the first `cut` bytes of `bytes` take.
qsizetype shown_length_of_start(const QString& bytes, qsizetype cut) {
    qsizetype shown = 0;
    for (qsizetype i = 0; i < cut; ++i) {
        if (bytes[i] == QLatin1Char('\r') && i + 1 < bytes.size() &&
            bytes[i + 1] == QLatin1Char('\n')) {
            if (i + 1 < cut) {
                ++i;  // the whole pair goes: one line break
                ++shown;
            }
            // A cut between CR and LF leaves the line break, which now stands for the LF.
            continue;
        }
        ++shown;
    }
    return shown;
}

PaneState* pane_state(int id) {
    auto* pane = qobject_cast<QPlainTextEdit*>(window_control(id));
    if (pane == nullptr) {
        return nullptr;
    }
    PaneState& entry = state().panes[id];
    if (entry.pane != pane) {
        // A new window: its pane starts empty.
        entry.pane = pane;
        entry.bytes.clear();
        entry.final_break_hidden = false;
        pane->setUndoRedoEnabled(false);
    }
    return &entry;
}

void cut_start(PaneState& entry, qsizetype cut) {
    if (cut <= 0) {
        return;
    }
    cut = std::min(cut, entry.bytes.size());
    qsizetype shown_cut = shown_length_of_start(entry.bytes, cut);
    entry.bytes.remove(0, cut);
    QTextCursor cursor(entry.pane->document());
    cursor.setPosition(0);
    cursor.setPosition(static_cast<int>(shown_cut), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

void append_end(PaneState& entry, const QString& text) {
    if (text.isEmpty()) {
        return;
    }
    QString shown = shown_form(text);
    // A CR at the end of the pane and an LF at the start of the text are one line break.
    if (entry.bytes.endsWith(QLatin1Char('\r')) && text.startsWith(QLatin1Char('\n'))) {
        shown.remove(0, 1);
    }
    entry.bytes += text;
    QTextCursor cursor(entry.pane->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(shown);
}

void keep_within_limit(PaneState& entry) {
    if (entry.limit >= 0 && entry.bytes.size() > entry.limit) {
        cut_start(entry, entry.bytes.size() - entry.limit);
    }
}

// Every change of a pane's text goes through here: the widget's text is the shown form of
// `bytes` without its final line break, and the newest line is in view afterwards.
template <class Change>
void change_pane(PaneState& entry, Change change) {
    QPlainTextEdit* pane = entry.pane;
    if (entry.final_break_hidden) {
        QTextCursor cursor(pane->document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(QStringLiteral("\n"));
        entry.final_break_hidden = false;
    }
    change(entry);
    if (entry.bytes.endsWith(QLatin1Char('\n')) || entry.bytes.endsWith(QLatin1Char('\r'))) {
        QTextCursor cursor(pane->document());
        cursor.movePosition(QTextCursor::End);
        cursor.deletePreviousChar();
        entry.final_break_hidden = true;
    }
    show_newest_line(pane);
}

// ---- the port's members -------------------------------------------------------------------

void apply_control_text(int id, const QString& text) {
    QWidget* target = window_control(id);
    if (auto* label = qobject_cast<QLabel*>(target)) {
        label->setText(text);
    } else if (auto* edit = qobject_cast<QLineEdit*>(target)) {
        edit->setText(text);
        edit->setCursorPosition(0);
    } else if (auto* button = qobject_cast<QAbstractButton*>(target)) {
        button->setText(text);
    } else if (auto* group = qobject_cast<QGroupBox*>(target)) {
        group->setTitle(text);
    } else if (qobject_cast<QPlainTextEdit*>(target) != nullptr) {
        change_pane(*pane_state(id), [&text](PaneState& entry) {
            cut_start(entry, entry.bytes.size());
            append_end(entry, text);
        });
    }
}

void port_set_control_text(int id, const char* text) {
    QString copy = QString::fromUtf8(text != nullptr ? text : "");
    carry_out([id, copy] { apply_control_text(id, copy); });
}

void port_set_pane_limit(int id, int limit) {
    carry_out([id, limit] {
        state().panes[id].limit = limit < 0 ? 0 : limit;
        if (PaneState* entry = pane_state(id)) {
            change_pane(*entry, keep_within_limit);
        }
    });
}

void port_edit_pane(int id, int cut, const char* text) {
    QString copy = QString::fromLatin1(text != nullptr ? text : "");
    carry_out([id, cut, copy] {
        PaneState* entry = pane_state(id);
        if (entry == nullptr) {
            return;
        }
        change_pane(*entry, [cut, &copy](PaneState& changed) {
            cut_start(changed, cut);
            append_end(changed, copy);
            keep_within_limit(changed);
        });
    });
}

int port_message_box(const char* text, const char* caption, int kind) {
    if (kind != tarnovex::box_ok && kind != tarnovex::box_yes_no_cancel) {
        return 0;
    }
    QString shown_text = QString::fromUtf8(text != nullptr ? text : "");
    QString shown_caption = QString::fromUtf8(caption != nullptr ? caption : "");
    if (on_gui_thread()) {
        drain();
        return run_message_dialog(state().window, shown_text, shown_caption, kind);
    }
    if (kind == tarnovex::box_ok) {
        // The caller does not wait, and neither does the window, yet the box is as modal as
        // one the window opens itself: nothing in the window can be used past it unread.
        carry_out([shown_text, shown_caption] {
            auto* dialog =
                new MessageDialog(state().window, shown_text, shown_caption, tarnovex::box_ok);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->setWindowModality(Qt::ApplicationModal);
            QObject::connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
            dialog->show();
        });
        return 0;
    }
    // A question needs its answer, so this caller waits; the window never waits for it.
    auto answer = std::make_shared<std::promise<int>>();
    std::future<int> answered = answer->get_future();
    carry_out([shown_text, shown_caption, answer] {
        answer->set_value(run_message_dialog(state().window, shown_text, shown_caption,
                                             tarnovex::box_yes_no_cancel));
    });
    try {
        return answered.get();
    } catch (const std::future_error&) {
        // The port was uninstalled before the question was asked: nothing was answered.
        return tarnovex::answer_cancel;
    }
}

}  // namespace

void show_newest_line(QPlainTextEdit* pane) {
    if (pane == nullptr) {
        return;
    }
    QTextCursor cursor = pane->textCursor();
    cursor.movePosition(QTextCursor::End);
    pane->setTextCursor(cursor);
    pane->ensureCursorVisible();
    QScrollBar* scroll = pane->verticalScrollBar();
    scroll->setValue(scroll->maximum());
}

void install_qt_window_port() {
    PortState& port = state();
    if (port.receiver.load() == nullptr) {
        port.receiver.store(new QObject);
    }
    tarnovex::install_window_port(tarnovex::WindowPort{port_set_control_text, port_set_pane_limit,
                                                       port_edit_pane, port_message_box});
    install_busy_cursor_for_waits();
}

void set_qt_port_window(MainWindow* window) {
    state().window = window;
}

void uninstall_qt_window_port() {
    tarnovex::reset_window_port();
    uninstall_busy_cursor_for_waits();
    PortState& port = state();
    {
        std::lock_guard<std::mutex> hold(port.queue_lock);
        port.queue.clear();
    }
    port.window = nullptr;
    port.panes.clear();
}

QString qt_port_pane_text(int id) {
    auto found = state().panes.find(id);
    return found != state().panes.end() && found->second.pane ? found->second.bytes : QString();
}

int qt_port_pane_limit(int id) {
    auto found = state().panes.find(id);
    return found != state().panes.end() ? found->second.limit : -1;
}
