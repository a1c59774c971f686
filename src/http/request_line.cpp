#include "http/request_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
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
constexpr std::size_t authority_limit = 5009;
constexpr std::size_t path_limit = 5117;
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

// Writes "a b c" + line_end into line, bounded to the line buffer's write bound.
void write_line(char* line, std::string_view a, std::string_view b, std::string_view c,
                const char* line_end) {
    // The words may point into line itself, so build the result aside first.
    char result[line_buffer_size];
    result[0] = '\0';
    append_bounded(result, line_write_bound, a);
    append_bounded(result, line_write_bound, " ");
    append_bounded(result, line_write_bound, b);
    append_bounded(result, line_write_bound, " ");
    append_bounded(result, line_write_bound, c);
    append_bounded(result, line_write_bound, line_end);
    copy_bounded(line, line_write_bound, result);
}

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

}  // namespace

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

int normalize_request_line(const char* header_end, char* request_line) {
    const char* line_end = line_end_of(header_end);
    if (line_end == nullptr ||
        length_bounded(request_line, line_buffer_size) > request_line_limit) {
        return -1;
    }
    std::string_view words[3];
    if (three_words(request_line, words, {method_limit, target_limit, version_limit}) != 1) {
        return -1;
    }
    if (!method_accepted(words[0]) || !words[1].starts_with(scheme) ||
        !words[2].starts_with("HTTP/")) {
        return -1;
    }
    write_line(request_line, words[0], words[1], words[2], line_end);
    return 1;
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

int to_origin_form(char* request_line, char* host, char* port, const char* header_end) {
    const char* line_end = line_end_of(header_end);
    if (line_end == nullptr) {
        return -1;
    }
    std::string_view words[3];
    if (three_words(request_line, words, {method_limit, target_limit, origin_version_limit}) != 1 ||
        !words[1].starts_with(scheme)) {
        return -1;
    }
    std::string_view after_scheme = words[1].substr(scheme.size());
    const std::size_t slash = after_scheme.find('/');
    std::string_view authority = after_scheme.substr(0, slash);
    std::string_view path = "";
    // With no authority there is nothing to connect to; the path goes with it.
    if (slash != std::string_view::npos && !authority.empty()) {
        path = after_scheme.substr(slash);
        // An overlong path is dropped, not cut: the server then refuses an empty target
        // instead of serving a different resource.
        if (path.size() > path_limit) {
            path = "";
        }
    }
    // An authority over its limit can only hold an oversize host or port.
    if (authority.size() > authority_limit) {
        return -1;
    }
    std::string_view host_part;
    std::string_view port_part;
    if (split_authority(authority, host_part, port_part) != 1 || host_part.size() > host_limit ||
        port_part.size() > port_limit) {
        return -1;
    }
    // The words point into the line, so take host and port before the line is rewritten.
    copy_bounded(host, host_write_bound, host_part);
    copy_bounded(port, port_buffer_size, port_part);
    write_line(request_line, words[0], path, words[2], line_end);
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
