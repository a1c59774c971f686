#pragma once
// The window port of the real window. Every call copies its text and posts one queued call
// to a receiver on the GUI thread; the calls of all threads go through one queue, so they
// reach the widgets in the order they were made, and no engine thread ever waits on the
// window. A call made on the GUI thread first carries out whatever is still queued, then
// itself, at once.
//
// Pane texts are bytes and are held one byte per character (Latin-1), because the core
// counts bytes when it decides a pane's cut; control texts and boxes are UTF-8. The port keeps
// each pane's exact text beside the widget, which shows CR LF as one line break, so cuts that
// fall inside a CR LF still remove exactly the characters asked for. The widget leaves out
// the break that ends the text, so the last line written is the last line shown.
#include <QString>

class MainWindow;
class QPlainTextEdit;

// Installs the port (idempotent), and with it the busy cursor for the GUI thread's waits for
// workers (busy_cursor.h). Call on the GUI thread once the QApplication exists.
void install_qt_window_port();
// The window whose controls the port writes, looked up by number when each call is carried
// out. Until a window is set, control and pane writes are dropped; boxes still open.
void set_qt_port_window(MainWindow* window);
// Reinstates the no-op port and the plain wait, drops what is still queued, and forgets
// window and limits.
void uninstall_qt_window_port();

// Puts the caret after the last character of the pane and scrolls its newest line into
// view. The port does so after every write; a pane that was hidden needs it once shown.
void show_newest_line(QPlainTextEdit* pane);

// The exact text of pane `id` as the core wrote it (after cuts and the limit); empty when
// the pane was never written. GUI thread only.
QString qt_port_pane_text(int id);
// The limit set for pane `id`, or -1 when none was set.
int qt_port_pane_limit(int id);
