#pragma once
// The window shows a busy cursor for as long as its thread is held: while it waits for a
// worker (a Save for up to 6000 ms, a Stop for 2800 ms, a Clear for 2300 ms, each edit) and
// through the close sequence. Without it a window that takes no clicks for seconds looks
// hung. The waits themselves keep their times.
//
// BusyCursor is a scope: the cursor comes back when the scope ends, however it ends. Scopes
// nest; the cursor is normal again once the outermost has ended.

class BusyCursor {
  public:
    // Does nothing off the GUI thread or before the application exists.
    BusyCursor();
    ~BusyCursor();
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;

  private:
    bool shown_ = false;
};

// Makes every worker wait on the GUI thread a BusyCursor scope (common/worker.h), or puts
// the plain wait back.
void install_busy_cursor_for_waits();
void uninstall_busy_cursor_for_waits();
