// The CONNECT request line, read once and strictly: whatever passes here is what the tunnel
// connects to, and every byte of it has been looked at.
#include "http/connect_target.h"

#include <cstring>
#include <string_view>

#include "common/bounded_text.h"
#include "http/request_line.h"

namespace tarnovex {
namespace {

constexpr std::string_view method = "CONNECT ";

bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// 1 to 5 plain digits naming 1 to 65535.
bool is_port(std::string_view text) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

// The host of the target: a bracketed IPv6 literal, or a name (an IPv4 address is one).
bool split_target(std::string_view target, std::string_view& host, std::string_view& port) {
    std::size_t colon;
    if (target.starts_with('[')) {
        const std::size_t close = target.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        host = target.substr(1, close - 1);
        if (!is_ipv6_address(host) || close + 1 >= target.size() || target[close + 1] != ':') {
            return false;
        }
        colon = close + 1;
    } else {
        colon = target.find(':');
        if (colon == std::string_view::npos) {
            return false;
        }
        host = target.substr(0, colon);
        if (host.empty() || host.size() > static_cast<std::size_t>(longest_connect_host) ||
            host.front() == '.' || host.front() == '-') {
            return false;
        }
        for (char c : host) {
            if (!is_name_character(c)) {
                return false;
            }
        }
    }
    port = target.substr(colon + 1);
    return is_port(port);
}

}  // namespace

bool is_connect_line(const char* line) {
    return std::string_view(line).starts_with(method);
}

ConnectLine read_connect_line(const char* line, const char* line_end, char* host, int host_capacity,
                              char* port) {
    std::string_view rest(line);
    const std::string_view end(line_end);
    if (!rest.starts_with(method) || end.empty() || !rest.ends_with(end)) {
        return ConnectLine::malformed;
    }
    rest.remove_prefix(method.size());
    rest.remove_suffix(end.size());
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) {
        return ConnectLine::malformed;
    }
    const std::string_view target = rest.substr(0, blank);
    const std::string_view version = rest.substr(blank + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        return ConnectLine::malformed;
    }
    if (target.find('@') != std::string_view::npos) {
        return ConnectLine::userinfo;
    }
    std::string_view target_host;
    std::string_view target_port;
    if (!split_target(target, target_host, target_port) ||
        target_host.size() >= static_cast<std::size_t>(host_capacity)) {
        return ConnectLine::malformed;
    }
    std::memcpy(host, target_host.data(), target_host.size());
    host[target_host.size()] = '\0';
    std::memcpy(port, target_port.data(), target_port.size());
    port[target_port.size()] = '\0';
    return ConnectLine::tunnel;
}

void hide_connect_userinfo(char* line, int line_capacity) {
    const std::string_view whole(line);
    if (!whole.starts_with(method)) {
        return;
    }
    // The host starts behind the target's last '@': a password may hold one of its own.
    const std::size_t target_end = whole.find_first_of(" \t\r\n", method.size());
    const std::size_t at = whole.substr(0, target_end).rfind('@');
    if (at == std::string_view::npos || at < method.size()) {
        return;
    }
    char hidden[512];
    format_bounded(hidden, sizeof hidden, "%s****", "CONNECT ");
    const std::size_t keep = std::strlen(hidden);
    // The rest can be as long as the line; it is moved in place behind the mask.
    const std::size_t tail = whole.size() - at;
    const std::size_t room = static_cast<std::size_t>(line_capacity) - 1 - keep;
    const std::size_t moved = tail < room ? tail : room;
    std::memmove(line + keep, line + at, moved);
    std::memcpy(line, hidden, keep);
    line[keep + moved] = '\0';
}

}  // namespace tarnovex
