#pragma once
// The first line of a message: split it off, validate and normalise a request line, force it
// to HTTP/1.0, and derive the target host and port. No allocation, no lock, no socket.
//
// header_end is the blank-line sequence that ended the header block (CR LF CR LF, LF LF or
// CR CR); line_end is its second half. Every line written here ends with line_end.
#include <string_view>

namespace tarnovex {

constexpr int line_buffer_size = 15000;  // request line, status line
constexpr int line_write_bound = 14998;
constexpr int header_block_size = 19000;  // request / response header block
constexpr int host_buffer_size = 5000;
constexpr int host_write_bound = 4998;  // at most 4997 characters
constexpr int port_buffer_size = 8;     // at most 7 characters

// The line_end that belongs to header_end ("\r\n", "\n" or "\r"), or null when header_end is
// none of the three sequences.
const char* line_end_of(const char* header_end);

// True for an IPv6 address in the text form the resolver reads (what may stand between the
// brackets of an authority): no name, no zone, no future form.
bool is_ipv6_address(std::string_view text);

// 1: first_line (line_buffer_size) holds the first line with its line_end, rest
// (header_block_size) every received byte after it plus a terminating zero.
// -1: header_end is not one of the three sequences, or no line_end occurs.
int split_first_line(char* received, const char* header_end, char* first_line, char* rest,
                     int received_count);

// 1 after rewriting the line in place as "method target version" + line_end; -1 when the
// line is not acceptable (left unchanged). The version must be HTTP/1.0 or HTTP/1.1 exactly.
int normalize_request_line(const char* header_end, char* request_line);

// The same inside an inspected tunnel, where the target is not an http URL: the method and
// version are read alike, and the target is left for the tunnel's own check.
int normalize_inspected_request_line(const char* header_end, char* request_line);

// Always 1; the version's last digit becomes '0'.
int force_http10_request_line(const char* header_end, char* request_line);

// The authority of a target as written (the Host line's value), with its terminating zero.
constexpr int authority_buffer_size = 5010;

// Direct connection: host and port from the absolute URI (port "80" by default), the line
// rewritten to path form. The authority ends at the first "/", "?" or "#"; the path form is
// what follows it up to a fragment, with a "/" in front when it has none ("http://h" gives
// "/", "http://h?q" gives "/?q"). A bracketed IPv6 literal ("[::1]:8080") gives the address
// without its brackets as the host. `authority` (authority_buffer_size, when given) receives
// the authority as written. 1 on success; -1 when the host or the port does not fit its
// buffer, the port is not 1 to 5 plain digits, the authority holds a bracket that does not
// enclose an IPv6 address followed by nothing or ":port", or the line is not a normalised
// request line; -2 when the path form is longer than 5117 characters. On -1 and -2 the line,
// host, port and authority are left as they were.
int to_origin_form(char* request_line, char* host, char* port, const char* header_end,
                   char* authority = nullptr);

// Upstream proxy: the target read and checked exactly as to_origin_form reads it, its host,
// port and authority filled in, and the line rewritten with the target in absolute form made
// of those parts ("http://" authority, then the path form). The same results.
int to_absolute_form(char* request_line, char* host, char* port, const char* header_end,
                     char* authority = nullptr);

// Upstream proxy: host and port from "host:port" (cut in place at its first colon). 1, or -1
// when there is no colon or the host or port does not fit its buffer.
int split_host_port(char* host, char* port, char* proxy_address);

}  // namespace tarnovex
