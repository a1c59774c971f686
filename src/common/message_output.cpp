/*
 * Builds report lines and opens message boxes through the window port, and keeps its own count of
 * the output pane's length. append_output_line takes the cut from that count and sends the edit
 * under the same output_lock, so count and pane change in step. Message boxes follow a separate
 * path that needs only answer_lock.
 */
#include "common/message_output.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "common/bounded_text.h"
#include "common/window_port.h"

namespace tarnovex {
namespace {

// Report lines come from the window's thread and from the listener and workers; one lock
// keeps the pane length and the pane edits in the same order.
std::mutex output_lock;
std::size_t pane_length = 0;
std::atomic<int> changed_flag{0};

std::mutex answer_lock;
bool answer_queued = false;
int queued_answer = 0;

}  // namespace

void append_output_line(const char* first, const char* second, const char* kind) {
    std::string line;
    line.reserve(std::strlen(first) + std::strlen(second) + 3);
    line.append(first).append(":").append(second).append("\r\n");
    {
        std::lock_guard<std::mutex> hold(output_lock);
        std::size_t cut = 0;
        // With 2990 characters in the pane, a 20-character line would reach 3010, so 20 are cut
        // and the length stays 2990. The cut stops at the pane's length, so a line longer than the
        // whole pane replaces it.
        if (pane_length + line.size() >= output_pane_trim_length) {
            cut = line.size() < pane_length ? line.size() : pane_length;
        }
        pane_length = pane_length - cut + line.size();
        window_port().edit_pane(control::output_pane, static_cast<int>(cut), line.c_str());
    }
    if (std::strcmp(kind, "saved") == 0) {
        changed_flag.store(0);
    } else if (std::strcmp(kind, "save") == 0) {
        changed_flag.store(1);
    }
}

int show_message_box(const char* text, const char* caption, int kind) {
    if (kind != box_ok && kind != box_yes_no_cancel) {
        return 0;
    }
    {
        // This block releases the lock before a box opens; otherwise set_next_answer would wait
        // until the user had answered.
        std::lock_guard<std::mutex> hold(answer_lock);
        if (answer_queued && kind == box_yes_no_cancel) {
            answer_queued = false;
            return queued_answer;
        }
    }
    char box_text[box_text_capacity];
    char box_caption[box_caption_capacity];
    copy_text(box_text, text);
    copy_text(box_caption, caption);
    int answer = window_port().message_box(box_text, box_caption, kind);
    return kind == box_ok ? 0 : answer;
}

void set_next_answer(int answer) {
    std::lock_guard<std::mutex> hold(answer_lock);
    answer_queued = true;
    queued_answer = answer;
}

int changed_since_save() {
    return changed_flag.load();
}

void mark_changed_since_save() {
    changed_flag.store(1);
}

std::size_t output_pane_length() {
    std::lock_guard<std::mutex> hold(output_lock);
    return pane_length;
}

void reset_message_output() {
    std::lock_guard<std::mutex> hold(output_lock);
    pane_length = 0;
    changed_flag.store(0);
}

}  // namespace tarnovex
