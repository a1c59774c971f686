// Any "data" file: the load must end cleanly, and a file that loads must save, load again
// and save to the very same bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "settings/settings.h"
#include "settings/settings_file.h"

using namespace tarnovex;

namespace {

// Binary mode keeps line breaks untouched, so the later comparison is byte for byte; a file that
// cannot be opened reads as an empty string.
std::string read_file(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const char* name, const std::uint8_t* data, std::size_t size) {
    FILE* out = std::fopen(name, "wb");
    if (out == nullptr) {
        std::abort();
    }
    std::fwrite(data, 1, size, out);
    std::fclose(out);
}

// Many inputs run in one process, so this comes before each load and at each normal end; otherwise
// one input's settings could leak into the next.
void start_over() {
    release_settings();
    reset_settings();
}

}  // namespace

// The folder the harness works in, removed with everything in it when the run ends.
static char work_folder[] = "/tmp/settings_fuzz_XXXXXX";

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (::mkdtemp(work_folder) == nullptr || ::chdir(work_folder) != 0) {
        std::abort();
    }
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(work_folder, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_file(data_file_name, data, size);
    start_over();
    if (load_settings() != 1) {
        start_over();
        return 0;
    }
    if (save_settings() != 1) {
        std::abort();
    }
    // The input itself is not the reference, since a loadable file may be laid out differently
    // from what a save writes.
    const std::string first = read_file(data_file_name);
    start_over();
    if (load_settings() != 1) {
        std::fprintf(stderr, "a saved file does not load again\n");
        std::abort();
    }
    if (save_settings() != 1) {
        std::abort();
    }
    if (read_file(data_file_name) != first) {
        std::fprintf(stderr, "the second save differs from the first\n");
        std::abort();
    }
    start_over();
    return 0;
}
