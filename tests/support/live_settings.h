#pragma once
// Settings changed while the engine runs, under the settings lock, as the window's edits
// change them: for the whole-engine tests, whose handlers read them from the next exchange.
#include <gtest/gtest.h>

#include <initializer_list>
#include <mutex>

#include "common/bounded_text.h"
#include "settings/settings.h"

namespace tarnovex::testing {

// Sets a scalar setting by its file key.
inline void set_setting(const char* key, const char* value) {
    std::lock_guard<std::recursive_mutex> hold(settings_lock());
    const ScalarSetting* row = find_scalar_setting(key);
    ASSERT_NE(row, nullptr) << key;
    copy_bounded(field(settings(), *row), row->capacity, value);
}

// Appends a header rule ("TRUE"/"FALSE", "add"/"delete"/"change") to a rule list.
inline void add_rule(HeaderRuleList& list, const char* enabled, const char* operation,
                     const char* name, const char* value) {
    std::lock_guard<std::recursive_mutex> hold(settings_lock());
    auto rule = new_entry<HeaderRule>();
    copy_text(rule->enabled, enabled);
    copy_text(rule->operation, operation);
    copy_text(rule->name, name);
    derive_name_forms(rule->name, rule->name_lower, rule->name_upper, rule->name_words);
    copy_text(rule->value, value);
    append_entry(list, std::move(rule));
}

// Fills TUG_JOB from the tag position table with the groups given (0 LINK ... 6 SCRIPT
// ... 13 All) set to Dele, and recomputes tag_filter_active.
inline void set_dele_groups(std::initializer_list<int> groups) {
    std::lock_guard<std::recursive_mutex> hold(settings_lock());
    Settings& s = settings();
    clear_entries(s.TUG_JOB);
    for (int position = 0; position < tag_switch_capacity; ++position) {
        auto entry = new_entry<TagSwitch>();
        copy_text(entry->tag, tag_position_table[position]);
        bool dele = false;
        for (int group : groups) {
            dele = dele || position / tag_group_size == group;
        }
        copy_text(entry->state, dele ? "1" : "0");
        append_entry(s.TUG_JOB, std::move(entry));
    }
    s.tag_filter_active = compute_tag_filter_active();
}

}  // namespace tarnovex::testing
