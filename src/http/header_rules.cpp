#include "http/header_rules.h"

#include <mutex>

#include "common/bounded_text.h"
#include "common/texts.h"
#include "http/header_edits.h"

namespace tarnovex {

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
