#pragma once
// The proxy as a real process for the end-to-end suite: a fresh folder with a "data" file
// written from ProxySettings, the headless host (tarnovex-headless, beside the test
// executables) started there, and its standard output, where the host prints every window
// write, collected for the test.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace tarnovex::testing {

struct ProxySettings {
    std::vector<int> neutralised_positions;  // TUG_JOB positions set to "1" (Dele)
    std::string http_version = "1.1";
    // One code for the four log modes: "0" shows the logs in their panes, which the host
    // prints, so the suite can read the access log on its output.
    std::string log_mode = "0";
    std::string proxy_server = "0";
    std::string cookie = "0";
    std::string set_cookie = "0";
    std::string user_agent = "0";
    std::vector<std::string> send_rules;  // "TRUE:add:Name:value" lines
    std::vector<std::string> recv_rules;
    // The settings kept behind END; at their defaults the file ends at END, as a new
    // installation's does.
    std::string https_mode = "refuse";
    std::string extra_ca = "0";           // a PEM file of CAs the origins may be signed by
    std::vector<int> https_ports;         // empty: the default list
    std::vector<std::string> pass_hosts;  // tunnelled, never inspected
};

// The "data" file for these settings on `port`, with CR LF line ends as the program writes.
std::string data_file_text(const ProxySettings& settings, int port);

// The folder of the host: $TARNOVEX_BIN when set, else the folder of the running executable
// (the build puts the test executables and the host side by side).
std::string binary_folder();

class HeadlessProxy {
  public:
    // Starts the host and waits until it serves. On failure available() is false and why()
    // says what happened.
    explicit HeadlessProxy(const ProxySettings& settings = {});
    ~HeadlessProxy();
    HeadlessProxy(const HeadlessProxy&) = delete;
    HeadlessProxy& operator=(const HeadlessProxy&) = delete;

    bool available() const { return port_ != 0; }
    const std::string& why() const { return why_; }
    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string url() const;
    const std::filesystem::path& folder() const { return folder_; }
    // The certificate of the authority that the host makes in its folder for Inspect mode.
    std::filesystem::path ca_file() const;

    // Everything the host printed so far, and what it wrote to its standard error.
    std::string output() const;
    std::string errors() const;
    // Waits until the output holds `fragment`.
    bool wait_for_output(const std::string& fragment, int timeout_ms) const;

    // SIGTERM, as a user ending the program: the host runs Clear and Stop and exits. Returns
    // its exit status (0 for a clean end; a sanitizer report makes it non-zero).
    int stop();

  private:
    bool start_on(int port, const ProxySettings& settings);

    std::filesystem::path folder_;
    int port_ = 0;
    bool stopped_ = false;
    std::string why_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace tarnovex::testing
