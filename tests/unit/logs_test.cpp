// The five logs: records, modes, thresholds, pane trimming, files and rotation.
#include "logging/logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/texts.h"
#include "common/window_port.h"
#include "settings/settings.h"
#include "support/recording_port.h"
#include "support/temp_dir.h"

namespace tarnovex {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class LogsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_settings();
        reset_logs_for_test();
    }
    void TearDown() override {
        reset_logs_for_test();
        set_log_time_for_test(0);
        reset_settings();
    }
    testing::TempDir dir;
    testing::RecordingPort port;
};

TEST_F(LogsTest, IpLogGoesToPaneAndFileWithCrLf) {
    log_client_verdict("127.0.0.1", text(1625));
    log_client_verdict("10.1.2.3", text(1623));
    log_client_verdict("", text(1622));
    EXPECT_EQ(port.pane_text(control::ip_log_pane), "");  // nothing until a flush
    EXPECT_FALSE(fs::exists("ip_log"));

    flush_ip_log();
    const std::string expected = "127.0.0.1:allowed\r\n10.1.2.3:block and shutout\r\n:shutout\r\n";
    EXPECT_EQ(port.pane_text(control::ip_log_pane), expected);
    EXPECT_EQ(read_file("ip_log"), expected);

    // An empty pending text touches neither pane nor file.
    port.clear();
    flush_ip_log();
    EXPECT_TRUE(port.events().empty());
    EXPECT_EQ(read_file("ip_log"), expected);
}

TEST_F(LogsTest, IpLogFlushesItselfAtItsThreshold) {
    // 16 + 2 + 8 = 26-byte records; the 156th brings the text to 4056 >= 4049.
    const std::string address = "192.168.100.200:";
    for (int i = 0; i < 155; ++i) {
        log_client_verdict(address.c_str(), text(1625));
    }
    EXPECT_FALSE(fs::exists("ip_log"));
    log_client_verdict(address.c_str(), text(1625));
    ASSERT_TRUE(fs::exists("ip_log"));
    EXPECT_EQ(read_file("ip_log").size(), 156u * 26u);
    EXPECT_EQ(port.pane_text(control::ip_log_pane).size(), 156u * 26u);
}

}  // namespace
}  // namespace tarnovex
