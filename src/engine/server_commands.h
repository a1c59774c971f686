#pragma once
// The toolkit-free halves of the "Stop Server" and "Clear" commands: each runs its engine
// operation on a short-lived worker, waits a bounded time, and writes the command's report
// line. The window only forwards the button to these. Beside them, the words of a start that
// could not listen.
//
//   run_stop_command:  waits timing().stop_wait_ms; on time-out the line 1619 ":" ".";
//                      ended in time: nothing (the listener reports its own end).
//   run_clear_command: waits timing().clear_wait_ms; on time-out the line 1620 ":" ".";
//                      ended in time: the line 1621 ":" ".".
// A worker that cannot be created shows the box "error" / "thread error.." and nothing else.
#include <cstddef>

#include "common/worker.h"

namespace tarnovex {

WorkerResult run_stop_command();
WorkerResult run_clear_command();

// What stopped a start from listening on `port` (the port as set), from the errno of its bind
// or listen: text 1713 for EADDRINUSE, 1714 for EACCES, else 1715 with the system's text in
// English, as every other text of the program is. Bounded by `capacity`.
void format_start_failure_cause(char* out, std::size_t capacity, const char* port, int error);

}  // namespace tarnovex
