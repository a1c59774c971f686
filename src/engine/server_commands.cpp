#include "engine/server_commands.h"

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

}  // namespace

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
