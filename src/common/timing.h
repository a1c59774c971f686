#pragma once
// Every time constant of the program, in one table with the program's values. Tests may
// shorten entries so that a time-out case runs in milliseconds; the program never changes
// them. Read them through timing() at the moment of use.
namespace tarnovex {

struct TimingTable {
    int wait_slice_ms = 1500;           // one wait of every socket transfer
    int transfer_slices = 10;           // block receive and send give up after this many
    int header_wait_ms = 15000;         // first request header, every response header
    int keep_alive_wait_ms = 450000;    // next request on a kept-alive connection
    int head_deadline_ms = 30000;       // a head's first byte to its blank line, at most
    int interim_limit = 16;             // interim responses that may come before the final one
    int connect_ms = 6000;              // connecting upstream
    int accept_wait_ms = 1000000;       // one accept wait of the listener
    int accept_backoff_ms = 100;        // the listener's pause when descriptors run out
    int bind_mode_wait_ms = 6000;       // reading the bind mode at start
    int old_listener_wait_ms = 3000;    // a new start waits this long for the old listener
    int clear_ms = 2100;                // how long a Clear holds the abort flag
    int clear_wait_ms = 2300;           // the window waits this long for a Clear
    int stop_wait_ms = 2800;            // the window waits this long for a Stop
    int exit_pause_ms = 300;            // between Stop and tear-down at exit
    int save_wait_ms = 6000;            // the window waits this long for a save
    int list_edit_wait_ms = 5000;       // add, delete, switch of a list entry
    int user_agent_add_wait_ms = 3000;  // adding one user agent
    int setting_wait_ms = 3000;         // one switch or single setting
    int batch_entry_wait_ms = 5000;     // each entry of a batch registration
    int writer_cycle_ms = 250;          // the log writer's sleep between cycles
    int handler_idle_ms = 5000;         // a parked handler thread waits this long for a client
    int page_linger_ms = 1000;          // after an error page, what the client still sends
    int tunnel_idle_ms = 300000;        // a tunnel in which nothing moves ends after this
};

TimingTable& timing();

// Restores the program's values (tests call it in their tear-down).
void reset_timing();

}  // namespace tarnovex
