#pragma once
// The settings file "data" in the current directory: read once at start, written whole on
// Save. The file is text, one item per line; the writer ends every line with CR LF and the
// reader also takes a bare LF. Key lines come in the order of the scalar table
// (settings/settings.h), each followed by its value line, then four list sections and "END".
// The table's two later groups of keys may be missing, so that files of older versions still
// load.
//
// Settings that came later live behind END, in a block of the same style that EXTRA_END
// closes: HTTPS_MODE and HTTPS_EXTRA_CA with one value line each, then HTTPS_PORT_LIST and
// HTTPS_PASS_LIST with one entry a line. Each key may be missing (its default then stands:
// "refuse", "0", the one port 443, no pass host), but those present keep this order. The
// writer adds the block only when one of these settings is away from its default, and then
// with every key, so a file that nobody changed that way stays as older versions wrote it.
// Behind END, only a line that begins with one of the block's keys opens the block; any
// other text there is ignored as it always was, and the block's defaults stand.
//
// A save never leaves a half-written "data": the whole text goes to a temporary file in the
// same folder, is flushed to disk, and only then renamed over "data". A crash or a full disk
// during a save leaves the old file as it was.
//
// Locking (common/lock_order.h): a save holds the save lock for its whole run, so saves
// reach the file one at a time and in the order they copied the settings. It copies the file
// text under the settings lock and writes, flushes and renames with only the save lock held,
// so a slow disk stalls neither the window nor the exchanges. The close sequence relies on
// two guarantees, which the copy is made to keep:
//   - a close waits for a save still writing: the copy is taken together with a
//     SaveInProgress mark, and release_settings, which the close runs, empties the lists and
//     then waits, without the settings lock, until no mark is left;
//   - an empty TUG_JOB is never written: a save that takes the settings lock after the
//     release finds no tag switches and writes nothing.
namespace tarnovex {

// Name of the settings file, relative to the current directory.
constexpr const char* data_file_name = "data";
// The save writes here first; it is removed when a save fails.
constexpr const char* data_temp_file_name = "data.tmp";
// Longest line the reader takes, line end included; a longer line fails the load.
constexpr int data_line_limit = 254;

// True when `line` begins with a key that closes a list section ("USER_AGENT_LIST",
// "PROXY_LIST", "SEND_HEADER_LIST", "RECV_HEADER_LIST") or with "END". The reader takes such
// a line for the end of its section, so a list entry whose line begins this way would be
// saved but cut the file short at the next start.
bool begins_with_section_key(const char* line);

// True when `line` begins with a key of the block behind END ("HTTPS_MODE",
// "HTTPS_EXTRA_CA", "HTTPS_PORT_LIST", "HTTPS_PASS_LIST", "EXTRA_END"). Such a line opens the
// block right behind END, and inside the block no entry may look like one.
bool begins_with_extra_key(const char* line);

// Reads "data" into the process-wide Settings; when there is no "data" it is first created
// by write_default_file (outside the settings lock). 1 on success. -1 on any format or value error,
// a list over its capacity, a file that ends before "END", or a file that can neither be read nor
// created; whatever was stored before the failure stays in Settings for the caller to release. Runs
// before any other thread exists.
int load_settings();

// load_settings, and on failure: box 1412 with caption 1411 through the window port,
// release_settings, and the process ends with exit code 1. Returns only on success.
void load_settings_or_exit();

// Creates "data" with the built-in default lines (27 lines, each ended by CR LF, no block
// behind END).
// 1 on success, -1 when it cannot be written (nothing half-written is left behind).
int write_default_file();

// Writes the whole of Settings to "data": the text as it was when copied under the settings
// lock, written outside it. 1 when the new file is in place; -1 when it could not be written
// or there were no tag switches to write, in which case the old "data" is untouched.
int save_settings();

// The Save command without a window: save_settings on a worker, waited for at most
// timing().save_wait_ms. When it ended in time and the file was written: the line
// text(msg_saved) ":...OK" with kind "saved" and 1. Otherwise (time-out or a failed write):
// the line "TIMEOUT..." ":" text(msg_save_failed) with kind "output" and -1. When the worker
// cannot be started: the box "error" / "thread error" and -1.
int run_save_command();

// Test seam: called by save_settings after the temporary file is written and flushed, just
// before it is renamed over "data". Returning anything but 1 aborts the save there (the
// temporary file is removed, "data" stays as it was, and the save fails). It runs with the
// save lock held and the settings lock free. Null: no hook.
void set_save_hook_for_test(int (*hook)());

}  // namespace tarnovex
