#include "http/header_scan.h"

#include <cstring>

#include "common/bounded_text.h"
#include "common/char_class.h"
#include "http/request_line.h"

namespace tarnovex {

namespace {

// Calls visit(element) for each element of a comma-separated field value, without the blanks
// around it. A comma inside a quoted string (a parameter value) separates nothing.
template <class Visit>
bool any_element(std::string_view value, Visit visit) {
    bool quoted = false;
    std::size_t from = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            if (visit(without_blanks(value.substr(from, i - from)))) {
                return true;
            }
            from = i + 1;
        }
    }
    return visit(without_blanks(value.substr(from)));
}

// The media type of one Content-Type element, "type/subtype" before its parameters.
bool is_html_type(std::string_view element) {
    return equal_ignoring_case(without_blanks(element.substr(0, element.find(';'))), "text/html");
}

}  // namespace

FieldWalk::FieldWalk(const char* block, const char* header_end)
    : block_(block),
      terminator_(header_end[0] == '\0' ? '\n' : header_end[std::strlen(header_end) - 1]) {}

bool FieldWalk::next(BlockField* field) {
    while (block_[at_] != '\0') {
        const char* start = block_ + at_;
        const char* close = std::strchr(start, terminator_);
        const char* next = close == nullptr ? start + std::strlen(start) : close + 1;
        std::string_view text(start, static_cast<std::size_t>(next - start));
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
            text.remove_suffix(1);
        }
        const std::size_t line_start = at_;
        at_ = static_cast<std::size_t>(next - block_);
        if (text.empty()) {
            return false;
        }
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        *field =
            BlockField{line_start, at_, close != nullptr, without_blanks(text.substr(0, colon)),
                       without_blanks(text.substr(colon + 1))};
        return true;
    }
    return false;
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

bool has_field_token(const char* header_block, const char* header_end, const char* name,
                     const char* token) {
    FieldWalk walk(header_block, header_end);
    BlockField field;
    while (walk.next(&field)) {
        if (equal_ignoring_case(field.name, name) &&
            any_element(field.value, [&](std::string_view element) {
                return equal_ignoring_case(element, token);
            })) {
            return true;
        }
    }
    return false;
}

bool asks_keep_alive(const char* header_block, const char* header_end, const char* name) {
    return has_field_token(header_block, header_end, name, "keep-alive") &&
           !has_field_token(header_block, header_end, name, "close");
}

bool is_text_html(const char* header_block, const char* header_end) {
    FieldWalk walk(header_block, header_end);
    BlockField field;
    while (walk.next(&field)) {
        if (equal_ignoring_case(field.name, "Content-Type") &&
            any_element(field.value, is_html_type)) {
            return true;
        }
    }
    return false;
}

}  // namespace tarnovex
