#include "support/headless_proxy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

namespace tarnovex::testing {
namespace {

// The number of flags in TUG_JOB, so valid positions are 0 to 55.
constexpr int tag_positions = 56;

std::filesystem::path make_temp_folder() {
    std::error_code error;
    std::string pattern =
        (std::filesystem::temp_directory_path(error) / "tarnovex-host-XXXXXX").string();
    // mkdtemp replaces the X characters in place and needs a terminating NUL, hence a writable
    // copy. An empty path tells the constructor that it failed.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        return {};
    }
    return name.data();
}

}  // namespace

std::string data_file_text(const ProxySettings& settings, int port) {
    std::string states(tag_positions, '0');
    for (int position : settings.neutralised_positions) {
        if (position >= 0 && position < tag_positions) {
            states[static_cast<std::size_t>(position)] = '1';
        }
    }
    std::string tug_job;
    for (char state : states) {
        tug_job += state;
        tug_job += ':';
    }
    std::string text;
    auto line = [&text](const std::string& value) { text += value + "\r\n"; };
    auto pair = [&line](const char* key, const std::string& value) {
        line(key);
        line(value);
    };
    pair("TUG_JOB", tug_job);
    pair("LOCAL_OR_PASSIVE", "local");
    pair("ALLOW_USER", "127.0.0.1to127.0.0.1");
    pair("HTTP_VERSION", settings.http_version);
    pair("ACCESS_LOG", settings.log_mode);
    pair("SEND_HEADER_LOG", settings.log_mode);
    pair("RECV_HEADER_LOG", settings.log_mode);
    pair("SEND_RECV_HEADER_LOG", settings.log_mode);
    pair("TARN_PORT", std::to_string(port));
    pair("PROXY_SERVER", settings.proxy_server);
    pair("COOKIE", settings.cookie);
    pair("SET_COOKIE", settings.set_cookie);
    pair("USER_AGENT", settings.user_agent);
    line("USER_AGENT_LIST");
    line("PROXY_LIST");
    line("SEND_HEADER_LIST");
    for (const std::string& rule : settings.send_rules) {
        line(rule);
    }
    line("RECV_HEADER_LIST");
    for (const std::string& rule : settings.recv_rules) {
        line(rule);
    }
    line("END");
    if (settings.https_mode != "refuse" || settings.extra_ca != "0" ||
        !settings.https_ports.empty() || !settings.pass_hosts.empty()) {
        pair("HTTPS_MODE", settings.https_mode);
        pair("HTTPS_EXTRA_CA", settings.extra_ca);
        if (!settings.https_ports.empty()) {
            line("HTTPS_PORT_LIST");
            for (int tunnel_port : settings.https_ports) {
                line(std::to_string(tunnel_port));
            }
        }
        if (!settings.pass_hosts.empty()) {
            line("HTTPS_PASS_LIST");
            for (const std::string& host : settings.pass_hosts) {
                line(host);
            }
        }
        line("EXTRA_END");
    }
    return text;
}

std::string binary_folder() {
    const char* folder = std::getenv("TARNOVEX_BIN");
    // An empty variable counts as unset. If the link cannot be read either, the result is empty
    // and start_on gives up.
    if (folder != nullptr && *folder != '\0') {
        return folder;
    }
    // The build puts the host beside the test executables.
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

HeadlessProxy::HeadlessProxy(const ProxySettings& settings) {
    folder_ = make_temp_folder();
    if (folder_.empty()) {
        why_ = "cannot create a temporary folder for the proxy";
        return;
    }
    // The port has to be written into "data" before the host binds it, so another process
    // may take it first; the host then reports the failed bind and we try a new port.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
        int port = free_loopback_port();
        if (port != 0 && start_on(port, settings)) {
            port_ = port;
        }
    }
}

bool HeadlessProxy::start_on(int port, const ProxySettings& settings) {
    const std::string host = binary_folder() + "/tarnovex-headless";
    if (binary_folder().empty() || ::access(host.c_str(), X_OK) != 0) {
        why_ = "the headless host is not built: " + host;
        return false;
    }
    {
        // The inner scope closes the stream, so the file is complete before the host starts.
        // Truncating drops the port of an earlier attempt.
        std::ofstream out(folder_ / "data", std::ios::binary | std::ios::trunc);
        out << data_file_text(settings, port);
    }
    // A host left by a failed attempt must be gone before the next one runs in the same folder.
    if (process_) {
        process_->stop(SIGKILL, 5000);
    }
    process_ = std::make_unique<ChildProcess>();
    if (!process_->start({host}, folder_.string(), &why_)) {
        return false;
    }
    // The listener announces itself, sets its pane limits (the ip log's last) and then
    // accepts; a bind that failed shows up as a box right after the limits.
    if (!process_->wait_for_output("Starting Server", 20000) ||
        !process_->wait_for_output("limit 1004", 5000)) {
        why_ = "the host did not start its server. Output:\n" + process_->output() + "\nErrors:\n" +
               process_->errors();
        return false;
    }
    // Success shows as the absence of a box, so the output gets a moment to receive one before it
    // is searched.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (process_->output().find("box ") != std::string::npos) {
        why_ =
            "the host could not serve on port " + std::to_string(port) + ":\n" + process_->output();
        return false;
    }
    return true;
}

HeadlessProxy::~HeadlessProxy() {
    if (process_ && !stopped_) {
        int status = stop();
        // With port_ at zero the start has already failed and why() tells the reason, so a bad
        // exit status adds no second failure.
        if (port_ != 0 && status != 0) {
            ADD_FAILURE() << "the headless host ended with status " << status << "\nits errors:\n"
                          << errors();
        }
    }
    if (!folder_.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code error;
        std::filesystem::remove_all(folder_, error);
    }
}

std::string HeadlessProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::filesystem::path HeadlessProxy::ca_file() const {
    return folder_ / "tarnovex_ca.pem";
}

std::string HeadlessProxy::output() const {
    return process_ ? process_->output() : "";
}

std::string HeadlessProxy::errors() const {
    return process_ ? process_->errors() : "";
}

bool HeadlessProxy::wait_for_output(const std::string& fragment, int timeout_ms) const {
    return process_ && process_->wait_for_output(fragment, timeout_ms);
}

int HeadlessProxy::stop() {
    if (!process_) {
        return -1;
    }
    // This also turns off the destructor's status check, so a test that calls stop() has to look
    // at the returned status itself.
    stopped_ = true;
    // Clear holds for about two seconds, Stop and the exit pause follow.
    return process_->stop(SIGTERM, 20000);
}

}  // namespace tarnovex::testing
