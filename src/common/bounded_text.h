#pragma once
// The one bounded copy / append / format helper. Every fixed text buffer of the program is
// written through these functions, so nothing ever writes past a capacity.
//
// "bound" is the size of the destination region in bytes, terminating zero included (the
// same meaning as the size argument of snprintf): at most bound - 1 characters are stored and
// the result is always zero-terminated. A bound of 0 writes nothing. Each function returns
// the length of the text now in the destination.
#include <cstdarg>
#include <cstddef>
#include <string_view>

namespace tarnovex {

std::size_t copy_bounded(char* dst, std::size_t bound, std::string_view src);
std::size_t append_bounded(char* dst, std::size_t bound, std::string_view src);
std::size_t format_bounded(char* dst, std::size_t bound, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
std::size_t vformat_bounded(char* dst, std::size_t bound, const char* format, std::va_list args);

// Length of a zero-terminated text, but never looking at more than bound bytes.
std::size_t length_bounded(const char* text, std::size_t bound);

// Array forms: the bound is the array's size.
template <std::size_t N>
std::size_t copy_text(char (&dst)[N], std::string_view src) {
    return copy_bounded(dst, N, src);
}
template <std::size_t N>
std::size_t append_text(char (&dst)[N], std::string_view src) {
    return append_bounded(dst, N, src);
}

// True when text begins with prefix (compared on prefix's length, case-sensitive).
bool starts_with(const char* text, std::string_view prefix);

}  // namespace tarnovex
