#pragma once
// The line ends of what the proxy writes. A peer may end its lines with CR LF, LF or CR, and
// the head check reads all three; but every head the proxy forwards, and every chunk line it
// frames, ends its lines with CR LF, the one form every reader takes: a bare CR is refused by
// many servers, and a reader that waits for CR LF waits for ever on a bare LF. What is read
// further from a peer (the size lines and trailer of its chunked body) is still read with the
// line end that peer chose.
namespace tarnovex {

inline constexpr const char* standard_line_end = "\r\n";
inline constexpr const char* standard_header_end = "\r\n\r\n";

// Rewrites the head that opens data (its first *head_length bytes, a head that
// check_message_head accepted with lines ending in `line_end`) so that each of its lines ends
// with CR LF; the *count - *head_length bytes behind the head move along unchanged. 1 with
// *count and *head_length grown by the bytes added and a zero behind the data; -1, with
// nothing changed, when line_end is not "\r\n", "\n" or "\r" or the result and its zero would
// not fit `capacity` bytes.
int write_head_with_crlf(char* data, int* count, int* head_length, const char* line_end,
                         int capacity);

}  // namespace tarnovex
