/*
 * Stands in for the window: plain functions installed as the window port turn each call into a
 * line of text, and the class reads the lines back or waits for them. Those functions get no
 * object pointer, so the record is shared by the whole file under one mutex. Only one
 * RecordingPort should therefore live at a time; creating a second would wipe the first one's
 * record.
 */
#include "support/recording_port.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "common/window_port.h"

namespace tarnovex::testing {
namespace {

std::mutex lock;
std::condition_variable changed;
std::vector<std::string> recorded;
std::map<int, std::string> controls;
std::map<int, std::string> panes;
std::vector<std::string> shown_boxes;

// The caller must already hold the lock; taking it here as well would deadlock.
void record(std::string line) {
    recorded.push_back(std::move(line));
    changed.notify_all();
}

void on_control_text(int id, const char* text) {
    std::lock_guard<std::mutex> hold(lock);
    // The text and its event line change under one hold of the lock, so a waiter that sees the
    // line also finds the new text.
    controls[id] = text;
    record("control " + std::to_string(id) + " = " + text);
}

void on_pane_limit(int id, int limit) {
    std::lock_guard<std::mutex> hold(lock);
    record("limit " + std::to_string(id) + " = " + std::to_string(limit));
}

void on_edit_pane(int id, int cut, const char* text) {
    std::lock_guard<std::mutex> hold(lock);
    std::string& pane = panes[id];
    // Cuts from the front, then appends: "abcdef" with a cut of 2 and the text "gh" becomes
    // "cdefgh". A cut beyond the end empties the pane.
    pane.erase(0, static_cast<std::size_t>(cut));
    pane += text;
    record("pane " + std::to_string(id) + " cut " + std::to_string(cut) + " + " + text);
}

int on_message_box(const char* text, const char* caption, int kind) {
    std::lock_guard<std::mutex> hold(lock);
    shown_boxes.push_back(std::string(caption) + " | " + text);
    record("box " + std::to_string(kind) + " " + caption + " | " + text);
    return 0;
}

}  // namespace

RecordingPort::RecordingPort() {
    // Cleared before installing, so that no event arriving through the new port is wiped.
    clear();
    install_window_port(WindowPort{on_control_text, on_pane_limit, on_edit_pane, on_message_box});
}

RecordingPort::~RecordingPort() {
    reset_window_port();
}

std::vector<std::string> RecordingPort::events() const {
    std::lock_guard<std::mutex> hold(lock);
    // Returns a copy, which the caller can walk through while other threads go on recording.
    return recorded;
}

std::string RecordingPort::control_text(int id) const {
    std::lock_guard<std::mutex> hold(lock);
    auto it = controls.find(id);
    return it == controls.end() ? std::string() : it->second;
}

std::string RecordingPort::pane_text(int id) const {
    std::lock_guard<std::mutex> hold(lock);
    auto it = panes.find(id);
    return it == panes.end() ? std::string() : it->second;
}

std::vector<std::string> RecordingPort::boxes() const {
    std::lock_guard<std::mutex> hold(lock);
    return shown_boxes;
}

bool RecordingPort::saw(const std::string& fragment) const {
    std::lock_guard<std::mutex> hold(lock);
    for (const auto& line : recorded) {
        if (line.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Looks at everything since the last clear, so an event that came before the call satisfies it at
// once.
bool RecordingPort::wait_for(const std::string& fragment, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&](const std::vector<std::string>& lines) {
            for (const auto& line : lines) {
                if (line.find(fragment) != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        timeout);
}

bool RecordingPort::wait_until(
    const std::function<bool(const std::vector<std::string>&)>& predicate,
    std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock);
    // The predicate runs with the lock held and so must not call this object's methods. It is
    // tested before the first wait and once more at the time-out.
    return changed.wait_for(hold, timeout, [&] { return predicate(recorded); });
}

void RecordingPort::clear() {
    std::lock_guard<std::mutex> hold(lock);
    recorded.clear();
    controls.clear();
    panes.clear();
    shown_boxes.clear();
}

}  // namespace tarnovex::testing
