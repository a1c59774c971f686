/*
 * Keeps the active record of window functions in one of two static slots, which readers find
 * through an atomic index. Installing fills the idle slot first and only then flips the index.
 */
#include "common/window_port.h"

#include <atomic>

namespace tarnovex {
namespace {

void no_control_text(int, const char*) {}
void no_pane_limit(int, int) {}
void no_edit_pane(int, int, const char*) {}
int no_message_box(const char*, const char*, int) {
    return 0;
}

constexpr WindowPort no_op_port{no_control_text, no_pane_limit, no_edit_pane, no_message_box};

// Two slots so a port can be swapped while other threads read the current one.
WindowPort slots[2] = {no_op_port, no_op_port};
std::atomic<int> current{0};

}  // namespace

void install_window_port(const WindowPort& port) {
    int next = 1 - current.load();
    WindowPort& slot = slots[next];
    // A null member gets its no-op here, so callers need no null check.
    slot.set_control_text = port.set_control_text ? port.set_control_text : no_control_text;
    slot.set_pane_limit = port.set_pane_limit ? port.set_pane_limit : no_pane_limit;
    slot.edit_pane = port.edit_pane ? port.edit_pane : no_edit_pane;
    slot.message_box = port.message_box ? port.message_box : no_message_box;
    // Stored last, so a reader that loads the new index finds all four members filled.
    current.store(next);
}

void reset_window_port() {
    install_window_port(no_op_port);
}

const WindowPort& window_port() {
    return slots[current.load()];
}

}  // namespace tarnovex
