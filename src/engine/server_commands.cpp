#include "engine/server_commands.h"

#include "common/message_output.h"
#include "common/texts.h"
#include "common/timing.h"
#include "common/window_port.h"
#include "engine/listener.h"

namespace tarnovex {
namespace {

constexpr const char* command_thread_error_caption = "thread error..";

}  // namespace

WorkerResult run_stop_command() {
    const WorkerResult result = run_worker(stop_server, timing().stop_wait_ms);
    if (result == WorkerResult::not_started) {
        show_message_box("error", command_thread_error_caption, box_ok);
    } else if (result == WorkerResult::timed_out) {
        append_output_line(text(1619), ".", "output");
    }
    return result;
}

WorkerResult run_clear_command() {
    const WorkerResult result = run_worker(abort_all_transfers, timing().clear_wait_ms);
    if (result == WorkerResult::not_started) {
        show_message_box("error", command_thread_error_caption, box_ok);
    } else if (result == WorkerResult::timed_out) {
        append_output_line(text(1620), ".", "output");
    } else {
        append_output_line(text(1621), ".", "output");
    }
    return result;
}

}  // namespace tarnovex
