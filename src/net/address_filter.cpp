#include "net/address_filter.h"

#include <cstring>

#include "common/ipv4_text.h"

namespace tarnovex {
namespace {

// A text that does not read as an address is 0.
std::uint32_t dotted_to_address(const char* begin, const char* end) {
    std::uint32_t address = 0;
    return read_ipv4_text(begin, end, address) ? address : 0;
}

}  // namespace

AllowedRange parse_allowed_range(const char* range_text) {
    if (range_text == nullptr) {
        return AllowedRange{0, 0};
    }
    // Read in place and in full: a range written with leading zeros can be longer than the
    // usual form, and cutting it would silently change the last address.
    const char* end = range_text + std::strlen(range_text);
    const char* separator = std::strstr(range_text, "to");
    if (separator == nullptr) {
        return AllowedRange{dotted_to_address(range_text, end), 0};
    }
    return AllowedRange{dotted_to_address(range_text, separator),
                        dotted_to_address(separator + 2, end)};
}

int client_address_allowed(const char* address, std::uint32_t low, std::uint32_t high) {
    if (address == nullptr) {
        return -1;
    }
    if (std::strncmp(address, "127.0.0.1", 9) == 0 || std::strncmp(address, "0.0.0.0", 7) == 0) {
        return 1;
    }
    const std::uint32_t number = dotted_to_address(address, address + std::strlen(address));
    const std::uint32_t first = low < high ? low : high;
    const std::uint32_t last = low < high ? high : low;
    return number >= first && number <= last ? 1 : -1;
}

}  // namespace tarnovex
