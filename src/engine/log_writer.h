#pragma once
// The log writer thread: about four times a second it shows the connection counters,
// flushes the five logs and shows the byte totals and speeds. It ends at the end of the
// first cycle that sees the server Stopped.
namespace tarnovex {

void log_writer_thread();

// Writers that have been started and have not yet made their last write to the window. The
// thread is detached, so whoever starts one counts it first (and takes it back when the thread
// could not be made); a count of 0 means no writer touches the window port any more.
void note_log_writer_starting();
void note_log_writer_not_started();
int live_log_writers();

}  // namespace tarnovex
