#pragma once
// A real nginx as the origin server of the end-to-end suite: its own configuration, root and
// temporary folders under a fresh temporary directory, listening on a free loopback port,
// run as a child process in the foreground (so it runs without root as well) and stopped by
// its pid.
//
// Besides the files put into its root it serves:
//   /upload    any method with a body: nginx stores the body it received in a file and
//              answers "stored\n" with the header X-Body-File naming that file, so a test can
//              compare byte for byte what reached the origin (read it with uploaded()).
//   /headers   answers, as text/plain, the request fields that the proxy edits, one per line:
//              "ua=", "cookie=", "accept-encoding=", "host=", "protocol=", "connection=",
//              "rule=" (the field X-Rule, for header rules).
//   /chunked/  files under root/chunked/, sent with chunked framing (no Content-Length).
//   /cookie    answers "cookie set\n" with a Set-Cookie header.
// gzip is on for text/html, so a request with Accept-Encoding: gzip gets a compressed page.
//
// With Scheme::https it serves the same over TLS. The fixture makes a CA of its own and a
// server certificate for 127.0.0.1 and localhost with the openssl command, in its folder;
// clients trust that CA through ca_file() and nothing else, so verification stays on. The
// private keys live in files of mode 0600 there and are never read back or printed. The
// readiness probe then goes to a second, plain listener of the same server.
//
// With bad_certificates it also listens on one more TLS port for each certificate that a
// verifying client must refuse (Certificate below); each serves the files of the root. Every
// request that nginx reads on any listener lands in access_log(), so a test can tell that
// nothing reached an origin.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace tarnovex::testing {

enum class Scheme { http, https };

// What a TLS listener shows. good is signed by the CA of ca_file() and names 127.0.0.1 and
// localhost; each other one fails verification against that CA for its own reason.
enum class Certificate {
    good,
    expired,      // signed by that CA, valid only for a month of 2020
    other_host,   // signed by that CA, for elsewhere.example only
    self_signed,  // names 127.0.0.1, signed by its own key
    unknown_ca,   // names 127.0.0.1, signed by another CA that nobody is given
};

class NginxOrigin {
  public:
    // Starts nginx and waits until it answers. When nginx (or, for https, openssl) is not
    // installed or will not start, available() is false and why() says what happened.
    explicit NginxOrigin(Scheme scheme = Scheme::http, bool bad_certificates = false);
    ~NginxOrigin();
    NginxOrigin(const NginxOrigin&) = delete;
    NginxOrigin& operator=(const NginxOrigin&) = delete;

    bool available() const { return port_ != 0; }
    const std::string& why() const { return why_; }
    // True when the cause of unavailability is a missing nginx (a skip, not a failure).
    bool missing() const { return missing_; }

    int port() const { return port_; }
    // The listener that shows `certificate` (0 when this origin has none).
    int port(Certificate certificate) const;
    // "http://127.0.0.1:<port><path>", or https:// for a TLS origin.
    std::string url(const std::string& path) const;
    std::string url(const std::string& path, Certificate certificate) const;
    // The PEM certificate of the CA that signed the TLS origin's certificate (empty for http).
    std::filesystem::path ca_file() const;
    // Writes a file under the root (creating folders); nginx serves it at once.
    void put_file(const std::string& relative_path, const std::string& bytes) const;
    // The body stored for a request to /upload, by the X-Body-File value of its answer.
    std::string uploaded(const std::string& body_file) const;
    // What nginx wrote to its error log (its standard error) so far.
    std::string log() const;
    // The requests nginx has read so far, one line each: "<local port> <method> <uri>". A
    // request is written when its answer is done, so wait for the answer first.
    std::string access_log() const;

  private:
    bool start_on(const std::vector<int>& ports);
    bool make_certificates();

    Scheme scheme_;
    bool bad_certificates_;
    // The ports of the bad certificates' listeners, in the order of Certificate after good.
    std::vector<int> bad_ports_;
    std::filesystem::path folder_;
    std::string token_;
    int port_ = 0;
    bool missing_ = false;
    std::string why_;
    std::unique_ptr<ChildProcess> process_;
};

// Sends `request` to 127.0.0.1:port on a fresh connection and returns everything received
// until the peer closes or timeout_ms pass.
std::string exchange_raw(int port, const std::string& request, int timeout_ms = 5000);

}  // namespace tarnovex::testing
