#pragma once
// Adding, deleting and changing header fields, one field at a time and by rule lists.
#include "settings/settings.h"

namespace tarnovex {

constexpr int header_write_bound = 18998;

// One field edit on a header block (header_block_size bytes):
//   add:    the field (first form, ": ", value, header_end) becomes the last one; 1. An add
//           that would pass the block's bound is refused with -1 and the block is unchanged.
//   delete: removes the first line of the first form found at a line start; 0 (call again),
//           1 when no line of the field was found, -1 when the line has no line_end.
//   other:  -1 when a line matched, 1 when none did.
int edit_header_field(char* header_block, const char* operation, const char* form1,
                      const char* form2, const char* form3, const char* form4, const char* value,
                      const char* header_end);

// The add of edit_header_field with `name` as written: "name: value" becomes the last line.
// 1, or -1 when it would pass the block's bound (the block is then unchanged).
int add_header_field(char* header_block, const char* name, const char* value,
                     const char* header_end);

// Removes every line of a field (delete repeated while it gives 0).
void remove_header_field(char* header_block, const char* form1, const char* form2,
                         const char* form3, const char* form4, const char* header_end);

// Applies one rule (skipped unless enabled begins with TRUE). Caller holds the settings lock.
void apply_header_rule(char* header_block, const HeaderRule& rule, const char* header_end);

// Applies every rule of a list in order, under the settings lock (taken here).
void apply_header_rules(char* header_block, const HeaderRuleList& rules, const char* header_end);

}  // namespace tarnovex
