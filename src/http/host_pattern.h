#pragma once
// Host patterns of the pass list and the host checks inside an inspected tunnel: which hosts
// are never inspected, and whether a request inside a tunnel names the host the tunnel was
// opened for. No allocation, no lock, no socket.
#include <string_view>

namespace tarnovex {

// True when `host` (a CONNECT host: a name, or an IP address without brackets) is one that
// `pattern` names. "*.example.com" names example.com and every name below it; any other
// pattern names only itself. Letter case never matters, and one trailing dot of either side
// is the same name without it, so "EXAMPLE.com." is example.com. An IP address is named only
// by a pattern that is the same address: a star pattern never reaches it.
bool host_matches_pattern(std::string_view host, std::string_view pattern);

// True when `a` and `b` are the same host name or address as host_matches_pattern compares
// them (letter case and one trailing dot aside).
bool same_host(std::string_view a, std::string_view b);

// What a request inside an inspected tunnel asks for, read from its normalised request line.
enum class InspectedTarget {
    origin_form,  // "/path...": the tunnel's host is the target
    absolute,     // "https://host[:port]/path..." naming the tunnel's own host and port
    other,        // anything else: another host or port, another scheme, "*", a CONNECT
};

// Reads the target of `request_line` (normalised: single blanks, its line end at the end)
// against the tunnel's host and port (digits). For `absolute`, the line is rewritten to the
// origin form that goes to the origin ("https://h/a?b" gives "/a?b", "https://h" gives "/")
// in place; it is always shorter. Userinfo, a fragment or a bracket that does not enclose
// the tunnel's IPv6 address make the target `other`.
InspectedTarget read_inspected_target(char* request_line, std::string_view host,
                                      std::string_view port);

// True when the value of a Host line names the tunnel's host and port: "host" (the port is
// then 443), "host:port", "[v6]" or "[v6]:port"; false for anything else, an empty value
// included.
bool host_field_names(std::string_view value, std::string_view host, std::string_view port);

}  // namespace tarnovex
