#include "ui/qt_window_port.h"

void install_qt_window_port() {}
void set_qt_port_window(MainWindow*) {}
void uninstall_qt_window_port() {}
