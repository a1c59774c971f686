#pragma once
// The window port of the real window. Every call copies its text and posts one queued call
// to a receiver that lives on the GUI thread, so the writes of all threads reach the widgets
// in the order they were made and no engine thread ever waits on the window. A call made on
// the GUI thread itself is carried out at once (still in order: nothing can be pending
// behind it from that thread).
//
// Pane texts are bytes and are shown one byte per character, because the core counts bytes
// when it decides a pane's trim; control texts and boxes are UTF-8.
class MainWindow;

// Installs the port. Controls are looked up in `window` by number at the moment each queued
// call runs, so the window may be built after the port is installed; while no window is set
// control writes are dropped (boxes still open). Call on the GUI thread.
void install_qt_window_port();
void set_qt_port_window(MainWindow* window);
// Reinstates the no-op port and forgets the window and the pane limits.
void uninstall_qt_window_port();
