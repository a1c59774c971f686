#include "ui/busy_cursor.h"

#include <QApplication>
#include <QCursor>
#include <QThread>
#include <functional>

#include "common/worker.h"

namespace {

bool on_gui_thread() {
    QCoreApplication* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

void wait_with_busy_cursor(const std::function<void()>& wait) {
    BusyCursor busy;
    wait();
}

}  // namespace

BusyCursor::BusyCursor() {
    if (on_gui_thread() && qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) {
        QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
        shown_ = true;
    }
}

BusyCursor::~BusyCursor() {
    if (shown_) {
        QApplication::restoreOverrideCursor();
    }
}

void install_busy_cursor_for_waits() {
    tarnovex::set_wait_scope(wait_with_busy_cursor);
}

void uninstall_busy_cursor_for_waits() {
    tarnovex::set_wait_scope(nullptr);
}
