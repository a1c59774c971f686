#pragma once
// A fresh directory that a test works in: created under the system's temporary directory and
// made the current directory on construction; on destruction the previous current directory
// comes back and the directory is removed with everything the test left in it. The program
// writes "data" and its log files into the current directory, so parallel test processes
// must never share one.
#include <filesystem>

namespace tarnovex::testing {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

}  // namespace tarnovex::testing
