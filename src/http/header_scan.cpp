#include "http/header_scan.h"

#include <climits>
#include <cstring>
#include <string_view>

#include "common/bounded_text.h"
#include "common/number_text.h"
#include "http/request_line.h"

namespace tarnovex {

namespace {

using Forms = const char* const[4];

// The first form whose first occurrence starts a line; returns the text right after it, or
// null. Later occurrences of a form are deliberately not looked at.
const char* find_form(const char* block, const char* header_end, Forms& forms) {
    for (const char* form : forms) {
        const char* found = std::strstr(block, form);
        if (found != nullptr && at_line_start(block, found, header_end)) {
            return found + std::strlen(form);
        }
    }
    return nullptr;
}

int value_begins_with(const char* value, Forms& value_forms, std::size_t compared) {
    for (const char* form : value_forms) {
        if (std::strncmp(value, form, compared) == 0) {
            return 1;
        }
    }
    return -1;
}

constexpr Forms keep_alive_values = {"Keep-Alive", "Keep-alive", "keep-alive", "KEEP-ALIVE"};
constexpr std::size_t keep_alive_compared = 10;

// A decimal number as the C library's atoi reads it (blanks, a sign, digits up to the first
// other character, 0 without digits), except that a number beyond int is refused with false
// rather than wrapped into some unrelated length.
bool read_decimal(std::string_view text, int& value) {
    const DecimalText number = read_decimal_text(text, static_cast<long long>(INT_MAX) + 1);
    const long long limit = static_cast<long long>(INT_MAX) + (number.negative ? 1 : 0);
    if (number.above_ceiling || number.magnitude > limit) {
        return false;
    }
    value = static_cast<int>(number.negative ? -number.magnitude : number.magnitude);
    return true;
}

}  // namespace

bool at_line_start(const char* block, const char* position, const char* header_end) {
    if (position == block) {
        return true;
    }
    const std::size_t end_length = std::strlen(header_end);
    return end_length > 0 && position[-1] == header_end[end_length - 1];
}

int split_body_head(const char* header_end, char* header_block, char* body_head,
                    int received_count) {
    body_head[0] = '\0';
    const char* line_end = line_end_of(header_end);
    if (line_end == nullptr) {
        return 1;
    }
    std::size_t cut = 0;
    if (starts_with(header_block, line_end)) {
        cut = std::strlen(line_end);
    } else {
        const char* found = std::strstr(header_block, header_end);
        if (found == nullptr) {
            return 1;
        }
        cut = static_cast<std::size_t>(found - header_block) + std::strlen(header_end);
    }
    // The bytes after the block are counted, not text. received_count covers the first line
    // too, so this takes at least every body byte; the zero that split_first_line put behind
    // the data comes along and terminates the body head at its count.
    std::size_t after = received_count > 0 ? static_cast<std::size_t>(received_count) : 0;
    after = after > cut ? after - cut : 0;
    const std::size_t block_room = static_cast<std::size_t>(header_block_size) - 1 - cut;
    if (after > block_room) {
        after = block_room;
    }
    if (after > static_cast<std::size_t>(body_head_size) - 1) {
        after = body_head_size - 1;
    }
    std::memcpy(body_head, header_block + cut, after);
    body_head[after] = '\0';
    header_block[cut] = '\0';
    return 1;
}

int find_content_length(const char* header_block, const char* header_end) {
    static constexpr Forms forms = {
        "Content-Length: ", "Content-length: ", "content-length: ", "CONTENT-LENGTH: "};
    const char* value = find_form(header_block, header_end, forms);
    if (value == nullptr) {
        return -1;
    }
    const char* line_end = line_end_of(header_end);
    const char* end = line_end != nullptr ? std::strstr(value, line_end) : nullptr;
    if (end == nullptr) {
        return -2;
    }
    int length = 0;
    // A length beyond int cannot be relayed faithfully: the header is refused as invalid.
    if (!read_decimal(std::string_view(value, static_cast<std::size_t>(end - value)), length)) {
        return -2;
    }
    return length;
}

int is_text_html(const char* header_block, const char* header_end) {
    static constexpr Forms forms = {"Content-Type: text/html", "Content-type: text/html",
                                    "content-type: text/html", "CONTENT-TYPE: text/html"};
    return find_form(header_block, header_end, forms) != nullptr ? 1 : 0;
}

int is_chunked(const char* header_block, const char* header_end) {
    static constexpr Forms forms = {
        "Transfer-encoding: ", "Transfer-Encoding: ", "transfer-encoding: ", "TRANSFER-ENCODING: "};
    static constexpr Forms values = {"chunked", "Chunked", "chunked", "CHUNKED"};
    const char* value = find_form(header_block, header_end, forms);
    return value != nullptr ? value_begins_with(value, values, 7) : -1;
}

int has_connection_close(const char* header_block, const char* header_end) {
    static constexpr Forms forms = {"Connection: close", "Connection: Close", "connection: close",
                                    "CONNECTION: close"};
    return find_form(header_block, header_end, forms) != nullptr ? 1 : 0;
}

int has_connection_keep_alive(const char* header_block, const char* header_end) {
    static constexpr Forms forms = {"Connection: ", "Connection: ", "connection: ", "CONNECTION: "};
    const char* value = find_form(header_block, header_end, forms);
    return value != nullptr ? value_begins_with(value, keep_alive_values, keep_alive_compared) : -1;
}

int has_proxy_connection_keep_alive(const char* header_block, const char* header_end) {
    static constexpr Forms forms = {
        "Proxy-Connection: ", "Proxy-connection: ", "proxy-connection: ", "PROXY-CONNECTION: "};
    const char* value = find_form(header_block, header_end, forms);
    return value != nullptr ? value_begins_with(value, keep_alive_values, keep_alive_compared) : -1;
}

}  // namespace tarnovex
