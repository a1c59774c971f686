#pragma once
// A header block in a buffer of the size the handler gives it, for the unit tests of the edits
// and the rules: they write into the whole buffer, so it must be as large as production's.
#include <cstring>
#include <string>
#include <vector>

#include "http/request_line.h"

namespace tarnovex::testing {

struct Block {
    std::vector<char> bytes = std::vector<char>(header_block_size);
    explicit Block(const std::string& text) { std::memcpy(bytes.data(), text.data(), text.size()); }
    char* data() { return bytes.data(); }
    std::string text() const { return std::string(bytes.data()); }
};

constexpr const char* crlf = "\r\n\r\n";

}  // namespace tarnovex::testing
