#pragma once
// Byte totals behind the live speed figures: 32-bit, 0 at program start, never reset while
// the program runs, each an atomic that takes no lock. They live here, below the engine,
// because the relays of net/transfers.h count what they receive as they move it.

namespace tarnovex {

// They wrap like the 32-bit counters they are.
void add_bytes_in(long count);
void add_bytes_out(long count);
long bytes_in_total();
long bytes_out_total();

// Tests only: both totals back to 0.
void reset_byte_totals_for_test();

}  // namespace tarnovex
