// The engine without a window, for the end-to-end suite and load measurements; it is not a
// way to run the product, which is the window program.
//
// Started in a folder, it loads "data" from there as the program does (writing the default
// file when there is none; an invalid file ends it with exit code 1), starts the server as
// "Start Server" does, and prints every write that the core makes to the window on standard
// output, one line each and flushed at once:
//   control <id> <text>     a value field, the state fields, the status box
//   pane <id> <line>        one line per line of text appended to a pane (report lines,
//                           logs); the characters a pane drops from its start are not shown
//   limit <id> <n>          a pane's text limit
//   box <caption> <text>    a message box (answered "No" when it asks)
// Line breaks inside a control text or a box are printed as \r and \n.
//
// When "data" asks for Inspect, the host loads the certificate authority of its folder, or
// makes one when there is none, before it serves. Files there that do not load end it with
// exit code 1 and the reason on standard error: they are the user's to look at, and nothing
// writes over them.
//
// SIGINT or SIGTERM runs Clear and Stop and the pause, as closing the window does; the host
// then exits with 0.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/texts.h"
#include "common/timing.h"
#include "common/window_port.h"
#include "engine/listener.h"
#include "engine/server_commands.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "tls/authority.h"

namespace {

using namespace tarnovex;

// Writes come from the listener, the handlers and the log writer at once; one lock keeps each
// line whole and the lines in the order they were made.
std::mutex print_lock;

void print_line(const std::string& line) {
    std::lock_guard<std::mutex> hold(print_lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string escaped(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\r') {
            out += "\\r";
        } else if (*p == '\n') {
            out += "\\n";
        } else {
            out += *p;
        }
    }
    return out;
}

void print_control(int id, const char* text) {
    print_line("control " + std::to_string(id) + " " + escaped(text));
}

void print_limit(int id, int limit) {
    print_line("limit " + std::to_string(id) + " " + std::to_string(limit));
}

void print_pane(int id, int, const char* text) {
    const std::string prefix = "pane " + std::to_string(id) + " ";
    std::string lines;
    std::string current;
    for (const char* p = text;; ++p) {
        if (*p == '\n' || *p == '\0') {
            if (!current.empty() && current.back() == '\r') {
                current.pop_back();
            }
            if (*p == '\n' || !current.empty()) {
                lines += prefix + current + "\n";
            }
            current.clear();
            if (*p == '\0') {
                break;
            }
        } else {
            current += *p;
        }
    }
    if (!lines.empty()) {
        lines.pop_back();
        print_line(lines);
    }
}

int print_box(const char* text, const char* caption, int kind) {
    print_line("box " + escaped(caption) + " " + escaped(text));
    return kind == box_yes_no_cancel ? answer_no : 0;
}

}  // namespace

int main() {
    // Every thread the engine starts inherits this mask, so the two signals reach only the
    // sigwait below and the shutdown runs as ordinary code, not in a handler.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    install_window_port(WindowPort{print_control, print_limit, print_pane, print_box});
    load_texts();
    load_settings_or_exit();
    // No other thread runs yet, so the settings are read without their lock.
    if (std::strcmp(settings().HTTPS_MODE, "inspect") == 0) {
        const AuthorityStatus authority = ensure_authority(".");
        if (authority.state != AuthorityState::ready) {
            std::fprintf(stderr,
                         "host: the certificate authority of this folder cannot be used: %s\n",
                         authority.reason.c_str());
            release_settings();
            return 1;
        }
    }

    if (start_server() != 1) {
        print_line("host: the server did not start");
        return 1;
    }

    int received = 0;
    while (sigwait(&ending, &received) != 0) {
    }
    print_line("host: signal " + std::to_string(received) + ", clearing and stopping");
    run_clear_command();
    run_stop_command();
    std::this_thread::sleep_for(std::chrono::milliseconds(timing().exit_pause_ms));
    close_listener_at_exit();
    print_line("host: ended");
    return 0;
}
