#include "engine/server_commands.h"

#include <locale.h>

#include <cerrno>
#include <cstring>

#include "common/bounded_text.h"
#include "common/message_output.h"
#include "common/texts.h"
#include "common/timing.h"
#include "common/window_port.h"
#include "engine/listener.h"

namespace tarnovex {
namespace {

constexpr const char* command_thread_error_caption = "thread error..";

// The operation on a worker, waited for `wait_ms`; a worker that cannot be made shows the box,
// one that is still running then gives the line `timed_out_text`.
WorkerResult run_command(void (*operation)(), int wait_ms, int timed_out_text) {
    const WorkerResult result = run_worker(operation, wait_ms);
    if (result == WorkerResult::not_started) {
        show_message_box("error", command_thread_error_caption, box_ok);
    } else if (result == WorkerResult::timed_out) {
        append_output_line(text(timed_out_text), ".", "output");
    }
    return result;
}

// The system's text for an errno in the "C" locale: the window's own texts are English, and
// the output pane shows its lines as Latin-1, so a translated text would show as noise there.
// strerror_l also spares the listener's thread the shared buffer of strerror.
void system_text(char* out, std::size_t capacity, int error) {
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    if (c_locale == locale_t{}) {
        format_bounded(out, capacity, "error %d", error);
        return;
    }
    copy_bounded(out, capacity, ::strerror_l(error, c_locale));
}

}  // namespace

void format_start_failure_cause(char* out, std::size_t capacity, const char* port, int error) {
    if (error == EADDRINUSE) {
        format_bounded(out, capacity, text(msg_port_in_use), port);
    } else if (error == EACCES) {
        format_bounded(out, capacity, text(msg_port_needs_rights), port);
    } else {
        char cause[128];
        system_text(cause, sizeof cause, error);
        format_bounded(out, capacity, text(msg_port_unusable), port, cause);
    }
}

WorkerResult run_stop_command() {
    return run_command(stop_server, timing().stop_wait_ms, 1619);
}

WorkerResult run_clear_command() {
    const WorkerResult result = run_command(abort_all_transfers, timing().clear_wait_ms, 1620);
    if (result == WorkerResult::ended) {
        append_output_line(text(msg_clients_cleared), ".", "output");
    }
    return result;
}

}  // namespace tarnovex
