// The headless host itself: it starts from "data" as the program does and ends as closing
// the window does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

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

// ---- the certificate authority of Inspect mode -------------------------------------------

constexpr const char* certificate_name = "tarnovex_ca.pem";
constexpr const char* key_name = "tarnovex_ca.key";

int file_mode(const std::filesystem::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// The lines of a PEM file between its BEGIN and END lines: what would show a key that leaked.
std::vector<std::string> pem_body_lines(const std::string& pem) {
    std::istringstream lines(pem);
    std::vector<std::string> body;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("-----", 0) != 0 && line.size() >= 16) {
            body.push_back(line);
        }
    }
    return body;
}

ProxySettings in_mode(const char* mode) {
    ProxySettings settings;
    settings.https_mode = mode;
    return settings;
}

// The authority is made when "data" asks for Inspect and only then, with the certificate
// readable by all and the key by its owner alone; no byte of the key reaches the output.
TEST(HeadlessHost, MakesTheAuthorityForInspectOnly) {
    struct Case {
        const char* mode;
        bool made;
    };
    for (const Case& c : {Case{"refuse", false}, Case{"tunnel", false}, Case{"inspect", true}}) {
        SCOPED_TRACE(c.mode);
        HeadlessProxy proxy(in_mode(c.mode));
        TARNOVEX_REQUIRE_PROXY(proxy);
        const std::filesystem::path certificate = proxy.folder() / certificate_name;
        const std::filesystem::path key = proxy.folder() / key_name;
        EXPECT_EQ(std::filesystem::exists(certificate), c.made);
        EXPECT_EQ(std::filesystem::exists(key), c.made);
        if (c.made) {
            EXPECT_EQ(file_mode(certificate), 0644);
            EXPECT_EQ(file_mode(key), 0600);
            EXPECT_NE(read_file(certificate).find("-----BEGIN CERTIFICATE-----"),
                      std::string::npos);
            const std::vector<std::string> key_lines = pem_body_lines(read_file(key));
            EXPECT_FALSE(key_lines.empty());
            EXPECT_EQ(proxy.stop(), 0) << proxy.errors();
            const std::string printed = proxy.output() + proxy.errors();
            EXPECT_EQ(printed.find("PRIVATE KEY"), std::string::npos);
            for (const std::string& line : key_lines) {
                EXPECT_EQ(printed.find(line), std::string::npos) << "a line of the key was printed";
            }
        }
    }
}

// A second start in the same folder serves with the authority of the first, so a browser
// that trusts it goes on trusting the proxy.
TEST(HeadlessHost, KeepsTheAuthorityItFindsAcrossStarts) {
    TempDir folder;
    const std::string host = binary_folder() + "/tarnovex-headless";
    ASSERT_EQ(::access(host.c_str(), X_OK), 0) << "not built: " << host;
    std::string first_certificate;
    std::string first_key;
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        const int port = free_loopback_port();
        ASSERT_NE(port, 0);
        write_file("data", data_file_text(in_mode("inspect"), port));
        ChildProcess process;
        std::string why;
        ASSERT_TRUE(process.start({host}, folder.path().string(), &why)) << why;
        ASSERT_TRUE(process.wait_for_output("Starting Server", 20000))
            << process.output() << process.errors();
        EXPECT_EQ(process.stop(SIGTERM, 20000), 0) << process.errors();
        if (start == 0) {
            first_certificate = read_file(certificate_name);
            first_key = read_file(key_name);
            ASSERT_FALSE(first_certificate.empty());
        } else {
            EXPECT_TRUE(read_file(certificate_name) == first_certificate);
            EXPECT_TRUE(read_file(key_name) == first_key);
        }
    }
}

// Files of an authority that do not load are the user's: the host names the problem on its
// standard error and ends before it serves, and the files stay as they were.
TEST(HeadlessHost, ADamagedAuthorityEndsItAndStaysAsItWas) {
    const std::string host = binary_folder() + "/tarnovex-headless";
    ASSERT_EQ(::access(host.c_str(), X_OK), 0) << "not built: " << host;
    struct Case {
        const char* name;
        const char* certificate;  // nullptr: no such file
        const char* key;
    };
    const Case cases[] = {
        {"certificate without its key", "-----BEGIN CERTIFICATE-----\nAAAA\n", nullptr},
        {"key without its certificate", nullptr, "not a key\n"},
        {"neither file is PEM", "not a certificate\n", "not a key\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        write_file("data", data_file_text(in_mode("inspect"), 18080));
        if (c.certificate != nullptr) {
            write_file(certificate_name, c.certificate);
        }
        if (c.key != nullptr) {
            write_file(key_name, c.key);
            std::filesystem::permissions(
                key_name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
        ProgramResult run = run_program({host}, 20000, {}, folder.path().string());
        EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
        EXPECT_NE(run.err.find("host: the certificate authority of this folder cannot be used: "),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.out.find("Starting Server"), std::string::npos) << run.out;
        EXPECT_EQ(std::filesystem::exists(certificate_name), c.certificate != nullptr);
        EXPECT_EQ(std::filesystem::exists(key_name), c.key != nullptr);
        if (c.certificate != nullptr) {
            EXPECT_EQ(read_file(certificate_name), c.certificate);
        }
        if (c.key != nullptr) {
            EXPECT_EQ(read_file(key_name), c.key);
        }
    }
}

}  // namespace
}  // namespace tarnovex::testing
