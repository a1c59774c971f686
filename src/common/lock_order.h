#pragma once
// The order of the program's locks, outermost first. A thread that holds one of them takes
// only locks further down the list; a lock at the bottom is held for a copy or a flag and
// nothing is taken under it. Every lock's header points here, and a lock added anywhere gets
// its line here too. The window thread and every exchange take the settings lock, so nothing
// from the settings lock down is held across disk I/O, a socket wait or a wait for another
// thread; only the save lock, the authority's making lock and the log flush locks are held
// across disk writes, and no lock at all across a name resolution.
//
//  1. The save lock (settings/settings_file.cpp): one save at a time, for its whole run, so
//     saves reach "data" one after another and in the order they copied the settings.
//  2. The authority's making lock (tls/authority.cpp): one load, make or ensure of the
//     certificate authority's files at a time, held across their reads and writes. Nothing is
//     taken under it but the loaded authority's lock (8).
//  3. A log flush lock (logging/log_buffer.h, one in each log's channel): one flush of that log at a time,
//     through its pane write and its file write, so two flushes of one log never interleave
//     or swap their text. A thread holds at most one of them.
//  4. The settings lock (settings/settings.h, re-entrant): the record, its lists, and the
//     access log's pending text. Held for copies and edits only. The one exception is the
//     load at start, which reads "data" under it before any other thread exists.
//  5. A log append lock (logging/log_buffer.h, one in each log's channel but the access
//     log's, whose producers append under the settings lock): that log's pending text.
//  6. The output lock (common/message_output.cpp): the output pane's length, held while
//     that pane is written.
//  7. The window port's own lock (ui/qt_window_port.cpp; a test's recording port): the
//     queue of calls for the window thread.
//  8. At the bottom, each held alone or under any lock above: the count of saves still
//     writing (settings/settings.cpp), the state lock (net/abort_flag.h), the counter lock
//     (engine/counters.h), the listener's run book (engine/listener.cpp), the answer lock
//     (common/message_output.cpp), a worker's end flag and the idle workers (common/worker.cpp, never one under the other), a name
//     resolution's result (engine/upstream.cpp), the pool of parked handler threads and
//     each parked thread's slot (engine/handler_pool.cpp, never one under the other), the
//     shelf of the filtered relays' buffers (engine/body_relay.cpp), and the loaded
//     authority, the leaf key, the leaf cache, the TLS contexts and the kept origin sessions
//     (tls/authority.cpp, tls/leaf_certificates.cpp, tls/sessions.cpp,
//     tls/origin_resumption.cpp; never one under another: a leaf is signed with none of
//     them held). The contexts' lock is held while a context is first made, which for an
//     origin context reads the system's certificate store and the extra CA file, once per
//     file name.
//
// Waits follow from the list: a close waits for a save still writing without holding the
// settings lock (settings/settings.h, release_settings), and a flush waits for the flush
// before it on its flush lock, never on the settings lock.
