/*
 * Edits a header block in place, as one zero-terminated text whose lines end in the line end
 * derived from header_end. Every edit goes through edit_header_field, which either appends a field
 * behind the last line or cuts out one matching line. Its result drives the callers: 0 means a
 * line was removed and another may follow, so they repeat the call until it gives something else.
 * Rules are run on top of this in list order, each one seeing the block as the previous one left
 * it.
 */
#include "http/header_rules.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include "common/bounded_text.h"
#include "common/texts.h"
#include "http/header_scan.h"
#include "http/request_line.h"

namespace tarnovex {

namespace {

constexpr std::size_t pattern_size = 240;
constexpr std::size_t pattern_bound = 238;
// The longest block an edit may leave, in characters.
constexpr std::size_t block_limit = header_write_bound - 1;

// The first form (followed by ": ") whose first occurrence starts a line, or null.
char* find_field(char* block, const char* const (&forms)[4], const char* header_end) {
    // Only the first occurrence of each form is tested. If it sits inside another line, the search
    // moves on to the next form, not to a later occurrence of the same one.
    char pattern[pattern_size];
    for (const char* form : forms) {
        format_bounded(pattern, pattern_bound, "%s: ", form);
        char* found = std::strstr(block, pattern);
        if (found != nullptr && at_line_start(block, found, header_end)) {
            return found;
        }
    }
    return nullptr;
}

int add_field(char* block, const char* name, const char* value, const char* header_end,
              std::size_t end_length) {
    std::size_t length = length_bounded(block, header_block_size);
    // The block loses its blank line and gets it back behind the new field.
    const std::size_t kept = length > end_length ? length - end_length : 0;
    // With "A: 1\r\n\r\n" (8 characters) and a line end of 2, kept is 6; adding B with value 2
    // gives 6 + 1 + 2 + 1 + 4 = 14. The sum is checked before the block is cut, so a refusal
    // changes nothing.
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

}  // namespace

int edit_header_field(char* header_block, const char* operation, const char* form1,
                      const char* form2, const char* form3, const char* form4, const char* value,
                      const char* header_end) {
    const char* line_end = line_end_of(header_end);
    if (line_end == nullptr) {
        return -1;
    }
    const std::size_t end_length = std::strlen(line_end);
    if (starts_with(operation, text(word_add))) {
        return add_field(header_block, form1, value, header_end, end_length);
    }
    const char* const forms[4] = {form1, form2, form3, form4};
    char* match = find_field(header_block, forms, header_end);
    if (match == nullptr) {
        return 1;
    }
    if (!starts_with(operation, text(word_delete))) {
        return -1;
    }
    char* line_close = std::strstr(match, line_end);
    if (line_close == nullptr) {
        return -1;
    }
    char* next = line_close + end_length;
    // The ranges overlap, hence memmove; the extra byte carries the terminator along.
    std::memmove(match, next, std::strlen(next) + 1);
    return 0;
}

int add_header_field(char* header_block, const char* name, const char* value,
                     const char* header_end) {
    return edit_header_field(header_block, text(word_add), name, name, name, name, value,
                             header_end);
}

void remove_header_field(char* header_block, const char* form1, const char* form2,
                         const char* form3, const char* form4, const char* header_end) {
    // Ends because each 0 means the block has become shorter by one line.
    while (edit_header_field(header_block, text(word_delete), form1, form2, form3, form4, "",
                             header_end) == 0) {
    }
}

void apply_header_rule(char* header_block, const HeaderRule& rule, const char* header_end) {
    if (!starts_with(rule.enabled, text(word_true))) {
        return;
    }
    const bool change = starts_with(rule.operation, text(word_change));
    // A change is a delete of every line followed by one add, so the field ends up last.
    const char* operation = change ? text(word_delete) : rule.operation;
    // An add never gives 0, so it runs once here, while a delete repeats until no line matches.
    while (edit_header_field(header_block, operation, rule.name, rule.name_lower, rule.name_upper,
                             rule.name_words, rule.value, header_end) == 0) {
    }
    // Runs even when the loop removed nothing, so a change also adds a field that was absent.
    if (change) {
        edit_header_field(header_block, text(word_add), rule.name, rule.name_lower, rule.name_upper,
                          rule.name_words, rule.value, header_end);
    }
}

void apply_header_rules(char* header_block, const HeaderRuleList& rules, const char* header_end) {
    std::lock_guard<std::recursive_mutex> hold(settings_lock());
    for (const auto& rule : rules.entries) {
        apply_header_rule(header_block, *rule, header_end);
    }
}

}  // namespace tarnovex
