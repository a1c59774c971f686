#pragma once
// TLS peers on loopback for the inspection tests: certificates of a test authority made in
// memory, a TLS front that ends TLS and hands each connection's bytes to a plain origin (so
// the scripted origin records and answers the requests as it does for http), and a client
// that opens a CONNECT through the proxy and then speaks TLS inside it.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/byte_server.h"
#include "support/tls_test_pair.h"

namespace tarnovex::testing {

// The certificates of the transfer suites serve here too: an authority and its leaves.
using TestCredential = TestCertificate;

// A self-signed CA certificate (CA:TRUE) named `name`.
TestCredential make_test_authority(const std::string& name);

struct LeafShape {
    std::string san;  // "IP:127.0.0.1" or "DNS:localhost", as openssl's config writes them
    bool expired = false;
    bool self_signed = false;  // then `issuer` is not used
};
TestCredential make_test_leaf(const TestCredential& issuer, const LeafShape& shape);

// Ends TLS as `credential` on 127.0.0.1 or ::1 (an ephemeral port) and relays each connection's
// plain bytes to 127.0.0.1:backend_port and back. It records what it saw of each TLS
// connection: the handshakes done and failed, the SNI and ALPN the peer sent, and the
// application bytes that came from it.
class TlsFront {
  public:
    // close_notify: whether the front ends a session it closes with close_notify, or with a
    // bare end of the connection. ipv6: on ::1 instead (port() is 0 when it cannot be bound).
    TlsFront(const TestCredential& credential, int backend_port, bool close_notify = true,
             bool ipv6 = false);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    int port() const { return server_->port(); }
    std::string port_text() const { return std::to_string(port()); }
    int accepted() const { return server_->accepted(); }
    int handshakes() const { return handshakes_.load(); }
    int failed_handshakes() const { return failed_.load(); }
    long long application_bytes() const { return application_bytes_.load(); }
    std::vector<std::string> server_names() const;
    std::vector<std::string> alpn() const;

  private:
    void serve(int socket);

    SSL_CTX* context_ = nullptr;
    int backend_port_ = 0;
    bool close_notify_ = true;
    mutable std::mutex lock_;
    std::vector<std::string> server_names_;
    std::vector<std::string> alpn_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> handshakes_{0};
    std::atomic<int> failed_{0};
    std::atomic<long long> application_bytes_{0};
    std::unique_ptr<ByteServer> server_;  // made last: its threads use everything above
};

// A client of the proxy: a CONNECT to `authority`, then (open_tls) a TLS session that
// trusts only the PEM file `trusted` and checks `host` (a name or an IP address), sending
// `server_name` as SNI (none when empty). Every wait is bounded by the socket's time-outs.
class TlsTunnelClient {
  public:
    TlsTunnelClient(int proxy_port, const std::string& authority);
    ~TlsTunnelClient();
    TlsTunnelClient(const TlsTunnelClient&) = delete;
    TlsTunnelClient& operator=(const TlsTunnelClient&) = delete;

    // The proxy's answer to the CONNECT head, up to its blank line (or what came before the
    // connection ended or the time ran out).
    const std::string& connect_answer() const { return answer_; }
    bool established() const;
    int socket() const { return socket_; }

    // The handshake; false with the reason in handshake_error().
    bool open_tls(const std::filesystem::path& trusted, const std::string& host,
                  const std::string& server_name);
    const std::string& handshake_error() const { return error_; }
    // The subject common name of the certificate the peer showed.
    std::string peer_subject() const;
    std::string peer_issuer() const;
    std::string negotiated_alpn() const;

    bool send(const std::string& bytes);
    // One whole response (complete_message_length); what came when the time runs out or the
    // session ends first.
    std::string read_response(bool no_body = false,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Everything until the session ends.
    std::string read_until_close(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when the session or the connection has ended.
    bool ended(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The session ended with the peer's close_notify, not with a bare end of the connection.
    bool closed_cleanly() const { return clean_end_; }

  private:
    bool read_some(std::chrono::steady_clock::time_point deadline);

    int socket_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* session_ = nullptr;
    std::string answer_;
    std::string pending_;
    std::string error_;
    bool closed_ = false;
    bool clean_end_ = false;
};

// The first `count` bytes of a ClientHello for `server_name`, made by a client session that
// goes no further.
std::string client_hello_bytes(const std::string& server_name);

}  // namespace tarnovex::testing
