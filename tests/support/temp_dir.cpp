/*
 * Makes and enters the directory when constructed, then undoes both; an empty path_ or previous_
 * marks a step that failed and has nothing to undo.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <system_error>
#include <vector>

namespace tarnovex::testing {

TempDir::TempDir() {
    std::error_code error;
    previous_ = std::filesystem::current_path(error);
    std::string pattern =
        (std::filesystem::temp_directory_path(error) / "tarnovex-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a temporary directory from " << pattern;
        return;
    }
    path_ = name.data();
    std::filesystem::current_path(path_, error);
    if (error) {
        ADD_FAILURE() << "cannot enter " << path_ << ": " << error.message();
    }
}

TempDir::~TempDir() {
    std::error_code error;
    // Step out first, so the process isn't left standing in a removed directory.
    if (!previous_.empty()) {
        std::filesystem::current_path(previous_, error);
    }
    if (!path_.empty()) {
        std::filesystem::remove_all(path_, error);
    }
}

}  // namespace tarnovex::testing
