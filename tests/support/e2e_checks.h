#pragma once
// Small pieces the end-to-end tests share: the start checks that turn a missing program into
// a skip and a failed start into a failure, byte helpers for the files they compare, and the
// headless browser run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/file_bytes.h"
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

// A certificate database under `home`, where Chromium looks for it, that trusts the PEM file
// `trusted` for web sites under `nickname` (none when `trusted` is empty). False, with the
// failing step's output in *why, when certutil refused a step.
inline bool make_browser_certificate_database(const std::string& certutil,
                                              const std::filesystem::path& home,
                                              const std::string& nickname,
                                              const std::filesystem::path& trusted,
                                              std::string* why) {
    const std::filesystem::path database = home / ".pki" / "nssdb";
    std::filesystem::create_directories(database);
    const std::string db = "sql:" + database.string();
    std::vector<std::vector<std::string>> steps = {
        {certutil, "-N", "-d", db, "--empty-password"}};
    if (!trusted.empty()) {
        steps.push_back({certutil, "-A", "-d", db, "-n", nickname, "-t", "C,,", "-i",
                         trusted.string()});
    }
    for (const std::vector<std::string>& step : steps) {
        ProgramResult made = run_program(step, 30000);
        if (made.exit_code != 0) {
            *why = made.out + made.err;
            return false;
        }
    }
    return true;
}

// Headless Chromium through `proxy_server` (its --proxy-server value), printing the DOM of
// `url` once the page has run; its profile in `profile`. A `home` that is not empty is the
// home folder it runs with, and so where it finds its certificate database.
inline ProgramResult run_headless_chromium(const std::string& chromium,
                                           const std::filesystem::path& home,
                                           const std::filesystem::path& profile,
                                           const std::string& proxy_server,
                                           const std::string& url) {
    std::vector<std::string> argv;
    if (!home.empty()) {
        argv = {find_program("env"), "HOME=" + home.string()};
    }
    const std::vector<std::string> flags = {
        chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-dev-shm-usage", "--user-data-dir=" + profile.string(),
        "--proxy-server=" + proxy_server,
        // Without this entry loopback addresses bypass proxies.
        "--proxy-bypass-list=<-loopback>",
        // The browser itself looks up no name at all.
        "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1", "--dns-prefetch-disable"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    // The browser's sandbox refuses to run as root.
    if (::geteuid() == 0) {
        argv.push_back("--no-sandbox");
    }
    argv.push_back("--dump-dom");
    argv.push_back(url);
    return run_program(argv, 90000);
}

}  // namespace tarnovex::testing
