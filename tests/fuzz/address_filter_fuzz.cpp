// The client filter on any range setting and any client address text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ipv4_text.h"
#include "fuzz_support.h"
#include "net/address_filter.h"

using namespace tarnovex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in{data, size};
    // The range is a setting of at most 45 characters; the address comes from the listener,
    // at most 127. Longer texts are tried too: the parser promises no overflow at any length.
    const std::string range = in.text(4000);
    const std::string address = in.text(4000);
    is_valid_ipv4_text(range.c_str());
    is_valid_ipv4_text(address.c_str());
    const AllowedRange bounds = parse_allowed_range(range.c_str());
    client_address_allowed(address.c_str(), bounds.low, bounds.high);
    return 0;
}
