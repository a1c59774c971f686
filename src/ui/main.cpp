// The program's start: the window is built (the settings are read on the way) and the event
// loop runs until the close sequence lets the window close; the exit code is then 0.
#include <QApplication>
#include <memory>

#include "ui/main_window.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    std::unique_ptr<MainWindow> window(build_main_window());
    return application.exec();
}
