#include "net/address_filter.h"

#include <cstring>
#include <string_view>

#include "common/number_text.h"

namespace tarnovex {
namespace {

// Anything above this is already out of range for an address byte; reading stops growing
// there so a number of any length cannot overflow.
constexpr long number_ceiling = 1000;

// Reads one integer the way a standard decimal conversion does: optional white space, an
// optional sign, then digits, leading zeros read as decimal. Stops at `end`.
bool read_decimal(const char*& cursor, const char* end, long& value) {
    const DecimalText number = read_decimal_text(
        std::string_view(cursor, static_cast<std::size_t>(end - cursor)), number_ceiling);
    if (!number.has_digits) {
        return false;
    }
    value = static_cast<long>(number.negative ? -number.magnitude : number.magnitude);
    cursor += number.consumed;
    return true;
}

// Four integers 0..255 separated by dots, read from [begin, end); what follows the fourth is
// not looked at. Fills the address in host order.
bool read_dotted(const char* begin, const char* end, std::uint32_t& address) {
    const char* cursor = begin;
    std::uint32_t result = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (cursor >= end || *cursor != '.') {
                return false;
            }
            ++cursor;
        }
        long value = 0;
        if (!read_decimal(cursor, end, value) || value < 0 || value > 255) {
            return false;
        }
        result = (result << 8) | static_cast<std::uint32_t>(value);
    }
    address = result;
    return true;
}

// The conversion of a dotted text to an address. It reads exactly what is_valid_ipv4_text
// accepts, in decimal: the common library conversions either refuse leading zeros or read
// them as octal, and either would turn a range the user was told is valid into another one.
std::uint32_t dotted_to_address(const char* begin, const char* end) {
    std::uint32_t address = 0;
    return read_dotted(begin, end, address) ? address : 0;
}

}  // namespace

int is_valid_ipv4_text(const char* address) {
    if (address == nullptr) {
        return -1;
    }
    std::uint32_t ignored = 0;
    return read_dotted(address, address + std::strlen(address), ignored) ? 1 : -1;
}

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
