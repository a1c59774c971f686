#include "http/request_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "common/blank_line.h"
#include "common/bounded_text.h"
#include "common/char_class.h"

namespace tarnovex {

namespace {

// Word limits of the request line, in characters.
constexpr std::size_t method_limit = 7;
constexpr std::size_t target_limit = 9995;
constexpr std::size_t version_limit = 10;
constexpr std::size_t origin_version_limit = 13;
constexpr std::size_t authority_limit = authority_buffer_size - 1;
constexpr std::size_t path_limit = 5117;  // the target of the path form, its query included
constexpr std::size_t longest_port = 5;
constexpr std::size_t host_limit = host_write_bound - 1;
constexpr std::size_t port_limit = port_buffer_size - 1;
// A longer line (its line end included) is refused before it is split.
constexpr std::size_t request_line_limit = 9998;

constexpr std::string_view scheme = "http://";

enum class Word { found, none, too_long };

// Takes the next word from cursor. Words are separated by the C locale's white space, so a
// tab or a stray CR between them separates them as a blank does. A word longer than limit is
// refused rather than cut, so that an oversize method or target never passes in shortened form.
Word next_word(const char*& cursor, std::string_view& word, std::size_t limit) {
    while (*cursor != '\0' && is_c_space(*cursor)) {
        ++cursor;
    }
    const char* start = cursor;
    while (*cursor != '\0' && !is_c_space(*cursor)) {
        ++cursor;
    }
    if (cursor == start) {
        return Word::none;
    }
    word = std::string_view(start, static_cast<std::size_t>(cursor - start));
    return word.size() <= limit ? Word::found : Word::too_long;
}

// Three words or nothing: 1, or -1 when there are fewer or one does not fit its limit.
int three_words(const char* line, std::string_view (&words)[3], const std::size_t (&limits)[3]) {
    const char* cursor = line;
    for (int i = 0; i < 3; ++i) {
        if (next_word(cursor, words[i], limits[i]) != Word::found) {
            return -1;
        }
    }
    return 1;
}

bool method_accepted(std::string_view method) {
    // Prefixes, not whole words, for all but PUT: this keeps the long-standing acceptance
    // of methods such as GETX and DELETEX while PUTX stays refused.
    return method.starts_with("GET") || method.starts_with("HEAD") || method.starts_with("POST") ||
           method.starts_with("DELE") || method == "PUT";
}

// Writes "method target version" + line_end into line, bounded to the line buffer's write
// bound; the target is written as its parts, one after the other.
void write_line(char* line, std::string_view method, std::initializer_list<std::string_view> target,
                std::string_view version, const char* line_end) {
    // The words may point into line itself, so build the result aside first.
    char result[line_buffer_size];
    result[0] = '\0';
    append_bounded(result, line_write_bound, method);
    append_bounded(result, line_write_bound, " ");
    for (std::string_view part : target) {
        append_bounded(result, line_write_bound, part);
    }
    append_bounded(result, line_write_bound, " ");
    append_bounded(result, line_write_bound, version);
    append_bounded(result, line_write_bound, line_end);
    copy_bounded(line, line_write_bound, result);
}

// Host and port of an authority, port "80" when it names none. A bracketed IPv6 literal is
// split at the colon after its ']', and its host is the address without the brackets, the
// form the resolver takes. -1 for a bracket anywhere else, a '[' without its ']', a literal
// that is no IPv6 address, or anything but ":port" after the ']': such an authority could be
// read as another host by the next reader.
int split_authority(std::string_view authority, std::string_view& host, std::string_view& port) {
    port = "80";
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return -1;
        }
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!is_ipv6_address(host) || (!after.empty() && after.front() != ':')) {
            return -1;
        }
        if (after.size() > 1) {
            port = after.substr(1);
        }
        return 1;
    }
    if (authority.find_first_of("[]") != std::string_view::npos) {
        return -1;
    }
    host = authority;
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos && colon + 1 < authority.size()) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    return 1;
}

bool is_port_text(std::string_view port) {
    if (port.empty() || port.size() > longest_port) {
        return false;
    }
    for (char c : port) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// An absolute http URI as it is read once, for either form it goes out in.
struct TargetParts {
    std::string_view authority;  // as written: the Host line names it
    std::string_view host;
    std::string_view port;
    // What follows the authority up to a fragment: "", "/..." or "?...". A fragment is for the
    // client alone and never goes on.
    std::string_view path;
};

// The authority ends at the first "/", "?" or "#" (RFC 3986), so a query or a fragment
// straight behind the host is never taken for part of a port. -1 when the authority cannot
// be read as one host and a port of 1 to 5 plain digits, or does not fit its buffers; -2 when
// the path form would be longer than path_limit.
int read_target(std::string_view target, TargetParts& parts) {
    if (!target.starts_with(scheme)) {
        return -1;
    }
    const std::string_view after_scheme = target.substr(scheme.size());
    const std::size_t authority_end =
        std::min(after_scheme.find_first_of("/?#"), after_scheme.size());
    parts.authority = after_scheme.substr(0, authority_end);
    std::string_view rest = after_scheme.substr(authority_end);
    parts.path = rest.substr(0, rest.find('#'));
    // An authority over its limit can only hold an oversize host or port.
    if (parts.authority.size() > authority_limit ||
        split_authority(parts.authority, parts.host, parts.port) != 1 ||
        parts.host.size() > host_limit || !is_port_text(parts.port)) {
        return -1;
    }
    // Cut, a path would name another resource; sent empty, it leaves no target at all.
    const std::size_t sent = parts.path.size() + (parts.path.starts_with('/') ? 0 : 1);
    if (sent > path_limit) {
        return -2;
    }
    return 1;
}

// "/" in front of a path that lacks its own: an empty path or a bare query.
std::string_view path_slash(const TargetParts& parts) {
    return parts.path.starts_with('/') ? std::string_view() : std::string_view("/");
}

// The target of a normalised request line read, and host, port and authority copied out
// before the line is rewritten (the parts point into it). The result of read_target.
int take_target(const char* request_line, std::string_view (&words)[3], TargetParts& parts,
                char* host, char* port, char* authority) {
    if (three_words(request_line, words, {method_limit, target_limit, origin_version_limit}) != 1) {
        return -1;
    }
    const int read = read_target(words[1], parts);
    if (read != 1) {
        return read;
    }
    copy_bounded(host, host_write_bound, parts.host);
    copy_bounded(port, port_buffer_size, parts.port);
    if (authority != nullptr) {
        copy_bounded(authority, authority_buffer_size, parts.authority);
    }
    return 1;
}

}  // namespace

// An IPv6 address in the text form the resolver reads; checked here so that nothing but
// an address ever reaches it from between brackets (no name, no zone, no future form).
bool is_ipv6_address(std::string_view text) {
    char copy[INET6_ADDRSTRLEN];
    if (text.empty() || text.size() >= sizeof copy) {
        return false;
    }
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    in6_addr address;
    return inet_pton(AF_INET6, copy, &address) == 1;
}

const char* line_end_of(const char* header_end) {
    if (header_end == nullptr) {
        return nullptr;
    }
    // A blank line is its line end twice.
    for (const char* form : blank_line_forms) {
        if (starts_with(header_end, form)) {
            return form + std::strlen(form) / 2;
        }
    }
    return nullptr;
}

int split_first_line(char* received, const char* header_end, char* first_line, char* rest,
                     int received_count) {
    const char* line_end = line_end_of(header_end);
    if (line_end == nullptr || received_count <= 0) {
        return -1;
    }
    const std::size_t count = static_cast<std::size_t>(received_count);
    // The first line is text: a NUL before its end ends the search, as it ends the line.
    const std::size_t text_length = length_bounded(received, count);
    const std::size_t end_length = std::strlen(line_end);
    const void* found = memmem(received, text_length, line_end, end_length);
    if (found == nullptr) {
        return -1;
    }
    const std::size_t cut =
        static_cast<std::size_t>(static_cast<const char*>(found) - received) + end_length;
    // Everything after the first line is copied as bytes: body bytes that came with the
    // header may hold NULs and must arrive whole.
    std::size_t after = count - cut;
    if (after > static_cast<std::size_t>(header_block_size - 1)) {
        after = header_block_size - 1;
    }
    std::memcpy(rest, received + cut, after);
    rest[after] = '\0';
    received[cut] = '\0';
    copy_bounded(first_line, line_write_bound, std::string_view(received, cut));
    return 1;
}

namespace {

// `http_target`: the target must be an http URL, as every request to a proxy names one.
int normalize_line(const char* header_end, char* request_line, bool http_target) {
    const char* line_end = line_end_of(header_end);
    if (line_end == nullptr ||
        length_bounded(request_line, line_buffer_size) > request_line_limit) {
        return -1;
    }
    std::string_view words[3];
    if (three_words(request_line, words, {method_limit, target_limit, version_limit}) != 1) {
        return -1;
    }
    // Only the two versions this proxy speaks: a request of another would be read by rules
    // the proxy does not follow, here or at the next hop.
    if (!method_accepted(words[0]) || (http_target && !words[1].starts_with(scheme)) ||
        (words[2] != "HTTP/1.0" && words[2] != "HTTP/1.1")) {
        return -1;
    }
    write_line(request_line, words[0], {words[1]}, words[2], line_end);
    return 1;
}

}  // namespace

int normalize_request_line(const char* header_end, char* request_line) {
    return normalize_line(header_end, request_line, true);
}

int normalize_inspected_request_line(const char* header_end, char* request_line) {
    return normalize_line(header_end, request_line, false);
}

int force_http10_request_line(const char* header_end, char* request_line) {
    const char* line_end = line_end_of(header_end);
    if (line_end == nullptr) {
        return 1;
    }
    const std::size_t length = length_bounded(request_line, line_buffer_size);
    const std::size_t end_length = std::strlen(line_end);
    if (length <= end_length ||
        std::memcmp(request_line + length - end_length, line_end, end_length) != 0) {
        return 1;
    }
    // The line end is written again after the digit, so "\r\n" stays "\r\n".
    request_line[length - end_length - 1] = '0';
    return 1;
}

int to_origin_form(char* request_line, char* host, char* port, const char* header_end,
                   char* authority) {
    const char* line_end = line_end_of(header_end);
    if (line_end == nullptr) {
        return -1;
    }
    std::string_view words[3];
    TargetParts parts;
    const int read = take_target(request_line, words, parts, host, port, authority);
    if (read != 1) {
        return read;
    }
    write_line(request_line, words[0], {path_slash(parts), parts.path}, words[2], line_end);
    return 1;
}

int to_absolute_form(char* request_line, char* host, char* port, const char* header_end,
                     char* authority) {
    const char* line_end = line_end_of(header_end);
    if (line_end == nullptr) {
        return -1;
    }
    std::string_view words[3];
    TargetParts parts;
    const int read = take_target(request_line, words, parts, host, port, authority);
    if (read != 1) {
        return read;
    }
    write_line(request_line, words[0], {scheme, parts.authority, path_slash(parts), parts.path},
               words[2], line_end);
    return 1;
}

int split_host_port(char* host, char* port, char* proxy_address) {
    char* colon = std::strchr(proxy_address, ':');
    if (colon == nullptr) {
        return -1;
    }
    const std::size_t host_length = static_cast<std::size_t>(colon - proxy_address);
    if (host_length > host_limit || std::strlen(colon + 1) > port_limit) {
        return -1;
    }
    copy_bounded(port, port_buffer_size, colon + 1);
    *colon = '\0';
    copy_bounded(host, host_write_bound, std::string_view(proxy_address, host_length));
    return 1;
}

}  // namespace tarnovex
