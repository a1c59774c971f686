#pragma once
// IPv4 addresses as the user and the settings file write them: four decimal numbers 0..255
// separated by dots. The window's range fields, the settings file and the client filter all
// read them here, so that an address the user was told is valid is the address that is used.
#include <cstdint>

namespace tarnovex {

// 1 when the text reads as four decimal integers 0..255 separated by dots (anything after
// the fourth is not examined), else -1.
int is_valid_ipv4_text(const char* address);

// Reads [begin, end) as is_valid_ipv4_text does and gives the address in host order; false
// (and `address` untouched) when it does not read. Each number is read as a standard decimal
// conversion reads it: optional white space, an optional sign, then digits, leading zeros
// as decimal; a number of any length is read without overflow.
bool read_ipv4_text(const char* begin, const char* end, std::uint32_t& address);

}  // namespace tarnovex
