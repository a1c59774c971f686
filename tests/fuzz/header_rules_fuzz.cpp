// One rule, with any name and value the settings can hold, applied to any header block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "http/header_edits.h"
#include "http/header_rules.h"
#include "http/request_line.h"
#include "settings/settings.h"

using namespace tarnovex;

// Builds one rule and a header block from the input, runs the rule over the block repeatedly, then
// calls the edit and the any-case removal directly on the same block. The header need not be well
// formed; the harness traps if the final text exceeds header_write_bound.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in{data, size};
    static const char* const operations[] = {"add", "delete", "change"};
    static const char* const ends[] = {"\r\n\r\n", "\n\n", "\r\r"};
    const std::uint8_t choice = in.byte();
    const char* operation = operations[choice % 3];
    // One byte picks both: 7 gives 7 % 3 = 1, "delete", and 7 / 3 % 3 = 2, "\r\r".
    const char* header_end = ends[(choice / 3) % 3];

    HeaderRule rule{};
    std::strcpy(rule.enabled, "TRUE");
    std::strcpy(rule.operation, operation);
    const std::string name = in.text(64);
    const std::string value = in.text(155);
    if (name.empty()) {
        return 0;
    }
    // No terminator is copied; the zeros from `rule{}` end both strings.
    std::memcpy(rule.name, name.data(), name.size());
    std::memcpy(rule.value, value.data(), value.size());
    derive_name_forms(rule.name, rule.name_lower, rule.name_upper, rule.name_words);

    // A block as split_first_line leaves it: at most the receive capacity, zero-terminated.
    auto block = fuzz::buffer(header_block_size);
    const std::size_t count = in.size < 9994 ? in.size : 9994;
    std::memcpy(block.get(), in.data, count);
    block[static_cast<std::ptrdiff_t>(count)] = '\0';

    // Each round works on the previous result, so growth from "add" accumulates towards the bound.
    for (int round = 0; round < 3; ++round) {
        apply_header_rule(block.get(), rule, header_end);
    }
    edit_header_field(block.get(), operation, rule.name, rule.name_lower, rule.name_upper,
                      rule.name_words, rule.value, header_end);
    remove_field_any_case(block.get(), header_end, rule.name);
    if (std::strlen(block.get()) > static_cast<std::size_t>(header_write_bound)) {
        __builtin_trap();
    }
    return 0;
}
