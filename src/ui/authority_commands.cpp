// The certificate authority on the HTTPS page: its fingerprint, Export, New, and what
// choosing Inspect (or starting in Inspect) needs of it.
//
// The authority's files are the user's: a damaged pair is replaced only after a Yes to a box
// that names what is wrong, and only the certificate is ever written anywhere else. The key
// never reaches a box, a pane or a file the user picks. The authority functions take their
// own lock and make a key in a few milliseconds, so they run on the window's thread with the
// busy cursor instead of on a worker.
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <string>

#include "common/bounded_text.h"
#include "common/controls.h"
#include "common/message_output.h"
#include "common/texts.h"
#include "common/window_port.h"
#include "settings/settings.h"
#include "tls/authority.h"
#include "ui/busy_cursor.h"
#include "ui/commands.h"
#include "ui/main_window.h"

namespace {

using namespace tarnovex;

// The program's folder, beside "data".
const std::string authority_folder = ".";

// A box whose text is one of the texts with its %s filled in; the reason may be as long as
// it likes, the box takes what fits.
int reason_box(int text_number, const std::string& reason, int kind) {
    char shown[box_text_capacity];
    format_bounded(shown, sizeof shown, text(text_number), reason.c_str());
    return show_message_box(shown, text(caption_authority), kind);
}

void report_new_authority() {
    append_output_line(ca_certificate_file_name, text(msg_authority_made), "output");
}

// Makes a new pair over whatever is there. true when it is loaded; else its box was shown.
bool make_new_authority() {
    AuthorityStatus made;
    {
        BusyCursor busy;
        made = make_authority(authority_folder);
    }
    if (made.state != AuthorityState::ready) {
        reason_box(msg_authority_failed, made.reason, box_ok);
        return false;
    }
    return true;
}

// A damaged pair: the box with the reason, and a new pair only on Yes. Any other answer
// leaves the files as they are.
bool replace_damaged_authority(const std::string& reason) {
    if (reason_box(msg_authority_damaged, reason, box_yes_no_cancel) != answer_yes) {
        return false;
    }
    if (!make_new_authority()) {
        return false;
    }
    report_new_authority();
    return true;
}

// The loaded authority, or the folder's, or a new one where there is none (reported, as
// the browser must be told to trust it). A damaged pair asks first. true when one is loaded
// at the end.
bool authority_for_inspect() {
    if (authority_ready()) {
        return true;
    }
    AuthorityStatus status;
    {
        BusyCursor busy;
        status = load_authority(authority_folder);
    }
    switch (status.state) {
        case AuthorityState::ready:
            return true;
        case AuthorityState::damaged:
            return replace_damaged_authority(status.reason);
        case AuthorityState::missing:
            break;
    }
    if (!make_new_authority()) {
        return false;
    }
    report_new_authority();
    return true;
}

void export_certificate(MainWindow& window) {
    if (!authority_ready()) {
        show_message_box(text(msg_authority_none), text(caption_authority), box_ok);
        return;
    }
    // The home folder, not the program's: a copy saved over the authority's own file would
    // look like a second one.
    QFileDialog dialog(&window, QString::fromUtf8(text(caption_authority_export)),
                       QDir::homePath());
    dialog.setObjectName(QStringLiteral("export_authority_dialog"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(
        {QStringLiteral("PEM certificate (*.pem *.crt)"), QStringLiteral("All files (*)")});
    dialog.selectFile(QString::fromLatin1(ca_certificate_file_name));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return;
    }
    const QByteArray path = dialog.selectedFiles().first().toUtf8();
    std::string reason;
    if (!export_authority_certificate(path.toStdString(), &reason)) {
        reason_box(msg_authority_export_failed, reason, box_ok);
        return;
    }
    append_output_line(path.constData(), text(msg_authority_exported), "output");
}

void renew_authority(MainWindow& window) {
    if (show_message_box(text(msg_authority_renew_question), text(caption_authority),
                         box_yes_no_cancel) != answer_yes) {
        return;
    }
    const bool made = make_new_authority();
    show_authority(window);
    if (made) {
        show_message_box(text(msg_authority_renewed), text(caption_authority), box_ok);
    }
}

}  // namespace

bool handle_authority_command(MainWindow& window, int id) {
    switch (id) {
        case control::ca_export_button:
            export_certificate(window);
            return true;
        case control::ca_new_button:
            renew_authority(window);
            return true;
        default:
            return false;
    }
}

bool ready_authority_for_inspect(MainWindow& window) {
    const bool ready = authority_for_inspect();
    show_authority(window);
    return ready;
}

void start_authority(MainWindow& window) {
    bool inspect = false;
    {
        std::lock_guard<std::recursive_mutex> hold(settings_lock());
        inspect = std::string(settings().HTTPS_MODE) == "inspect";
    }
    if (!inspect) {
        // Only read, never made: the fingerprint and Export work for an authority made
        // earlier, and nothing is written before Inspect is chosen.
        load_authority(authority_folder);
    } else if (!authority_for_inspect()) {
        // The mode stays as the file has it; every inspected tunnel says what is missing.
        append_output_line(text(msg_inspect_without_authority), "..", "output");
    }
    show_authority(window);
}

void show_authority(MainWindow& window) {
    auto* field = window.control<QLineEdit>(control::ca_fingerprint_value);
    if (field == nullptr) {
        return;
    }
    const std::string fingerprint = authority_fingerprint();
    if (!fingerprint.empty()) {
        field->setText(QString::fromLatin1(fingerprint.c_str()));
        field->setCursorPosition(0);
        return;
    }
    // Read again to tell a missing pair from a damaged one; reading never writes.
    const bool damaged = load_authority(authority_folder).state == AuthorityState::damaged;
    field->setText(
        QString::fromUtf8(text(damaged ? authority_damaged_shown : authority_none_shown)));
}
