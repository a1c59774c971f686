#include "ui/main_window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPixmap>
#include <QStatusBar>

#include "ui/commands.h"

MainWindow::MainWindow() {}

MainWindow::~MainWindow() = default;

void MainWindow::command(int id) {
    if (handle_server_command(*this, id))
        return;
    if (handle_list_command(*this, id))
        return;
    if (handle_switch_command(*this, id))
        return;
    handle_dialog_command(*this, id);
}

void MainWindow::show_settings_page(int) {}
void MainWindow::show_log_page(int) {}
void MainWindow::hide_all_pages() {}
void MainWindow::set_status_part(int, const QString&) {}
QString MainWindow::status_part(int) const {
    return {};
}
void MainWindow::refresh_status_bar() {}
void MainWindow::layout_main_window() {}
void MainWindow::build_controls() {}
void MainWindow::build_menu() {}
void MainWindow::build_status_bar() {}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (run_close_sequence(*this)) {
        event->accept();
    } else {
        event->ignore();
    }
}

MainWindow* build_main_window() {
    return new MainWindow;
}

QPixmap resource_image(int) {
    return {};
}
