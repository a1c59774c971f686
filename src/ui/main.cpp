// The program's start: the window is built (the settings are read on the way) and the event
// loop runs until the close sequence has closed the window; the exit code is then 0.
#include <QApplication>
#include <memory>

#include "ui/main_window.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // A box that another thread opened without waiting may still be on screen: the program
    // ends with the close sequence, not with the last window.
    application.setQuitOnLastWindowClosed(false);
    std::unique_ptr<MainWindow> window(build_main_window());
    QObject::connect(window.get(), &MainWindow::closed, &application, &QApplication::quit,
                     Qt::QueuedConnection);
    return application.exec();
}
