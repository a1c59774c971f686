#pragma once
// The integer results that the settings edits and checks, the header edits and the socket
// primitives share, and the size of the failure message every exchange carries. Interfaces
// that have more to say use an enum of their own (HeadVerdict, ChunkSizeVerdict,
// ExchangeStep, WorkerResult) or a bool; each header says which, and where an interface
// gives one of these codes a meaning of its own, its header says so.
//
//   result_ok       (1)   the operation succeeded
//   result_quiet    (0)   socket primitives: time-out, Clear or a failed wait; callers treat
//                         it like a closed peer (the receives tell a closed peer apart
//                         through their peer_closed flag)
//   result_failed   (-1)  the operation failed; detail, where any, is in the caller's
//                         message buffer
//   result_full     (-2)  a list is at its capacity (settings), or a socket operation could
//                         not be started (receive_header_block, send_pieces)
//
// Error detail never comes back as a string: it is formatted into a fixed buffer of
// message_capacity bytes that the caller owns, and every write is bounded by that size, so a
// message longer than message_capacity - 1 characters is cut there.
namespace tarnovex {

constexpr int result_ok = 1;
constexpr int result_quiet = 0;
constexpr int result_failed = -1;
constexpr int result_full = -2;

// Bytes of a failure message buffer, terminating zero included.
constexpr int message_capacity = 358;

}  // namespace tarnovex
