#pragma once
// The request line of a CONNECT: "CONNECT host:port HTTP/1.1" (or 1.0), its target in
// authority form and nothing else. No allocation, no lock, no socket.
namespace tarnovex {

// Longest name a resolver takes (a domain name's limit).
constexpr int longest_connect_host = 253;

enum class ConnectLine {
    tunnel,     // host and port written
    malformed,  // not a CONNECT line of the accepted form
    userinfo,   // the target carries a user name (and maybe a password) before an '@'
};

// Reads line (one request line with its line_end) as a CONNECT line: the method exactly
// "CONNECT", single blanks, the version HTTP/1.0 or HTTP/1.1 exactly, and the target a
// name (letters, digits, '-', '.', '_', at most longest_connect_host characters), an IPv4
// address, or an IPv6 address between brackets, then ':' and 1 to 5 plain digits from 1 to
// 65535. host receives the name or address (an IPv6 one without its brackets), host_capacity
// at least longest_connect_host + 1 bytes; port (at least 6 bytes) the digits. On anything
// but tunnel, host and port are left as they were.
ConnectLine read_connect_line(const char* line, const char* line_end, char* host, int host_capacity,
                              char* port);

// True when the line's method word is CONNECT: such a line is a tunnel's or refused.
bool is_connect_line(const char* line);

// Rewrites a line whose target carries userinfo so that only "****@" stands before the
// host (what follows the target's last '@'): the name and password are written to no log.
// Bounded to line_capacity.
void hide_connect_userinfo(char* line, int line_capacity);

}  // namespace tarnovex
