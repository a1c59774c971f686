// The About, How to use and batch registration dialogs. Each is modal over the main window
// and ends only through its own button. Escape presses the one that changes nothing (OK,
// Close, Exit); the close box does nothing.
//
// A batch registration registers the entries of its edit one by one, each on a worker like a
// single registration, and stops at the first entry that is refused or times out. Entries
// already registered leave the edit as they go, so after a stop the edit starts with the
// entry to correct and holds everything not yet registered.
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/bounded_text.h"
#include "common/controls.h"
#include "common/message_output.h"
#include "common/results.h"
#include "common/texts.h"
#include "common/timing.h"
#include "common/window_port.h"
#include "common/worker.h"
#include "settings/list_edits.h"
#include "settings/view_text.h"
#include "ui/commands.h"
#include "ui/keyboard.h"
#include "ui/main_window.h"
#include "ui/window_font.h"

using namespace tarnovex;

namespace {

enum class DialogKind { about, how_to_use, batch_proxies, batch_user_agents };

// Texts of the dialogs themselves, as their templates hold them.
constexpr const char* about_caption = "About TARNOVEX";
constexpr const char* how_to_use_caption = "How to...";
constexpr const char* how_to_use_text = "Please refer to the explanation of HP.";
constexpr const char* batch_proxies_caption = "Batch registration of proxy server";
constexpr const char* batch_proxies_text =
    "Please write in the line one by one. Please make the format like proxyserver:8080\n"
    " TARNOVEX registers up to 4096 kilobytes at a time. ";
constexpr const char* batch_user_agents_caption = "Batch registration of User-Agent";
constexpr const char* batch_user_agents_text =
    "Please write in the line one by one. r\n TARNOVEX registers up to 4096 kilobytes at a time.";

class CommandDialog final : public QDialog {
  public:
    CommandDialog(MainWindow& window, DialogKind kind, const char* caption)
        : QDialog(&window, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
          kind_(kind) {
        setWindowTitle(QString::fromUtf8(caption));
        setFont(window_font());
        setModal(true);
    }
    DialogKind kind() const { return kind_; }
    // The button Escape presses.
    void set_harmless_button(QPushButton* button) { harmless_ = button; }

  protected:
    void reject() override {
        // Through the button, so its command runs as for a click.
        if (harmless_ != nullptr) {
            harmless_->click();
        }
    }

  private:
    DialogKind kind_;
    QPointer<QPushButton> harmless_;
};

// The dialog that is open now; its buttons' commands act on it.
QPointer<CommandDialog> open_dialog;

QString shown(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

CommandButton* add_button(MainWindow& window, QWidget& dialog, QBoxLayout& row, int id,
                          const char* label) {
    auto* button = new CommandButton(QString::fromUtf8(label), &dialog);
    button->setObjectName(QString::number(id));
    // Return presses the button that has the focus, and only that one: Return in the edit
    // must not register a half-typed batch.
    button->setAutoDefault(false);
    QObject::connect(button, &QPushButton::clicked, &dialog,
                     [&window, id] { handle_dialog_command(window, id); });
    row.addWidget(button);
    return button;
}

QLabel* add_bitmap(QWidget& dialog, QBoxLayout& layout) {
    auto* bitmap = new QLabel(&dialog);
    bitmap->setObjectName(QString::number(image::dialog_bitmap));
    bitmap->setPixmap(resource_image(image::dialog_bitmap));
    layout.addWidget(bitmap);
    return bitmap;
}

void run_dialog(CommandDialog& dialog) {
    QPointer<CommandDialog> outer = open_dialog;
    open_dialog = &dialog;
    dialog.exec();
    open_dialog = outer;
}

void open_about(MainWindow& window) {
    CommandDialog dialog(window, DialogKind::about, about_caption);
    dialog.setObjectName(QStringLiteral("about"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* top = new QHBoxLayout;
    layout->addLayout(top);
    add_bitmap(dialog, *top);
    auto* about = new QLabel(&dialog);
    about->setObjectName(QString::number(control::about_text));
    about->setText(QStringLiteral("TARNOVEX\n\nVersion 1.8\n\n") +
                   QString::fromUtf8(about_notice_first_line) + QLatin1Char('\n') +
                   QString::fromUtf8(about_notice_second_line));
    top->addWidget(about, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    layout->addLayout(buttons);
    auto* ok = add_button(window, dialog, *buttons, control::about_ok_button, "OK");
    ok->setDefault(true);
    dialog.set_harmless_button(ok);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    run_dialog(dialog);
}

// An installed program names the README that the install put beside it; a program run from
// its build tree has none there and keeps the general text.
QString help_address_text() {
    const QString readme = QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                           QStringLiteral("/" TARNOVEX_DOC_FROM_BIN "/README.md"));
    if (QFileInfo::exists(readme)) {
        return readme;
    }
    return QString::fromUtf8(help_address);
}

void open_how_to_use(MainWindow& window) {
    CommandDialog dialog(window, DialogKind::how_to_use, how_to_use_caption);
    dialog.setObjectName(QStringLiteral("IDD_USE"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* top = new QHBoxLayout;
    layout->addLayout(top);
    add_bitmap(dialog, *top);
    auto* texts = new QVBoxLayout;
    top->addLayout(texts, 1);
    texts->addWidget(new QLabel(QString::fromUtf8(how_to_use_text), &dialog));
    auto* address = new QLabel(help_address_text(), &dialog);
    address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(address);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    layout->addLayout(buttons);
    auto* close = add_button(window, dialog, *buttons, control::how_to_use_close_button, "Close");
    close->setDefault(true);
    dialog.set_harmless_button(close);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    run_dialog(dialog);
}

void open_batch(MainWindow& window, bool proxies) {
    CommandDialog dialog(window,
                         proxies ? DialogKind::batch_proxies : DialogKind::batch_user_agents,
                         proxies ? batch_proxies_caption : batch_user_agents_caption);
    dialog.setObjectName(QString::fromLatin1(proxies ? "IDD_MANYPROXY" : "IDD_MANYUA"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* explanation = new QLabel(
        QString::fromUtf8(proxies ? batch_proxies_text : batch_user_agents_text), &dialog);
    layout->addWidget(explanation);
    // Tab leaves the edit for the buttons; Ctrl+Tab types a tab.
    auto* edit = new BatchEdit(&dialog);
    edit->setObjectName(QString::number(control::batch_edit));
    edit->setAccessibleName(
        QString::fromUtf8(proxies ? "Proxy servers, one a line" : "User-Agents, one a line"));
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    edit->setMinimumSize(414, 176);
    layout->addWidget(edit, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    layout->addLayout(buttons);
    add_button(window, dialog, *buttons,
               proxies ? control::batch_proxies_register_button
                       : control::batch_user_agents_register_button,
               "Registration");
    dialog.set_harmless_button(add_button(
        window, dialog, *buttons,
        proxies ? control::batch_proxies_exit_button : control::batch_user_agents_exit_button,
        "Exit"));
    edit->setFocus();
    run_dialog(dialog);
}

// The box of a refused entry, with the caption of every refused registration.
void refuse(int box_text) {
    show_message_box(text(box_text), text(caption_registration_failed), box_ok);
}

// Checks one entry and, when it passes, registers it on a worker. True when the entry is now
// in the list; false when the batch stops here (its box or time-out line was shown).
bool register_entry(const std::string& entry, bool proxies) {
    // The validators read C texts: an entry with a NUL in it would be checked only up to it.
    bool has_nul = entry.find('\0') != std::string::npos;
    if (proxies) {
        if (has_nul || entry.size() <= 3 || entry.find(':') == std::string::npos) {
            refuse(msg_proxy_invalid);
            return false;
        }
        int valid = validate_proxy("0", "0", "1", entry.c_str());
        if (valid != 1) {
            refuse(valid == -2 ? msg_proxy_list_full : msg_proxy_invalid);
            return false;
        }
        ProxyAddRequest request = make_proxy_request("0", "0", "1", entry.c_str());
        // Shared, so that a worker that outlives the wait still writes into memory it owns.
        auto added = std::make_shared<std::atomic<int>>(result_quiet);
        if (run_worker_and_wait([request, added] { added->store(add_new_proxy(request)); },
                                timing().batch_entry_wait_ms,
                                text(msg_proxy_add_failed)) != WorkerResult::ended) {
            return false;
        }
        // Listed already, by an earlier line of this batch or before it.
        if (added->load() != result_ok) {
            refuse(msg_proxy_invalid);
            return false;
        }
        return true;
    }
    int valid = has_nul ? -1 : validate_user_agent(entry.c_str());
    if (valid != 1) {
        refuse(valid == -2 ? msg_user_agent_list_full : msg_user_agent_invalid);
        return false;
    }
    UserAgentAddRequest request = make_user_agent_request(entry.c_str());
    return run_worker_and_wait([request] { add_user_agent(request); }, timing().batch_entry_wait_ms,
                               text(msg_user_agent_add_failed)) == WorkerResult::ended;
}

void batch_register(MainWindow& window, CommandDialog& dialog, bool proxies) {
    auto* edit = dialog.findChild<QPlainTextEdit*>(QString::number(control::batch_edit));
    if (edit == nullptr) {
        return;
    }
    // Every line break as CR LF, so the length counts a break as two characters, as the
    // limit was always counted, and the entries leave the text entry and break together.
    QByteArray typed = edit->toPlainText().toUtf8();
    std::string batch = batch_text_with_crlf(
        std::string_view(typed.constData(), static_cast<std::size_t>(typed.size())));
    qsizetype length = shown(batch).size();
    if (length > static_cast<qsizetype>(batch_text_limit)) {
        char caption[32];
        format_bounded(caption, sizeof caption, proxies ? "%dKB." : "%dKB",
                       static_cast<int>(std::min<qsizetype>(length, 0x7fffffff)));
        show_message_box(text(msg_batch_too_long), caption, box_ok);
        return;
    }
    batch += "\r\n";
    clean_batch_text(batch);
    edit->setPlainText(shown(batch_text_with_lf(batch)));

    const std::vector<std::string> entries = split_batch_entries(batch);
    if (entries.empty()) {
        return;
    }
    auto* list =
        window.control<QListWidget>(proxies ? control::proxy_list : control::user_agent_list);
    for (const std::string& entry : entries) {
        if (!register_entry(entry, proxies)) {
            return;
        }
        if (list != nullptr) {
            list->addItem(shown(entry));
        }
        batch.erase(0, std::min(entry.size() + 2, batch.size()));
        edit->setPlainText(shown(batch_text_with_lf(batch)));
        append_output_line(entry.c_str(), text(proxies ? msg_proxy_added : msg_user_agent_added),
                           "save");
        dialog.repaint();
    }
    show_message_box(text(msg_batch_registered), text(caption_registration_complete), box_ok);
}

}  // namespace

bool handle_dialog_command(MainWindow& window, int id) {
    switch (id) {
        case control::menu_about:
            open_about(window);
            return true;
        case control::menu_how_to_use:
            open_how_to_use(window);
            return true;
        case control::proxy_batch_button:
            open_batch(window, true);
            return true;
        case control::user_agent_batch_button:
            open_batch(window, false);
            return true;
        case control::batch_proxies_register_button:
        case control::batch_user_agents_register_button: {
            bool proxies = id == control::batch_proxies_register_button;
            DialogKind wanted = proxies ? DialogKind::batch_proxies : DialogKind::batch_user_agents;
            if (open_dialog && open_dialog->kind() == wanted) {
                batch_register(window, *open_dialog, proxies);
            }
            return true;
        }
        case control::about_ok_button:
        case control::batch_proxies_exit_button:
        case control::batch_user_agents_exit_button:
        case control::how_to_use_close_button:
            if (open_dialog) {
                open_dialog->accept();
            }
            return true;
        default:
            return false;
    }
}
