#include "common/bounded_text.h"

#include <cstdio>
#include <cstring>

namespace tarnovex {

std::size_t copy_bounded(char* dst, std::size_t bound, std::string_view src) {
    if (bound == 0) {
        return 0;
    }
    std::size_t n = src.size() < bound - 1 ? src.size() : bound - 1;
    // memmove: callers may copy a part of a buffer onto itself. An empty view may carry a
    // null pointer, which memmove must never see.
    if (n > 0) {
        std::memmove(dst, src.data(), n);
    }
    dst[n] = '\0';
    return n;
}

std::size_t append_bounded(char* dst, std::size_t bound, std::string_view src) {
    if (bound == 0) {
        return 0;
    }
    std::size_t used = length_bounded(dst, bound);
    if (used >= bound) {
        // Unterminated destination: terminate it at its last byte rather than run past it.
        dst[bound - 1] = '\0';
        return bound - 1;
    }
    std::size_t room = bound - 1 - used;
    std::size_t n = src.size() < room ? src.size() : room;
    if (n > 0) {
        std::memmove(dst + used, src.data(), n);
    }
    dst[used + n] = '\0';
    return used + n;
}

std::size_t vformat_bounded(char* dst, std::size_t bound, const char* format, std::va_list args) {
    if (bound == 0) {
        return 0;
    }
    int n = std::vsnprintf(dst, bound, format, args);
    if (n < 0) {
        dst[0] = '\0';
        return 0;
    }
    return static_cast<std::size_t>(n) < bound ? static_cast<std::size_t>(n) : bound - 1;
}

std::size_t format_bounded(char* dst, std::size_t bound, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::size_t n = vformat_bounded(dst, bound, format, args);
    va_end(args);
    return n;
}

std::size_t length_bounded(const char* text, std::size_t bound) {
    const void* end = std::memchr(text, '\0', bound);
    return end ? static_cast<std::size_t>(static_cast<const char*>(end) - text) : bound;
}

bool starts_with(const char* text, std::string_view prefix) {
    return std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

}  // namespace tarnovex
