#include "common/number_text.h"

#include "common/char_class.h"

namespace tarnovex {

DecimalText read_decimal_text(std::string_view text, long long ceiling) {
    DecimalText result;
    std::size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) {
        ++i;
    }
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        result.negative = text[i] == '-';
        ++i;
    }
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        result.has_digits = true;
        if (result.above_ceiling) {
            continue;
        }
        const int digit = text[i] - '0';
        if (result.magnitude > (ceiling - digit) / 10) {
            result.above_ceiling = true;
            result.magnitude = ceiling;
        } else {
            result.magnitude = result.magnitude * 10 + digit;
        }
    }
    result.consumed = result.has_digits ? i : 0;
    return result;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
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
