/*
 * Reads numbers from untrusted text through one step, add_digit, which both the decimal and the
 * hexadecimal reader call for each digit. The scan runs on past the ceiling, so the reported
 * length covers all the digits even when the value has stopped growing.
 */
#include "common/number_text.h"

#include "common/char_class.h"

namespace tarnovex {
namespace {

bool is_decimal_digit(char c) {
    return c >= '0' && c <= '9';
}

// One more digit of `base` onto magnitude, which stays at the ceiling once beyond it.
void add_digit(long long& magnitude, bool& above_ceiling, int digit, int base, long long ceiling) {
    if (above_ceiling) {
        return;
    }
    // ceiling - digit may be negative, where the division would round towards zero.
    if (digit > ceiling || magnitude > (ceiling - digit) / base) {
        // With ceiling 65535 and base 10, a magnitude of 6553 still takes a 5, since (65535 - 5) /
        // 10 is 6553. A 6 gives 6552, so the value stops here.
        above_ceiling = true;
        magnitude = ceiling;
    } else {
        magnitude = magnitude * base + digit;
    }
}

}  // namespace

DecimalText read_signed_digits(std::string_view text, long long ceiling) {
    DecimalText result;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        result.negative = text[i] == '-';
        ++i;
    }
    for (; i < text.size() && is_decimal_digit(text[i]); ++i) {
        result.has_digits = true;
        add_digit(result.magnitude, result.above_ceiling, text[i] - '0', 10, ceiling);
    }
    // A sign without digits counts as nothing read, so "+x" gives 0 and not 1.
    result.consumed = result.has_digits ? i : 0;
    return result;
}

DecimalText read_decimal_text(std::string_view text, long long ceiling) {
    std::size_t blanks = 0;
    while (blanks < text.size() && is_c_space(text[blanks])) {
        ++blanks;
    }
    DecimalText result = read_signed_digits(text.substr(blanks), ceiling);
    if (result.has_digits) {
        result.consumed += blanks;
    }
    return result;
}

long long plain_digits_value(std::string_view text, long long ceiling) {
    // This refuses a leading sign, which read_signed_digits would accept.
    if (text.empty() || !is_decimal_digit(text[0])) {
        return -1;
    }
    const DecimalText number = read_signed_digits(text, ceiling);
    if (number.consumed != text.size() || number.above_ceiling) {
        return -1;
    }
    return number.magnitude;
}

HexText read_hex_digits(std::string_view text, long long ceiling) {
    HexText result;
    for (; result.digits < text.size() && hex_digit(text[result.digits]) >= 0; ++result.digits) {
        add_digit(result.value, result.above_ceiling, hex_digit(text[result.digits]), 16, ceiling);
    }
    return result;
}

int hex_digit(char c) {
    if (is_decimal_digit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace tarnovex
