#pragma once
// The program's texts, addressed by their numbers (1401 to 1672). One table, built into the
// program and loaded once at start; every text shown to the user comes from here.
//
// text(n) never returns a null pointer: a number without a text (1415, 1659 and the unused
// numbers) gives the empty text.
namespace tarnovex {

constexpr int first_text_number = 1401;
constexpr int last_text_number = 1672;

// Loads the table. Idempotent; text() loads it on first use as well.
void load_texts();

const char* text(int number);

// The five words shared by the data file, the window and the rule engine.
constexpr int word_false = 1403;
constexpr int word_true = 1404;
constexpr int word_change = 1405;
constexpr int word_delete = 1406;
constexpr int word_add = 1407;

// Texts of the window that have no number.
extern const char* const about_notice_first_line;
extern const char* const about_notice_second_line;
extern const char* const help_address;

}  // namespace tarnovex
