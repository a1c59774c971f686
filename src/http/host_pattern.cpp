#include "http/host_pattern.h"

#include <cstring>

#include "common/char_class.h"

namespace tarnovex {
namespace {

constexpr std::string_view default_https_port = "443";

std::string_view without_trailing_dot(std::string_view name) {
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    return name;
}

// A name whose every character is a digit or a dot cannot be a domain name (no top-level
// domain is all digits), so it is read as an IPv4 address; a colon only stands in an IPv6
// one.
bool is_address(std::string_view host) {
    if (host.find(':') != std::string_view::npos) {
        return true;
    }
    for (char c : host) {
        if ((c < '0' || c > '9') && c != '.') {
            return false;
        }
    }
    return !host.empty();
}

// 1 to 5 plain digits as a number; -1 for anything else.
int port_value(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) {
        return -1;
    }
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

bool same_port(std::string_view a, std::string_view b) {
    const int left = port_value(a);
    return left > 0 && left == port_value(b);
}

// "host", "host:port", "[v6]" or "[v6]:port" against the tunnel's host and port; a missing
// port is `absent_port`.
bool authority_names(std::string_view authority, std::string_view host, std::string_view port,
                     std::string_view absent_port) {
    std::string_view named_host;
    std::string_view named_port = absent_port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        named_host = authority.substr(1, close - 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return false;
            }
            named_port = rest.substr(1);
        }
        // Brackets hold an IPv6 address and nothing else.
        if (named_host.find(':') == std::string_view::npos) {
            return false;
        }
    } else {
        const std::size_t colon = authority.find(':');
        named_host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            named_port = authority.substr(colon + 1);
        }
        if (named_host.find(':') != std::string_view::npos) {
            return false;
        }
    }
    return !named_host.empty() && same_host(named_host, host) && same_port(named_port, port);
}

// The target word of a normalised request line.
bool split_target(const char* line, std::string_view* method, std::string_view* target,
                  std::string_view* rest) {
    const std::string_view whole(line);
    const std::size_t first = whole.find(' ');
    if (first == std::string_view::npos) {
        return false;
    }
    const std::size_t second = whole.find(' ', first + 1);
    if (second == std::string_view::npos) {
        return false;
    }
    *method = whole.substr(0, first);
    *target = whole.substr(first + 1, second - first - 1);
    *rest = whole.substr(second);
    return true;
}

}  // namespace

bool same_host(std::string_view a, std::string_view b) {
    return equal_ignoring_case(without_trailing_dot(a), without_trailing_dot(b));
}

bool host_matches_pattern(std::string_view host, std::string_view pattern) {
    host = without_trailing_dot(host);
    pattern = without_trailing_dot(pattern);
    if (host.empty() || pattern.empty()) {
        return false;
    }
    if (is_address(host) || !pattern.starts_with("*.")) {
        return equal_ignoring_case(host, pattern);
    }
    const std::string_view domain = pattern.substr(2);
    if (domain.empty()) {
        return false;
    }
    if (equal_ignoring_case(host, domain)) {
        return true;
    }
    // Only a whole label boundary: "badexample.com" is not below "example.com".
    return host.size() > domain.size() + 1 && host[host.size() - domain.size() - 1] == '.' &&
           equal_ignoring_case(host.substr(host.size() - domain.size()), domain);
}

InspectedTarget read_inspected_target(char* request_line, std::string_view host,
                                      std::string_view port) {
    std::string_view method;
    std::string_view target;
    std::string_view rest;
    if (!split_target(request_line, &method, &target, &rest) || method == "CONNECT") {
        return InspectedTarget::other;
    }
    if (target.find('#') != std::string_view::npos) {
        return InspectedTarget::other;
    }
    if (target.starts_with('/')) {
        return InspectedTarget::origin_form;
    }
    constexpr std::string_view scheme = "https://";
    if (target.size() < scheme.size() ||
        !equal_ignoring_case(target.substr(0, scheme.size()), scheme)) {
        return InspectedTarget::other;
    }
    const std::string_view after = target.substr(scheme.size());
    const std::size_t authority_end = after.find_first_of("/?");
    const std::string_view authority = after.substr(0, authority_end);
    if (authority.find('@') != std::string_view::npos ||
        !authority_names(authority, host, port, default_https_port)) {
        return InspectedTarget::other;
    }
    const std::string_view path =
        authority_end == std::string_view::npos ? std::string_view() : after.substr(authority_end);
    // The origin form is shorter than the absolute form it comes from ("https://" and the
    // authority go, at most a "/" comes), so it is written over the line from the front.
    const bool needs_slash = path.empty() || path.front() == '?';
    const std::size_t tail_length = path.size() + rest.size();
    char* const write = request_line + method.size() + 1;
    if (needs_slash) {
        *write = '/';
    }
    std::memmove(write + (needs_slash ? 1 : 0), after.data() + after.size() - path.size(),
                 tail_length);
    write[(needs_slash ? 1 : 0) + tail_length] = '\0';
    return InspectedTarget::absolute;
}

bool host_field_names(std::string_view value, std::string_view host, std::string_view port) {
    return !value.empty() && authority_names(value, host, port, default_https_port);
}

}  // namespace tarnovex
