#pragma once
// The log writer thread: about four times a second it shows the connection counters,
// flushes the five logs and shows the byte totals and speeds. It ends at the end of the
// first cycle that sees the server Stopped.
namespace tarnovex {

void log_writer_thread();

}  // namespace tarnovex
