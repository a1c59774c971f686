#pragma once
// The engine, the settings and the logs reach the window only through this record of
// functions. The Qt program installs the real port at start; tests install a recording port.
// Until then a no-op port is active, so the core runs with no window at all.
//
// Every member may be called from any thread. None of them may block the caller on the
// window, except message_box, which is modal by nature (see its comment). Controls and panes
// are addressed by their numbers, named in common/controls.h.
#include "common/controls.h"

namespace tarnovex {

// Kinds of show_message_box.
constexpr int box_ok = 0;
constexpr int box_yes_no_cancel = 3;
// Answers of a Yes/No/Cancel box.
constexpr int answer_yes = 6;
constexpr int answer_no = -10;
constexpr int answer_cancel = 2;

struct WindowPort {
    // Replaces the text of control `id` (a value field, the state field, the status box).
    void (*set_control_text)(int id, const char* text);
    // Sets the most characters pane `id` (a multi-line edit) may hold.
    void (*set_pane_limit)(int id, int limit);
    // Removes the first `cut` characters of pane `id` (0: none), then appends `text` at
    // its end. The caller decides the cut; the port only carries it out, in call order.
    void (*edit_pane)(int id, int cut, const char* text);
    // Opens a modal box with text and caption; kind box_ok or box_yes_no_cancel.
    // Returns answer_yes / answer_no / answer_cancel for box_yes_no_cancel, 0 for box_ok.
    // Called from a thread other than the window's, a box_ok box is shown without waiting
    // for it to close and 0 is returned.
    int (*message_box)(const char* text, const char* caption, int kind);
};

// Installs a port; members left null fall back to the no-op port.
void install_window_port(const WindowPort& port);
// Reinstates the no-op port.
void reset_window_port();
const WindowPort& window_port();

}  // namespace tarnovex
