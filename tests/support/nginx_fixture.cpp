#include "support/nginx_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnovex::testing {
namespace {

// The requests of openssl for the test CA and the certificates it signs. A browser checks
// more than a library does: a CA needs its basic constraints and key usage, a server
// certificate its alternative names and serverAuth. The bad certificates differ from the
// good one only in what makes them bad. [signing] is the small database that `openssl ca`
// needs, the one command that sets a start date in the past.
constexpr const char* openssl_configuration =
    "[req]\n"
    "distinguished_name = dn\n"
    "prompt = no\n"
    "[dn]\n"
    "CN = test\n"
    "[authority]\n"
    "basicConstraints = critical, CA:TRUE\n"
    "keyUsage = critical, keyCertSign, cRLSign\n"
    "subjectKeyIdentifier = hash\n"
    "[server]\n"
    "basicConstraints = critical, CA:FALSE\n"
    "keyUsage = critical, digitalSignature\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = IP:127.0.0.1, DNS:localhost\n"
    "subjectKeyIdentifier = hash\n"
    "authorityKeyIdentifier = keyid\n"
    "[other_host]\n"
    "basicConstraints = critical, CA:FALSE\n"
    "keyUsage = critical, digitalSignature\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = DNS:elsewhere.example\n"
    "subjectKeyIdentifier = hash\n"
    "authorityKeyIdentifier = keyid\n"
    "[self_signed]\n"
    "basicConstraints = critical, CA:FALSE\n"
    "keyUsage = critical, digitalSignature\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = IP:127.0.0.1, DNS:localhost\n"
    "subjectKeyIdentifier = hash\n"
    "[signing]\n"
    "database = index.txt\n"
    "new_certs_dir = .\n"
    "serial = serial.txt\n"
    "default_md = sha256\n"
    "policy = any_name\n"
    "unique_subject = no\n"
    "[any_name]\n"
    "commonName = supplied\n";

// The certificate file of each listener of a bad certificate, in the order of Certificate.
constexpr const char* bad_certificate_files[] = {"expired.pem", "other_host.pem", "self_signed.pem",
                                                 "unknown_ca.pem"};
constexpr int bad_certificate_count = static_cast<int>(std::size(bad_certificate_files));

// ports[0] is the main listener. The server's plain listener, which the readiness probe and
// the inner request of /upload use, is that one for http and ports[1] for https; the ports
// after it are those of the bad certificates.
std::string configuration(const std::filesystem::path& folder, Scheme scheme,
                          const std::vector<int>& ports, const std::string& token) {
    const std::string dir = folder.string();
    const int port = ports[0];
    const int plain_port = scheme == Scheme::https ? ports[1] : port;
    std::ostringstream conf;
    // A master running as root hands its workers to "nobody", who cannot read our private
    // temporary folder; as root the workers stay root. Without root the directive is
    // meaningless and nginx warns about it, so it is left out.
    if (::geteuid() == 0) {
        conf << "user root;\n";
    }
    conf << "worker_processes 1;\n"
         << "events { worker_connections 512; }\n"
         << "http {\n"
         // Unbuffered, so a line is in the file when its answer is done.
         << "  log_format requests '$server_port $request_method $request_uri';\n"
         << "  access_log " << dir << "/logs/access.log requests;\n"
         << "  client_body_temp_path " << dir << "/body;\n"
         << "  proxy_temp_path " << dir << "/proxy_temp;\n"
         << "  fastcgi_temp_path " << dir << "/fastcgi_temp;\n"
         << "  uwsgi_temp_path " << dir << "/uwsgi_temp;\n"
         << "  scgi_temp_path " << dir << "/scgi_temp;\n"
         << "  types { text/html html; text/plain txt; application/octet-stream bin; }\n"
         << "  default_type application/octet-stream;\n"
         << "  keepalive_requests 100000;\n"
         << "  gzip on;\n"
         << "  gzip_min_length 1;\n"
         << "  server {\n";
    if (scheme == Scheme::https) {
        conf << "    listen 127.0.0.1:" << port << " ssl;\n"
             << "    listen 127.0.0.1:" << plain_port << ";\n"
             << "    ssl_certificate " << dir << "/tls/server.pem;\n"
             << "    ssl_certificate_key " << dir << "/tls/server.key;\n";
    } else {
        conf << "    listen 127.0.0.1:" << port << ";\n";
    }
    conf << "    server_name localhost;\n"
         << "    root " << dir << "/root;\n"
         << "    location = /fixture-token { default_type text/plain; return 200 \"" << token
         << "\"; }\n"
         // The body is read by the proxy module and kept in its file; the inner request
         // carries none of it.
         << "    location = /upload {\n"
         << "      client_body_in_file_only on;\n"
         << "      client_max_body_size 64m;\n"
         << "      add_header X-Body-File $request_body_file;\n"
         << "      proxy_pass http://127.0.0.1:" << plain_port << "/stored;\n"
         << "      proxy_method GET;\n"
         << "      proxy_pass_request_body off;\n"
         << "      proxy_set_header Content-Length \"\";\n"
         << "      proxy_set_header Transfer-Encoding \"\";\n"
         << "    }\n"
         << "    location = /stored { default_type text/plain; return 200 \"stored\\n\"; }\n"
         << "    location = /headers {\n"
         << "      default_type text/plain;\n"
         << "      return 200 \"ua=$http_user_agent\\ncookie=$http_cookie\\n"
            "accept-encoding=$http_accept_encoding\\nhost=$http_host\\n"
            "protocol=$server_protocol\\nconnection=$http_connection\\n"
            "rule=$http_x_rule\\n\";\n"
         << "    }\n"
         // sub_filter drops the length, so these pages come chunked.
         << "    location /chunked/ { sub_filter_types text/html; sub_filter "
            "'no-such-text' 'x'; }\n"
         << "    location = /cookie {\n"
         << "      default_type text/plain;\n"
         << "      add_header Set-Cookie \"session=abc123; Path=/\";\n"
         << "      return 200 \"cookie set\\n\";\n"
         << "    }\n"
         << "  }\n";
    for (std::size_t bad = 2; bad < ports.size(); ++bad) {
        conf << "  server {\n"
             << "    listen 127.0.0.1:" << ports[bad] << " ssl;\n"
             << "    ssl_certificate " << dir << "/tls/" << bad_certificate_files[bad - 2] << ";\n"
             << "    ssl_certificate_key " << dir << "/tls/server.key;\n"
             << "    root " << dir << "/root;\n"
             << "  }\n";
    }
    conf << "}\n";
    return conf.str();
}

// Returns an empty path on failure, which the constructor tests for. mkdtemp gives the folder to
// its owner alone, which is why the workers' user matters in the configuration.
std::filesystem::path make_temp_folder() {
    std::error_code error;
    std::string pattern =
        (std::filesystem::temp_directory_path(error) / "tarnovex-nginx-XXXXXX").string();
    // mkdtemp overwrites the X characters in place and needs a terminating zero, hence a writable
    // copy with one added.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        return {};
    }
    return name.data();
}

// A file that only its owner may read or write, made before anything is written into it so
// that no other user ever sees a key in it, not even for a moment.
bool make_private_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

void write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

bool owner_only(const std::filesystem::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 && (info.st_mode & 0777) == 0600;
}

}  // namespace

// Gives an empty string when connecting or sending fails, and whatever has arrived when the time
// runs out. The time limit starts only after the request has been sent. A server that keeps the
// connection open holds the caller for the whole limit, so the request should make it close.
std::string exchange_raw(int port, const std::string& request, int timeout_ms) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::string answer;
    // A send that takes only part of the request counts as a failure. MSG_NOSIGNAL turns a peer
    // that has already closed into an error return; without it SIGPIPE could end the test process.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{fd, POLLIN, 0};
            // Waiting in slices of 50 ms lets the deadline be checked again while nothing arrives:
            // with a limit of 1000 ms, about twenty silent slices end the loop.
            if (::poll(&ready, 1, 50) <= 0) {
                continue;
            }
            char buffer[8192];
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return answer;
}

NginxOrigin::NginxOrigin(Scheme scheme, bool bad_certificates)
    : scheme_(scheme), bad_certificates_(scheme == Scheme::https && bad_certificates) {
    if (find_program("nginx").empty()) {
        missing_ = true;
        why_ = "nginx is not installed (./test.sh installs it)";
        return;
    }
    folder_ = make_temp_folder();
    if (folder_.empty()) {
        why_ = "cannot create a temporary folder for nginx";
        return;
    }
    std::error_code error;
    for (const char* sub : {"root", "body", "logs", "tls"}) {
        std::filesystem::create_directories(folder_ / sub, error);
    }
    std::random_device random;
    token_ = "origin-" + std::to_string(random()) + "-" + std::to_string(::getpid());
    // The port is free when chosen but another process may take it before nginx binds it;
    // the token tells our nginx from whoever answers instead.
    if (scheme_ == Scheme::https && !make_certificates()) {
        return;
    }
    const std::size_t listeners =
        scheme_ == Scheme::http ? 1 : 2 + (bad_certificates_ ? bad_certificate_count : 0);
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
        std::vector<int> ports;
        for (std::size_t i = 0; i < listeners; ++i) {
            ports.push_back(free_loopback_port());
        }
        std::vector<int> sorted = ports;
        std::sort(sorted.begin(), sorted.end());
        const bool distinct = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
        if (sorted.front() != 0 && distinct && start_on(ports)) {
            port_ = ports[0];
            bad_ports_.assign(ports.begin() + std::min<std::ptrdiff_t>(2, ports.size()),
                              ports.end());
        }
    }
}

bool NginxOrigin::make_certificates() {
    const std::string openssl = find_program("openssl");
    if (openssl.empty()) {
        missing_ = true;
        why_ = "openssl is not installed (./test.sh installs it)";
        return false;
    }
    const std::filesystem::path tls = folder_ / "tls";
    const std::string conf = (tls / "openssl.cnf").string();
    write_text(conf, openssl_configuration);
    std::vector<std::string> keys = {"ca.key", "server.key"};
    if (bad_certificates_) {
        keys.push_back("other_ca.key");
    }
    for (const std::string& key : keys) {
        if (!make_private_file(tls / key)) {
            why_ = "cannot create the key files in " + tls.string();
            return false;
        }
    }
    std::random_device random;
    auto serial = [&random] { return std::to_string(random()) + std::to_string(random()); };
    auto new_authority = [&](const std::string& name, const std::string& subject) {
        return std::vector<std::string>{openssl,       "req",         "-x509",
                                        "-new",        "-config",     conf,
                                        "-extensions", "authority",   "-newkey",
                                        "ec",          "-pkeyopt",    "ec_paramgen_curve:P-256",
                                        "-nodes",      "-keyout",     name + ".key",
                                        "-out",        name + ".pem", "-days",
                                        "30",          "-subj",       subject};
    };
    auto sign = [&](const std::string& request, const std::string& authority,
                    const std::string& extensions, const std::string& out) {
        return std::vector<std::string>{openssl,
                                        "x509",
                                        "-req",
                                        "-in",
                                        request,
                                        "-CA",
                                        authority + ".pem",
                                        "-CAkey",
                                        authority + ".key",
                                        "-set_serial",
                                        serial(),
                                        "-days",
                                        "30",
                                        "-extfile",
                                        conf,
                                        "-extensions",
                                        extensions,
                                        "-out",
                                        out};
    };
    // Every step runs in the tls folder, so the file names are relative to it.
    std::vector<std::vector<std::string>> steps = {
        new_authority("ca", "/CN=test CA " + token_),
        {openssl, "req", "-new", "-config", conf, "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key", "-out", "server.csr",
         "-subj", "/CN=127.0.0.1"},
        sign("server.csr", "ca", "server", "server.pem"),
    };
    if (bad_certificates_) {
        write_text(tls / "index.txt", "");
        write_text(tls / "serial.txt", "01\n");
        const std::vector<std::vector<std::string>> bad = {
            new_authority("other_ca", "/CN=other CA " + token_),
            {openssl, "req", "-new", "-config", conf, "-key", "server.key", "-out", "other.csr",
             "-subj", "/CN=elsewhere.example"},
            sign("other.csr", "ca", "other_host", "other_host.pem"),
            sign("server.csr", "other_ca", "server", "unknown_ca.pem"),
            {openssl, "req", "-x509", "-new", "-config", conf, "-extensions", "self_signed", "-key",
             "server.key", "-out", "self_signed.pem", "-days", "30", "-subj", "/CN=127.0.0.1"},
            {openssl,           "ca",       "-batch",     "-config",         conf,
             "-name",           "signing",  "-in",        "server.csr",      "-cert",
             "ca.pem",          "-keyfile", "ca.key",     "-extfile",        conf,
             "-extensions",     "server",   "-startdate", "20200101000000Z", "-enddate",
             "20200201000000Z", "-notext",  "-out",       "expired.pem"},
        };
        steps.insert(steps.end(), bad.begin(), bad.end());
    }
    for (const std::vector<std::string>& step : steps) {
        // openssl writes keys to their files only; its messages name files, never contents.
        ProgramResult run = run_program(step, 30000, {}, tls.string());
        if (run.exit_code != 0) {
            why_ = "openssl " + step[1] + " failed: " + run.err;
            return false;
        }
    }
    for (const std::string& key : keys) {
        if (!owner_only(tls / key)) {
            why_ = "a private key file of the TLS origin is not of mode 0600";
            return false;
        }
    }
    return true;
}

bool NginxOrigin::start_on(const std::vector<int>& ports) {
    const std::filesystem::path conf = folder_ / "nginx.conf";
    write_text(conf, configuration(folder_, scheme_, ports, token_));
    const int probe_port = scheme_ == Scheme::https ? ports[1] : ports[0];
    const std::string globals = "daemon off; master_process on; pid " +
                                (folder_ / "nginx.pid").string() + "; error_log stderr;";
    if (process_) {
        process_->stop(SIGKILL, 5000);
    }
    process_ = std::make_unique<ChildProcess>();
    if (!process_->start({find_program("nginx"), "-e", "stderr", "-p", folder_.string() + "/", "-c",
                          conf.string(), "-g", globals},
                         folder_.string(), &why_)) {
        return false;
    }
    const std::string probe = "GET /fixture-token HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!process_->running()) {
            why_ = "nginx ended at start: " + process_->errors();
            return false;
        }
        // nginx binds all its listeners before it serves any, so an answer on the plain one
        // means the TLS one is ours as well.
        if (exchange_raw(probe_port, probe, 1000).find(token_) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why_ = "nginx did not answer on port " + std::to_string(probe_port) + ": " + process_->errors();
    return false;
}

NginxOrigin::~NginxOrigin() {
    // QUIT lets the workers finish what they serve; the fixture waits for the master by pid.
    if (process_) {
        process_->stop(SIGQUIT, 5000);
    }
    // Comes after the stop, since a running nginx could still be writing into the folder.
    if (!folder_.empty()) {
        std::error_code error;
        std::filesystem::remove_all(folder_, error);
    }
}

int NginxOrigin::port(Certificate certificate) const {
    if (certificate == Certificate::good) {
        return port_;
    }
    const auto index = static_cast<std::size_t>(certificate) - 1;
    return index < bad_ports_.size() ? bad_ports_[index] : 0;
}

std::string NginxOrigin::url(const std::string& path) const {
    return url(path, Certificate::good);
}

std::string NginxOrigin::url(const std::string& path, Certificate certificate) const {
    return std::string(scheme_ == Scheme::https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port(certificate)) + path;
}

std::filesystem::path NginxOrigin::ca_file() const {
    return scheme_ == Scheme::https ? folder_ / "tls" / "ca.pem" : std::filesystem::path();
}

void NginxOrigin::put_file(const std::string& relative_path, const std::string& bytes) const {
    const std::filesystem::path file = folder_ / "root" / relative_path;
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    // Truncating keeps the tail of a longer earlier file from surviving. The stream closes on
    // return, so the bytes are in the file before the caller asks nginx for it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string NginxOrigin::uploaded(const std::string& body_file) const {
    // Only files of this nginx's own body folder are read.
    const std::filesystem::path file = body_file;
    // The folder is compared as written, without resolving it: body/0000000001 under folder_
    // passes, while body/../nginx.conf has the parent body/.. and is refused. The text returned
    // then names the path, so a failed comparison in a test shows it.
    if (file.parent_path() != folder_ / "body") {
        return "<not a stored body: " + body_file + ">";
    }
    // A file that cannot be opened gives an empty string, the same as an empty body.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string NginxOrigin::log() const {
    return process_ ? process_->errors() : std::string();
}

std::string NginxOrigin::access_log() const {
    std::ifstream in(folder_ / "logs" / "access.log", std::ios::binary);
    std::ostringstream lines;
    lines << in.rdbuf();
    return lines.str();
}

}  // namespace tarnovex::testing
