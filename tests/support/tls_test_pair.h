#pragma once
// TLS for tests without files or a certificate authority: certificates made in memory with
// OpenSSL, sessions in either role over a given socket, and a connected pair of TLS streams
// over loopback TCP (or a unix socket pair), handshake done: the near end is a non-blocking
// Stream for the code under test, the far end is played by a thread running a script.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "net/stream.h"

namespace tarnovex::testing {

struct TestCertificateShape {
    std::string host = "localhost";  // CN and the one SAN (DNS, or IP for a literal)
    int valid_from_days = -1;        // relative to now
    int valid_until_days = 30;
    bool authority = false;  // basicConstraints CA:TRUE, keyCertSign
};

// A key and a self-signed certificate, or one signed by `issuer`.
class TestCertificate {
  public:
    explicit TestCertificate(const TestCertificateShape& shape = {},
                             const TestCertificate* issuer = nullptr);
    ~TestCertificate();
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;
    TestCertificate(TestCertificate&& other) noexcept;
    TestCertificate& operator=(TestCertificate&& other) noexcept;

    X509* certificate() const { return certificate_; }
    EVP_PKEY* key() const { return key_; }
    std::string pem() const;  // the certificate only
    void write_certificate(const std::filesystem::path& path) const;  // pem(), into a file

  private:
    EVP_PKEY* key_ = nullptr;
    X509* certificate_ = nullptr;
};

// The process's one everyday test certificate: self-signed for "localhost".
const TestCertificate& localhost_certificate();

// A server context presenting `certificate` (TLS 1.2 and later), and a client context that
// trusts `trusted` (null: trusts nothing) and verifies its peer when `verify` is set.
// `ignore_unexpected_eof` sets SSL_OP_IGNORE_UNEXPECTED_EOF, as the program's sessions may.
SSL_CTX* new_test_server_context(const TestCertificate& certificate,
                                 bool ignore_unexpected_eof = false);
SSL_CTX* new_test_client_context(const TestCertificate* trusted, bool verify,
                                 bool ignore_unexpected_eof = false);
// A session over `socket` in the context's role; a client session checks `host` (a name or
// an IP literal) and sends it as SNI when it is a name.
SSL* new_test_session(SSL_CTX* context, int socket, bool server, const char* host = "localhost");

// Drives both handshakes of a pair of sessions in this thread until both are done: true, or
// false when either failed or nothing moved for `timeout_ms`.
bool handshake_both(Stream a, Stream b, int timeout_ms = 5000);

// Connected sockets, the near one non-blocking; TCP from 127.0.0.1 or a unix socket pair.
enum class TestTransport { tcp_loopback, unix_pair };
void make_socket_pair(TestTransport transport, int& near, int& far);

// The far end of a pair, as its script sees it: blocking calls on its own session.
class FarEnd {
  public:
    FarEnd(int socket, SSL* session) : socket_(socket), session_(session) {}
    // One SSL_write of the whole text: one record up to 16 KiB, the text cut into records
    // of that size beyond it. On a plain far end, one send.
    void send(const std::string& bytes);
    void pause(int ms);
    // close_notify, then the socket's sending side shut: an orderly end.
    void close_notify();
    // The socket's sending side shut without close_notify: an EOF that is no TLS close.
    void bare_eof();
    // Both directions shut: the near end's sends fail.
    void drop();
    // Reads until `count` bytes have come or the near end closed; each read of at most
    // `piece` bytes, `pause_ms` apart.
    std::string receive(std::size_t count, std::size_t piece = 65536, int pause_ms = 0);
    int socket() const { return socket_; }
    SSL* session() const { return session_; }

  private:
    int socket_;
    SSL* session_;  // null: a plain far end
};

struct TlsPairOptions {
    bool tls = true;             // false: the same pair without TLS, for tables over both
    bool near_is_server = true;  // the near end takes the server role
    TestTransport transport = TestTransport::tcp_loopback;
    bool ignore_unexpected_eof = false;
};

class TlsTestPair {
  public:
    explicit TlsTestPair(TlsPairOptions options = {});
    ~TlsTestPair();
    TlsTestPair(const TlsTestPair&) = delete;
    TlsTestPair& operator=(const TlsTestPair&) = delete;

    bool ready() const { return ready_; }
    // The end under test; close_stream on it leaves the pair nothing to free.
    Stream& near_end() { return near_; }
    // Starts the far end's script on its own thread; one script per pair.
    void play(std::function<void(FarEnd&)> script);
    void wait_script();

  private:
    bool ready_ = false;
    Stream near_;
    int far_socket_ = -1;
    SSL* far_session_ = nullptr;
    SSL_CTX* server_context_ = nullptr;
    SSL_CTX* client_context_ = nullptr;
    std::thread script_;
};

}  // namespace tarnovex::testing
