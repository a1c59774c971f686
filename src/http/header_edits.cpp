#include "http/header_edits.h"

#include <cstring>
#include <string_view>

#include "common/bounded_text.h"
#include "common/char_class.h"
#include "common/texts.h"
#include "http/header_scan.h"
#include "http/request_line.h"

namespace tarnovex {

namespace {

// The longest block an edit may leave, in characters.
constexpr std::size_t block_limit = header_write_bound - 1;

int add_field(char* block, const char* name, const char* value, const char* header_end,
              std::size_t end_length) {
    std::size_t length = length_bounded(block, header_block_size);
    // The block loses its blank line and gets it back behind the new field.
    const std::size_t kept = length > end_length ? length - end_length : 0;
    const std::size_t grown =
        kept + std::strlen(name) + 2 + std::strlen(value) + std::strlen(header_end);
    if (grown > block_limit) {
        return -1;
    }
    block[kept] = '\0';
    append_bounded(block, header_write_bound, name);
    append_bounded(block, header_write_bound, ": ");
    append_bounded(block, header_write_bound, value);
    append_bounded(block, header_write_bound, header_end);
    return 1;
}

bool names_one_of(std::string_view name, const char* const (&forms)[4]) {
    for (const char* form : forms) {
        if (form[0] != '\0' && equal_ignoring_case(name, form)) {
            return true;
        }
    }
    return false;
}

// The bytes of one field line as they stand, without its line end.
std::string_view line_text(const char* block, const BlockField& field) {
    std::string_view text(block + field.start, field.next - field.start);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

int edit_header_field(char* header_block, const char* operation, const char* form1,
                      const char* form2, const char* form3, const char* form4, const char* value,
                      const char* header_end) {
    const char* line_end = line_end_of(header_end);
    if (line_end == nullptr) {
        return -1;
    }
    if (starts_with(operation, text(word_add))) {
        return add_field(header_block, form1, value, header_end, std::strlen(line_end));
    }
    const char* const forms[4] = {form1, form2, form3, form4};
    FieldWalk walk(header_block, header_end);
    BlockField field;
    bool found = false;
    while (!found && walk.next(&field)) {
        found = names_one_of(field.name, forms);
    }
    if (!found) {
        return 1;
    }
    if (!starts_with(operation, text(word_delete)) || !field.has_line_end) {
        return -1;
    }
    char* next = header_block + field.next;
    std::memmove(header_block + field.start, next, std::strlen(next) + 1);
    return 0;
}

int add_header_field(char* header_block, const char* name, const char* value,
                     const char* header_end) {
    return edit_header_field(header_block, text(word_add), name, name, name, name, value,
                             header_end);
}

void remove_field_any_case(char* header_block, const char* header_end, const char* name) {
    // One walk: the lines that stay move up over those that go. Every move lands before the
    // line the walk reads next, so the walk sees the block as it was.
    FieldWalk walk(header_block, header_end);
    BlockField field;
    std::size_t kept = 0;  // the block's bytes before it are final
    std::size_t read = 0;  // bytes from here on are still where they were
    while (walk.next(&field)) {
        if (field.has_line_end && name[0] != '\0' && equal_ignoring_case(field.name, name)) {
            std::memmove(header_block + kept, header_block + read, field.start - read);
            kept += field.start - read;
            read = field.next;
        }
    }
    if (read > kept) {
        std::memmove(header_block + kept, header_block + read,
                     std::strlen(header_block + read) + 1);
    }
}

void set_host_field(char* header_block, const char* header_end, const char* authority) {
    int host_lines = 0;
    bool same = false;
    FieldWalk walk(header_block, header_end);
    BlockField field;
    while (walk.next(&field)) {
        if (equal_ignoring_case(field.name, "Host")) {
            ++host_lines;
            same = equal_ignoring_case(field.value, authority);
        }
    }
    if (host_lines == 1 && same) {
        return;
    }
    remove_field_any_case(header_block, header_end, "Host");
    add_header_field(header_block, "Host", authority, header_end);
}

int restore_framing_fields(char* header_block, const char* header_end, Framing framing,
                           int content_length) {
    // The framing lines are written the one way every reader takes them: a server that knows
    // only "Transfer-Encoding: chunked" as it is spelt here must not read the body otherwise.
    char length_line[40];
    format_bounded(length_line, sizeof length_line, "Content-Length: %d", content_length);
    constexpr std::string_view coding_line = "Transfer-Encoding: chunked";
    int length_lines = 0;
    int coding_lines = 0;
    bool length_right = false;
    bool coding_right = false;
    FieldWalk walk(header_block, header_end);
    BlockField field;
    while (walk.next(&field)) {
        if (equal_ignoring_case(field.name, "Content-Length")) {
            ++length_lines;
            length_right = line_text(header_block, field) == length_line;
        } else if (equal_ignoring_case(field.name, "Transfer-Encoding")) {
            ++coding_lines;
            coding_right = line_text(header_block, field) == coding_line;
        }
    }
    const bool as_it_should =
        (framing == Framing::none && length_lines == 0 && coding_lines == 0) ||
        (framing == Framing::length && length_lines == 1 && length_right && coding_lines == 0) ||
        (framing == Framing::chunked && coding_lines == 1 && coding_right && length_lines == 0);
    if (as_it_should) {
        return 1;
    }
    remove_field_any_case(header_block, header_end, "Content-Length");
    remove_field_any_case(header_block, header_end, "Transfer-Encoding");
    if (framing == Framing::length) {
        char number[16];
        format_bounded(number, sizeof number, "%d", content_length);
        return add_header_field(header_block, "Content-Length", number, header_end);
    }
    if (framing == Framing::chunked) {
        return add_header_field(header_block, "Transfer-Encoding", "chunked", header_end);
    }
    return 1;
}

}  // namespace tarnovex
