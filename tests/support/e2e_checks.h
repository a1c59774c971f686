#pragma once
// Small pieces the end-to-end tests share: the start checks that turn a missing program into
// a skip and a failed start into a failure, and byte helpers for the files they compare.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "support/child_process.h"
#include "support/headless_proxy.h"
#include "support/nginx_fixture.h"

namespace tarnovex::testing {

// A missing nginx skips the test (./test.sh installs it); one that will not start fails it.
#define TARNOVEX_REQUIRE_ORIGIN(origin)         \
    do {                                        \
        if (!(origin).available()) {            \
            if ((origin).missing()) {           \
                GTEST_SKIP() << (origin).why(); \
            }                                   \
            FAIL() << (origin).why();           \
        }                                       \
    } while (false)

#define TARNOVEX_REQUIRE_PROXY(proxy)                               \
    do {                                                            \
        if (!(proxy).available()) {                                 \
            FAIL() << "the proxy did not start: " << (proxy).why(); \
        }                                                           \
    } while (false)

// Sets `path` to the program, or skips the test when it is not installed.
#define TARNOVEX_REQUIRE_PROGRAM(path, name)                                     \
    do {                                                                         \
        (path) = find_program(name);                                             \
        if ((path).empty()) {                                                    \
            GTEST_SKIP() << name << " is not installed (./test.sh installs it)"; \
        }                                                                        \
    } while (false)

// Bytes that are the same on every run, every value included (zero bytes, CR, LF).
inline std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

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

// The value of header `name` (matched without regard to case) in a header dump such as curl's
// -D file; empty when absent.
inline std::string header_value(const std::string& headers, const std::string& name) {
    std::istringstream lines(headers);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.size() > name.size() && line[name.size()] == ':') {
            bool same = true;
            for (std::size_t i = 0; i < name.size() && same; ++i) {
                same = std::tolower(static_cast<unsigned char>(line[i])) ==
                       std::tolower(static_cast<unsigned char>(name[i]));
            }
            if (same) {
                std::size_t start = line.find_first_not_of(' ', name.size() + 1);
                return start == std::string::npos ? "" : line.substr(start);
            }
        }
    }
    return {};
}

}  // namespace tarnovex::testing
