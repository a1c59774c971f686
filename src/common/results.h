#pragma once
// Result codes shared by every operation of the program.
//
//   result_ok       (1)   the operation succeeded
//   result_quiet    (0)   socket primitives: time-out, Clear, a failed wait or nothing
//                         received; callers treat it like a closed peer. Scanners and
//                         edits give 0 where their own contract says so.
//   result_failed   (-1)  the operation failed; detail, where any, is in the caller's
//                         message buffer
//   result_full     (-2)  a list is at its capacity (settings), or starting a socket
//                         operation failed (receive_header_block), or a malformed
//                         Content-Length (find_content_length)
//
// Error detail never comes back as a string: it is formatted into a fixed buffer that the
// caller owns (see message_capacity in engine/connection_handler.h).
namespace tarnovex {

constexpr int result_ok = 1;
constexpr int result_quiet = 0;
constexpr int result_failed = -1;
constexpr int result_full = -2;

}  // namespace tarnovex
