// The request line of an inspected tunnel, its Host value and the pass list's patterns, on
// any bytes: the line is rewritten in place into a buffer of exactly the program's size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/host_pattern.h"
#include "http/request_line.h"

using namespace tarnovex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in{data, size};
    const std::string host = in.text(253);
    const std::string port = in.text(8);
    const std::string value = in.text(600);
    const std::string line = in.text(line_buffer_size - 1);

    (void)host_field_names(value, host, port);
    (void)host_matches_pattern(host, value);
    // A CONNECT host written as a pattern names that host.
    const bool connect_host =
        !host.empty() && host != "." &&
        host.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") ==
            std::string::npos;
    if (connect_host && !host_matches_pattern(host, host)) {
        __builtin_trap();
    }

    auto buffer = fuzz::buffer(line_buffer_size);
    std::memcpy(buffer.get(), line.c_str(), line.size() + 1);
    const InspectedTarget verdict = read_inspected_target(buffer.get(), host, port);
    const std::string_view after(buffer.get());
    if (verdict == InspectedTarget::origin_form && after != line) {
        __builtin_trap();
    }
    if (verdict == InspectedTarget::absolute) {
        // The same method and what followed the target, a path form between them, never
        // longer than the line it came from.
        const std::size_t blank = line.find(' ');
        if (after.size() >= line.size() ||
            after.substr(0, blank + 1) != line.substr(0, blank + 1) || after[blank + 1] != '/') {
            __builtin_trap();
        }
        const std::size_t version = line.rfind(' ');
        if (after.substr(after.size() - (line.size() - version)) != line.substr(version)) {
            __builtin_trap();
        }
    }
    return 0;
}
