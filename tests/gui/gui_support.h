#pragma once
// Helpers for the window tests. Each test executable runs in a fresh temporary folder (see
// CMakeLists.txt), so "data" and the log files a test writes start absent.
//
//   WindowFixture w("...data text...");    // or WindowFixture w; for the defaults
//   auto* start = control<QPushButton>(*w, tarnovex::control::start_button);
//   auto box = answer_next_box(tarnovex::control::box_ok_button);  // before the box opens
//   QTest::mouseClick(start, Qt::LeftButton);
//   QTRY_VERIFY(box->answered);
//   QCOMPARE(box->caption, QString("..."));
//
// Writes from other threads reach the widgets through queued calls: compare them with
// QTRY_COMPARE, never with a plain QCOMPARE right after the write.
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/controls.h"
#include "common/message_output.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "ui/main_window.h"
#include "ui/qt_window_port.h"

namespace gui_support {

// Thrown after the failure is recorded, so a missing control ends the case at once instead
// of crashing on a null pointer. QtTest reports the failure with its message.
struct MissingControl : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <class W>
W* control(const MainWindow& window, int id, const char* file = __builtin_FILE(),
           int line = __builtin_LINE()) {
    W* found = window.control<W>(id);
    if (found == nullptr) {
        QObject* other = window.findChild<QObject*>(QString::number(id));
        std::string message =
            "no control " + std::to_string(id) + " of kind " + W::staticMetaObject.className();
        message += other != nullptr ? std::string(" (there is one of kind ") +
                                          other->metaObject()->className() + ")"
                                    : std::string(" (no object has that number)");
        QTest::qFail(message.c_str(), file, line);
        throw MissingControl(message);
    }
    return found;
}

// What answer_next_box saw of the box it answered.
struct BoxSeen {
    bool answered = false;
    QString caption;
    QString text;    // the texts of the box's labels, joined by "\n"
    int result = 0;  // the dialog's result code after the click
};

// Waits (without blocking the event loop) for the next modal dialog to be the active modal
// widget, records its caption and text, and clicks its button with objectName `button_id`.
// Gives up after `within_ms`; a box without that button is recorded but left open, and the
// test fails in its own check of `answered`.
inline std::shared_ptr<BoxSeen> answer_next_box(int button_id, int within_ms = 10000) {
    auto seen = std::make_shared<BoxSeen>();
    auto* poll = new QTimer(qApp);
    auto deadline = std::make_shared<QDeadlineTimer>(within_ms);
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, seen, deadline, button_id] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr) {
            if (deadline->hasExpired()) {
                poll->deleteLater();
                poll->stop();
            }
            return;
        }
        poll->stop();
        poll->deleteLater();
        seen->caption = modal->windowTitle();
        QStringList texts;
        for (auto* label : modal->findChildren<QLabel*>()) {
            texts << label->text();
        }
        seen->text = texts.join("\n");
        auto* button = modal->findChild<QAbstractButton*>(QString::number(button_id));
        if (button == nullptr) {
            return;
        }
        QPointer<QDialog> dialog = qobject_cast<QDialog*>(modal);
        // The click ends the dialog's own event loop; record before that loop returns.
        seen->answered = true;
        QTest::mouseClick(button, Qt::LeftButton);
        if (dialog) {
            seen->result = dialog->result();
        }
    });
    poll->start();
    return seen;
}

// Saves `picture` as NAME.png in the folder named by TARNOVEX_SCREENSHOT_DIR (created when
// missing; CMake points it into the build tree so the pictures outlive the run), else in the
// current folder, the test's own temporary one. Returns the path, or an empty text when the
// picture is blank or could not be written.
inline QString save_screenshot(const QImage& picture, const QString& name) {
    if (picture.isNull() || picture.width() < 8 || picture.height() < 8) {
        return {};
    }
    QString folder = qEnvironmentVariable("TARNOVEX_SCREENSHOT_DIR");
    if (folder.isEmpty()) {
        folder = QDir::currentPath();
    }
    if (!QDir().mkpath(folder)) {
        return {};
    }
    const QString path = QDir(folder).filePath(name + ".png");
    return picture.save(path, "PNG") ? path : QString();
}

// Writes `content` as "data" in the current directory (bytes as given).
inline void write_data_file(const QByteArray& content) {
    QFile file(QString::fromLatin1(tarnovex::data_file_name));
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write data");
    file.write(content);
}

// The real window built by build_main_window from "data" (the defaults when it is absent
// and no text is given), with the real Qt window port installed. Removes "data" and resets
// the process-wide state on destruction, so the next case starts clean.
class WindowFixture {
  public:
    WindowFixture() { build(); }
    explicit WindowFixture(const QByteArray& data) {
        write_data_file(data);
        build();
    }
    ~WindowFixture() {
        delete window_;
        uninstall_qt_window_port();
        tarnovex::release_settings();
        tarnovex::reset_settings();
        tarnovex::reset_message_output();
        QFile::remove(QString::fromLatin1(tarnovex::data_file_name));
    }
    WindowFixture(const WindowFixture&) = delete;
    WindowFixture& operator=(const WindowFixture&) = delete;

    MainWindow& operator*() const { return *window_; }
    MainWindow* operator->() const { return window_; }
    MainWindow* get() const { return window_; }

  private:
    void build() {
        tarnovex::reset_message_output();
        install_qt_window_port();
        window_ = build_main_window();
    }
    MainWindow* window_ = nullptr;
};

}  // namespace gui_support

using gui_support::answer_next_box;
using gui_support::control;
