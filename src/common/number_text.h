#pragma once
// Reading numbers out of texts the way the C library's conversions read them, but with a
// ceiling instead of undefined overflow: the engine, the settings reader and the header
// scanners all take numbers from text that came from outside. Every digit the program reads
// out of a text is read here.
#include <cstddef>
#include <string_view>

namespace tarnovex {

struct DecimalText {
    bool has_digits = false;  // at least one digit followed the blanks and the sign
    bool negative = false;
    bool above_ceiling = false;  // the digits stand for more than the ceiling
    long long magnitude = 0;     // the value without its sign, never above the ceiling
    std::size_t consumed = 0;    // characters read: blanks, sign, digits (0 without digits)
};

// Leading blanks (space and '\t'..'\r'), an optional sign, then digits up to the first
// other character. A number of any length is read to its end without overflow; its
// magnitude stops at `ceiling`, and above_ceiling tells that it went beyond.
DecimalText read_decimal_text(std::string_view text, long long ceiling);

// The same from the first character on: an optional sign and digits, no blanks before them,
// for callers whose texts allow fewer blanks (or none) than the C library's set.
DecimalText read_signed_digits(std::string_view text, long long ceiling);

// 1*DIGIT and nothing else, whose value is at most `ceiling`; -1 for any other text.
long long plain_digits_value(std::string_view text, long long ceiling);

struct HexText {
    bool above_ceiling = false;  // the digits stand for more than the ceiling
    long long value = 0;         // never above the ceiling
    std::size_t digits = 0;      // hexadecimal digits read, leading zeros included
};

// Hexadecimal digits in either case from the first character up to the first other
// character, read to their end without overflow like read_decimal_text.
HexText read_hex_digits(std::string_view text, long long ceiling);

// 0..15 for a hexadecimal digit in either case, -1 for any other character.
int hex_digit(char c);

}  // namespace tarnovex
