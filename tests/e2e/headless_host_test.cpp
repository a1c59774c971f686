// The headless host itself: it starts from "data" as the program does and ends as closing
// the window does.
#include <gtest/gtest.h>

#include <string>

#include "support/e2e_checks.h"
#include "support/temp_dir.h"

namespace tarnovex::testing {
namespace {

TEST(HeadlessHost, AnInvalidDataFileEndsItWithTheReadingErrorBox) {
    TempDir folder;
    const std::string host = binary_folder() + "/tarnovex-headless";
    ASSERT_EQ(::access(host.c_str(), X_OK), 0) << "not built: " << host;
    // A port below 1024 is refused by the reader.
    write_file("data", data_file_text({}, 1023));
    ProgramResult run = run_program({host}, 20000, {}, folder.path().string());
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("box Reading error of setting file. TARNOVEX failed in reading data."),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("Starting Server"), std::string::npos);
}

TEST(HeadlessHost, TermClearsAndStopsThenExitsCleanly) {
    HeadlessProxy proxy;
    TARNOVEX_REQUIRE_PROXY(proxy);
    EXPECT_EQ(proxy.stop(), 0) << proxy.errors();
    const std::string output = proxy.output();
    const std::size_t clear =
        output.find("There may be a remaining thing though TARNOVEX stopped the client.:.");
    const std::size_t stopping = output.find("control 1131 Stopping");
    const std::size_t stopped = output.find("pane 1082 The server was stopped. :.");
    EXPECT_NE(clear, std::string::npos) << output;
    EXPECT_NE(stopping, std::string::npos) << output;
    EXPECT_NE(stopped, std::string::npos) << output;
    EXPECT_LT(clear, stopping);
}

}  // namespace
}  // namespace tarnovex::testing
