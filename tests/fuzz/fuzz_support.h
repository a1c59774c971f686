#pragma once
// Shared by the harnesses: every buffer is its own heap block of the size the program
// gives it, so a write one byte past its end is caught at once rather than landing in the
// next member of a larger record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace fuzz {

inline std::unique_ptr<char[]> buffer(int size) {
    auto block = std::make_unique<char[]>(static_cast<std::size_t>(size));
    std::memset(block.get(), 0, static_cast<std::size_t>(size));
    return block;
}

// Takes bytes from the front of the input.
struct Input {
    const std::uint8_t* data;
    std::size_t size;

    std::uint8_t byte() {
        if (size == 0) {
            return 0;
        }
        --size;
        return *data++;
    }
    // Text up to the next NUL (or the end), at most `limit` characters; the NUL is used up.
    std::string text(std::size_t limit) {
        std::string out;
        while (size > 0) {
            const char c = static_cast<char>(byte());
            if (c == '\0') {
                break;
            }
            if (out.size() < limit) {
                out.push_back(c);
            }
        }
        return out;
    }
};

}  // namespace fuzz
