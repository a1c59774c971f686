#pragma once
// Who may use the proxy when it listens on all addresses. The addresses are read as
// common/ipv4_text.h reads them.
#include <cstdint>

namespace tarnovex {

struct AllowedRange {
    std::uint32_t low;   // the address before "to", host order
    std::uint32_t high;  // the address after it
};
// A half that does not convert gives 0. Texts of any length are parsed without overflow.
AllowedRange parse_allowed_range(const char* range_text);

// 1 allowed, -1 refused. Loopback texts beginning with 127.0.0.1 and 0.0.0.0 always pass;
// the bounds may come in either order.
int client_address_allowed(const char* address, std::uint32_t low, std::uint32_t high);

}  // namespace tarnovex
