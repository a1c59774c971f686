#pragma once
// The user's header rules applied to a header block: each rule adds, deletes or changes one
// field by the edits of header_edits.h, so a rule finds its field in any letter case and
// writes it in the spelling the settings keep for it.
#include "settings/settings.h"

namespace tarnovex {

// Applies one rule (skipped unless enabled begins with TRUE). Caller holds the settings lock.
void apply_header_rule(char* header_block, const HeaderRule& rule, const char* header_end);

// Applies every rule of a list in order, under the settings lock (taken here).
void apply_header_rules(char* header_block, const HeaderRuleList& rules, const char* header_end);

}  // namespace tarnovex
