#pragma once
// The machinery the five logs share: a pending text in memory, a flush that moves it to the
// log's pane and/or file, and the rotation of a file that has grown past log_rotation_size.
// A log differs from the others only by the data in its LogChannel.
//
// Locking (the order is in common/lock_order.h): an append holds the log's append lock for
// the copy into the pending text. A flush holds the log's flush lock throughout, so flushes of
// one log run one after another and each writes its pane text and then its file text before
// the next takes the pending text: records keep their order in the pane and in the file.
// Under the flush lock it takes the settings lock (for a log with a mode setting) to read the
// mode and the append lock to take the pending text, and releases both before it writes.
// Neither the pane write nor the file write, with its rotation, holds the settings lock or
// the append lock, so the window thread, the exchanges and the producers never wait on the
// disk; only a producer whose record finds the pending text full, and flushes it itself,
// waits for a flush still writing.
#include <cstddef>
#include <ctime>
#include <mutex>
#include <string_view>

#include "settings/settings.h"

namespace tarnovex {

struct LogChannel {
    const char* file_name;
    int pane;                // control number of the pane
    std::size_t capacity;    // bytes of the pending text, terminating zero included
    std::size_t threshold;   // an append that leaves this many characters pending flushes
    std::size_t pane_limit;  // characters the pane keeps before old text is cut from its top
    char* (*mode_field)(Settings&);  // null: always pane and file, no settings lock needed
    // The access log's pending text is guarded by the settings lock, as the rest of the
    // record it is written with; every other log's by a lock of the log's own.
    bool appends_under_settings_lock;
    char* pending;
    char* scratch;  // the flush works on this copy; capacity bytes too

    // The log's locks and the state they guard: pending and pending_length by the append
    // lock (see log_append_lock), scratch and pane_length by the flush lock.
    std::recursive_mutex own_append_lock = {};
    std::mutex flush_lock = {};
    std::size_t pending_length = 0;
    std::size_t pane_length = 0;  // characters the pane holds, as far as this program wrote them
};

// The lock an append to `log` takes: the settings lock or the log's own.
std::recursive_mutex& log_append_lock(LogChannel& log);

// The log's mode character read under the settings lock: '0' pane, '1' file, '2' both,
// '3' none. A log without a mode setting answers '2'.
char read_log_mode(const LogChannel& log);

// Appends a finished record. When the record does not fit behind the pending text, the
// pending text is flushed first; a record longer than the whole capacity keeps its first
// capacity - 1 characters. Flushes the log when the threshold is reached. The caller holds
// none of the log's locks nor the settings lock. Returns 1.
int append_log_record(LogChannel& log, std::string_view record);

// Moves the pending text to the pane and/or file by the mode and empties it. Returns 1.
int flush_log(LogChannel& log);

// Appends bytes to a log file (created 0600 when missing) and rotates it once it has passed
// log_rotation_size. A file that cannot be opened is skipped.
void write_log_file(const char* file_name, const char* bytes, std::size_t count);

// Renames a full log file to its rotated name for the local time `local`. When that name is
// taken, "-1", "-2", ... is added so that no earlier copy is ever overwritten. Returns 1 when
// renamed, -1 when the file stays where it is.
int rotate_log_file(const char* file_name, const std::tm& local);

// The local time used for records and rotated names; a test may fix it.
std::tm log_local_time();

// Empties the pending text and forgets the pane's length.
void reset_log_channel(LogChannel& log);

}  // namespace tarnovex
