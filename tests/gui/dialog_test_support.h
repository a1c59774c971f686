#pragma once
// Driving the window's own modal dialogs (About, How to use, batch registration) in tests.
//
//   auto seen = in_dialog(*w, "IDD_MANYPROXY", tarnovex::control::batch_proxies_exit_button,
//                         [&](QDialog& d) { ... });
//   w->command(tarnovex::control::proxy_batch_button);  // returns when the dialog has closed
//   QVERIFY(seen->found);
//   QVERIFY(seen->closed_by_its_button);
//
// The body runs inside the dialog's own event loop, so it must not use QVERIFY or QCOMPARE
// (they return early): it records what it saw, and the test checks that after the command
// returned. Record message boxes with command_tests::BoxRecorder, which keeps them from
// opening over the dialog.
#include <QAbstractButton>
#include <QDialog>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>

#include "ui/main_window.h"

namespace dialog_tests {

struct DialogSeen {
    bool found = false;
    bool closed_by_its_button = false;
    bool closed_in_body = false;  // the body itself ended the dialog (its Escape, say)
};

// Before a command that opens the modal dialog `name`: once the dialog shows, runs `body`
// in it, then clicks its button `close_id`. A dialog that the button does not close is
// ended after a grace period, so the case fails instead of hanging.
inline std::shared_ptr<DialogSeen> in_dialog(MainWindow& window, const QString& name, int close_id,
                                             std::function<void(QDialog&)> body) {
    auto seen = std::make_shared<DialogSeen>();
    auto* poll = new QTimer(&window);
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, seen, &window, name, close_id, body] {
        QPointer<QDialog> dialog = window.findChild<QDialog*>(name);
        if (!dialog || !dialog->isVisible()) {
            return;
        }
        poll->stop();
        poll->deleteLater();
        seen->found = true;
        body(*dialog);
        if (!dialog || !dialog->isVisible()) {
            seen->closed_in_body = true;
            return;
        }
        if (auto* close = dialog->findChild<QAbstractButton*>(QString::number(close_id))) {
            QTest::mouseClick(close, Qt::LeftButton);
        }
        if (dialog && dialog->isVisible()) {
            QTimer::singleShot(2000, dialog, [dialog] {
                if (dialog && dialog->isVisible()) {
                    dialog->done(0);
                }
            });
        } else {
            seen->closed_by_its_button = true;
        }
    });
    poll->start();
    return seen;
}

inline QPlainTextEdit* batch_edit(QDialog& dialog) {
    return dialog.findChild<QPlainTextEdit*>(QString::number(tarnovex::control::batch_edit));
}

inline QString batch_text(QDialog& dialog) {
    QPlainTextEdit* edit = batch_edit(dialog);
    return edit != nullptr ? edit->toPlainText() : QStringLiteral("<no batch edit>");
}

inline void click_in(QDialog& dialog, int id) {
    if (auto* button = dialog.findChild<QAbstractButton*>(QString::number(id))) {
        QTest::mouseClick(button, Qt::LeftButton);
    }
}

}  // namespace dialog_tests
