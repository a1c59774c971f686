#pragma once
// The two kinds of white space the program reads, each under a name of its own.
namespace tarnovex {

// A blank or a tab: what may stand around a field value and inside a chunk extension.
constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The C locale's white space (blank, tab, LF, VT, FF, CR), without asking a locale: what
// separates the words of a request line, and what a decimal conversion skips before its
// number.
constexpr bool is_c_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace tarnovex
