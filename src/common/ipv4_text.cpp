#include "common/ipv4_text.h"

#include <cstring>
#include <string_view>

#include "common/number_text.h"

namespace tarnovex {
namespace {

// Anything above this is already out of range for an address byte; reading stops growing
// there so a number of any length cannot overflow.
constexpr long number_ceiling = 1000;

// Reads one integer the way a standard decimal conversion does. Stops at `end`.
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

}  // namespace

// In decimal, whatever the leading zeros: the common library conversions either refuse them
// or read them as octal, and either would turn a range the user was told is valid into
// another one.
bool read_ipv4_text(const char* begin, const char* end, std::uint32_t& address) {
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

int is_valid_ipv4_text(const char* address) {
    if (address == nullptr) {
        return -1;
    }
    std::uint32_t ignored = 0;
    return read_ipv4_text(address, address + std::strlen(address), ignored) ? 1 : -1;
}

}  // namespace tarnovex
