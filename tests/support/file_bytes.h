#pragma once
// A file's bytes read or written whole, for the tests that look at what the program wrote or
// give it a file to read.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnovex::testing {

// Empty when the file cannot be read.
inline std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline void write_file(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tarnovex::testing
