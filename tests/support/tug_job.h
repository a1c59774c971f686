#pragma once
// A TUG_JOB list as the settings hold it: every position of the tag table, the named groups
// at Dele and the rest at Pass. For tests of the neutraliser and the filtered relays.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/bounded_text.h"
#include "settings/settings.h"

namespace tarnovex::testing {

constexpr const char* tag_group_names[tag_switch_capacity / tag_group_size] = {
    "LINK",  "INPUT",  "BODY",   "FONT",  "A",    "IMG",    "SCRIPT",
    "STYLE", "APPLET", "OBJECT", "EMBED", "META", "IFRAME", "All"};

struct TugJob {
    TagSwitchList list;
    explicit TugJob(const std::vector<std::string>& dele_groups) {
        for (int i = 0; i < tag_switch_capacity; ++i) {
            auto entry = new_entry<TagSwitch>();
            copy_text(entry->tag, tag_position_table[i]);
            const bool dele = std::find(dele_groups.begin(), dele_groups.end(),
                                        tag_group_names[i / tag_group_size]) != dele_groups.end();
            copy_text(entry->state, dele ? "1" : "0");
            EXPECT_EQ(append_entry(list, std::move(entry)), 1);
        }
    }
    operator const TagSwitchList&() const { return list; }
};

}  // namespace tarnovex::testing
