#pragma once
// The three blank lines that can end a message head, in the order they are preferred when a
// block could be read with more than one: a block that holds CR LF CR LF anywhere is taken as
// CR LF, even when a bare LF LF comes first. The header receive, the read of the header
// behind an interim response and the head check all take the forms from here, so none of
// them can end a head where another would not.
namespace tarnovex {

inline constexpr const char* blank_line_forms[] = {"\r\n\r\n", "\n\n", "\r\r"};

// The first form of the list that occurs anywhere in data[0, count), or null. Zero bytes in
// the data are searched like any other.
const char* blank_line_within(const char* data, int count);

// The first form of the list that ends exactly with data[count - 1], or null: for a reader
// that takes one byte at a time and has searched everything before it.
const char* blank_line_ending_at(const char* data, int count);

}  // namespace tarnovex
