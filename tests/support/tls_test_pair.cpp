#include "support/tls_test_pair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <utility>

#include "support/scripted_peer.h"

namespace tarnovex::testing {
namespace {

bool is_ip_literal(const std::string& host) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    ASSERT_NE(extension, nullptr) << "extension " << nid << " = " << value;
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

}  // namespace

TestCertificate::TestCertificate(const TestCertificateShape& shape, const TestCertificate* issuer) {
    key_ = EVP_EC_gen("P-256");
    certificate_ = X509_new();
    if (key_ == nullptr || certificate_ == nullptr) {
        ADD_FAILURE() << "cannot make a test key";
        return;
    }
    X509_set_version(certificate_, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(certificate_), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate_), 86400L * shape.valid_from_days);
    X509_gmtime_adj(X509_getm_notAfter(certificate_), 86400L * shape.valid_until_days);
    X509_set_pubkey(certificate_, key_);
    X509_NAME* name = X509_get_subject_name(certificate_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(shape.host.c_str()), -1, -1,
                               0);
    X509* signer = issuer != nullptr ? issuer->certificate() : certificate_;
    X509_set_issuer_name(certificate_, X509_get_subject_name(signer));
    if (shape.authority) {
        add_extension(certificate_, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(certificate_, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(certificate_, signer, NID_subject_alt_name,
                      (is_ip_literal(shape.host) ? "IP:" : "DNS:") + shape.host);
        add_extension(certificate_, signer, NID_ext_key_usage, "serverAuth");
    }
    if (X509_sign(certificate_, issuer != nullptr ? issuer->key() : key_, EVP_sha256()) == 0) {
        ADD_FAILURE() << "cannot sign a test certificate";
    }
}

TestCertificate::~TestCertificate() {
    X509_free(certificate_);
    EVP_PKEY_free(key_);
}

TestCertificate::TestCertificate(TestCertificate&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)),
      certificate_(std::exchange(other.certificate_, nullptr)) {}

TestCertificate& TestCertificate::operator=(TestCertificate&& other) noexcept {
    std::swap(key_, other.key_);
    std::swap(certificate_, other.certificate_);
    return *this;
}

void TestCertificate::write_certificate(const std::filesystem::path& path) const {
    std::ofstream(path, std::ios::binary) << pem();
}

std::string TestCertificate::pem() const {
    BIO* memory = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(memory, certificate_);
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(memory);
    return text;
}

const TestCertificate& localhost_certificate() {
    static const TestCertificate* const made = new TestCertificate;
    return *made;
}

SSL_CTX* new_test_server_context(const TestCertificate& certificate, bool ignore_unexpected_eof) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_use_certificate(context, certificate.certificate());
    SSL_CTX_use_PrivateKey(context, certificate.key());
    if (ignore_unexpected_eof) {
        SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    }
    return context;
}

SSL_CTX* new_test_client_context(const TestCertificate* trusted, bool verify,
                                 bool ignore_unexpected_eof) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (trusted != nullptr) {
        X509_STORE_add_cert(SSL_CTX_get_cert_store(context), trusted->certificate());
    }
    SSL_CTX_set_verify(context, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    if (ignore_unexpected_eof) {
        SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    }
    return context;
}

SSL* new_test_session(SSL_CTX* context, int socket, bool server, const char* host) {
    SSL* session = SSL_new(context);
    SSL_set_fd(session, socket);
    if (server) {
        SSL_set_accept_state(session);
        return session;
    }
    SSL_set_connect_state(session);
    const std::string name = host != nullptr ? host : "";
    if (!name.empty()) {
        X509_VERIFY_PARAM* param = SSL_get0_param(session);
        if (is_ip_literal(name)) {
            X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
        } else {
            X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
            SSL_set_tlsext_host_name(session, name.c_str());
        }
    }
    return session;
}

bool handshake_both(Stream a, Stream b, int timeout_ms) {
    bool done[2] = {false, false};
    const Stream ends[2] = {a, b};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done[0] || !done[1]) {
        pollfd waits[2];
        for (int i = 0; i < 2; ++i) {
            waits[i] = {ends[i].socket, 0, 0};
            if (done[i]) {
                continue;
            }
            ERR_clear_error();
            const int result = SSL_do_handshake(ends[i].tls);
            if (result == 1) {
                done[i] = true;
                continue;
            }
            const int error = SSL_get_error(ends[i].tls, result);
            if (error == SSL_ERROR_WANT_READ) {
                waits[i].events = POLLIN;
            } else if (error == SSL_ERROR_WANT_WRITE) {
                waits[i].events = POLLOUT;
            } else {
                ERR_clear_error();
                return false;
            }
        }
        if (done[0] && done[1]) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        ::poll(waits, 2, 20);
    }
    return true;
}

void make_socket_pair(TestTransport transport, int& near, int& far) {
    near = -1;
    far = -1;
    if (transport == TestTransport::unix_pair) {
        make_unix_pair(near, far);
    } else {
        make_tcp_pair(near, far);
        // As the program's connections are set.
        const int on = 1;
        ::setsockopt(near, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(far, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ::fcntl(near, F_SETFL, ::fcntl(near, F_GETFL, 0) | O_NONBLOCK);
}

void FarEnd::send(const std::string& bytes) {
    if (bytes.empty()) {
        return;
    }
    if (session_ == nullptr) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n =
                ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
        return;
    }
    std::size_t written = 0;
    if (SSL_write_ex(session_, bytes.data(), bytes.size(), &written) != 1) {
        ERR_clear_error();
    }
}

void FarEnd::pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void FarEnd::close_notify() {
    if (session_ != nullptr) {
        SSL_shutdown(session_);
        ERR_clear_error();
    }
    ::shutdown(socket_, SHUT_WR);
}

void FarEnd::bare_eof() {
    ::shutdown(socket_, SHUT_WR);
}

void FarEnd::drop() {
    ::shutdown(socket_, SHUT_RDWR);
}

std::string FarEnd::receive(std::size_t count, std::size_t piece, int pause_ms) {
    std::string got;
    std::string buffer(piece, '\0');
    while (got.size() < count) {
        const std::size_t wanted = std::min(piece, count - got.size());
        std::size_t n = 0;
        if (session_ != nullptr) {
            if (SSL_read_ex(session_, buffer.data(), wanted, &n) != 1) {
                ERR_clear_error();
                break;
            }
        } else {
            const ssize_t r = ::recv(socket_, buffer.data(), wanted, 0);
            if (r <= 0) {
                break;
            }
            n = static_cast<std::size_t>(r);
        }
        got.append(buffer.data(), n);
        if (pause_ms > 0) {
            pause(pause_ms);
        }
    }
    return got;
}

TlsTestPair::TlsTestPair(TlsPairOptions options) {
    int near = -1;
    make_socket_pair(options.transport, near, far_socket_);
    near_.socket = near;
    if (near < 0 || far_socket_ < 0) {
        return;
    }
    // The far end blocks, but never for long: a test that forgets to read must still end.
    timeval limit{5, 0};
    ::setsockopt(far_socket_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(far_socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (!options.tls) {
        ready_ = true;
        return;
    }
    const TestCertificate& certificate = localhost_certificate();
    server_context_ = new_test_server_context(certificate, options.ignore_unexpected_eof);
    client_context_ = new_test_client_context(&certificate, true, options.ignore_unexpected_eof);
    const bool near_server = options.near_is_server;
    near_.tls =
        new_test_session(near_server ? server_context_ : client_context_, near, near_server);
    far_session_ = new_test_session(near_server ? client_context_ : server_context_, far_socket_,
                                    !near_server);
    // The program's own sessions read ahead: whole records, and what follows them, in one read.
    SSL_set_read_ahead(near_.tls, 1);
    // The far socket is driven without blocking for the handshake, and blocks afterwards.
    const int flags = ::fcntl(far_socket_, F_GETFL, 0);
    ::fcntl(far_socket_, F_SETFL, flags | O_NONBLOCK);
    ready_ = handshake_both(near_, Stream(far_socket_, far_session_));
    ::fcntl(far_socket_, F_SETFL, flags);
    EXPECT_TRUE(ready_) << "the test pair's handshake failed";
}

TlsTestPair::~TlsTestPair() {
    // A script still waiting for the near end learns at once that nothing more comes.
    if (near_.socket >= 0) {
        ::shutdown(near_.socket, SHUT_RDWR);
    }
    wait_script();
    close_stream(near_);
    if (far_session_ != nullptr) {
        SSL_free(far_session_);
    }
    if (far_socket_ >= 0) {
        ::close(far_socket_);
    }
    SSL_CTX_free(server_context_);
    SSL_CTX_free(client_context_);
}

void TlsTestPair::play(std::function<void(FarEnd&)> script) {
    script_ = std::thread([this, script = std::move(script)] {
        FarEnd far(far_socket_, far_session_);
        script(far);
    });
}

void TlsTestPair::wait_script() {
    if (script_.joinable()) {
        script_.join();
    }
}

}  // namespace tarnovex::testing
