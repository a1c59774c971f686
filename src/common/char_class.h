#pragma once
// The character classes the program reads, each under a name of its own: the two kinds of
// white space, and the ASCII letter case that field names, tokens and tag names ignore.
#include <string_view>

namespace tarnovex {

// A blank or a tab: what may stand around a field value and inside a chunk extension.
constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The text without the blanks and tabs around it: a field value, or one element of a list.
constexpr std::string_view without_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The C locale's white space (blank, tab, LF, VT, FF, CR), without asking a locale: what
// separates the words of a request line, and what a decimal conversion skips before its
// number.
constexpr bool is_c_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The ASCII letter in lower case; every other byte as it is. No locale: a page or a header
// is read the same on every machine.
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal but for the letter case of ASCII letters, as field names and tokens compare.
constexpr bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace tarnovex
