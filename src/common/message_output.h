#pragma once
// Report lines of the output pane and the program's message boxes, with the
// changed-since-save flag that the report lines drive. Everything here is decided without a
// toolkit; the window port only displays. The output lock, held while the pane is written,
// and the answer lock have their places in common/lock_order.h.
#include <cstddef>

namespace tarnovex {

// The output pane keeps the newest text: a line that would bring it to this length or more
// first removes as many characters from the pane's start as the line has.
constexpr std::size_t output_pane_trim_length = 3000;
// Longest text and caption a message box takes; longer ones are cut.
constexpr std::size_t box_text_capacity = 498;
constexpr std::size_t box_caption_capacity = 198;

// Adds "first:second\r\n" to the output pane. kind "save" sets the changed-since-save flag,
// "saved" clears it, "output" (and anything else) leaves it.
void append_output_line(const char* first, const char* second, const char* kind);

// kind box_ok (0) or box_yes_no_cancel (3); any other kind shows nothing and returns 0.
// A scripted answer queued with set_next_answer answers the next Yes/No/Cancel box
// instead of opening it.
int show_message_box(const char* text, const char* caption, int kind);

// Test seam: the next Yes/No/Cancel box returns `answer` without opening.
void set_next_answer(int answer);

int changed_since_save();
// Sets the flag for a change that is reported by a box instead of a line (the port), so the
// close sequence still asks before that change is lost.
void mark_changed_since_save();

// The length the output pane has now, as this module has built it.
std::size_t output_pane_length();
// Forgets the pane's contents and the flag (program start, tests).
void reset_message_output();

}  // namespace tarnovex
