#include "support/tls_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "support/scripted_origin.h"

namespace tarnovex::testing {
namespace {

using Clock = std::chrono::steady_clock;

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::runtime_error(what);
    }
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, "extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

X509* new_certificate(EVP_PKEY* key, const std::string& common_name, long from_seconds,
                      long to_seconds) {
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
    X509_gmtime_adj(X509_getm_notBefore(certificate), from_seconds);
    X509_gmtime_adj(X509_getm_notAfter(certificate), to_seconds);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    return certificate;
}

constexpr long day = 24 * 60 * 60;

int set_blocking_timeouts(int s, int milliseconds) {
    timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int connect_to(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

bool send_plain(int s, const char* data, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t went = ::send(s, data + done, count - done, MSG_NOSIGNAL);
        if (went <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(went);
    }
    return true;
}

bool ssl_write_all(SSL* session, const char* data, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        std::size_t went = 0;
        if (SSL_write_ex(session, data + done, count - done, &went) != 1) {
            return false;
        }
        done += went;
    }
    return true;
}

std::string error_queue_text() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty()) {
            text += "; ";
        }
        text += line;
    }
    return text;
}

int alpn_choice(SSL* session, const unsigned char** out, unsigned char* out_length,
                const unsigned char* in, unsigned int in_length, void*) {
    *out = nullptr;
    // Records what the peer offered; http/1.1 when it is among them.
    std::string offered;
    for (unsigned int i = 0; i < in_length;) {
        const unsigned int length = in[i];
        if (i + 1 + length > in_length) {
            break;
        }
        if (!offered.empty()) {
            offered += ",";
        }
        offered.append(reinterpret_cast<const char*>(in + i + 1), length);
        if (length == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
            *out = in + i + 1;
            *out_length = static_cast<unsigned char>(length);
        }
        i += 1 + length;
    }
    if (auto* seen = static_cast<std::string*>(SSL_get_ex_data(session, 0))) {
        *seen = offered;
    }
    return *out != nullptr ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

std::string name_text(X509_NAME* name) {
    char line[512];
    X509_NAME_get_text_by_NID(name, NID_commonName, line, sizeof line);
    return line;
}

}  // namespace

TestCredential::TestCredential(TestCredential&& other) noexcept
    : certificate(other.certificate), key(other.key) {
    other.certificate = nullptr;
    other.key = nullptr;
}

TestCredential& TestCredential::operator=(TestCredential&& other) noexcept {
    std::swap(certificate, other.certificate);
    std::swap(key, other.key);
    return *this;
}

TestCredential::~TestCredential() {
    X509_free(certificate);
    EVP_PKEY_free(key);
}

void TestCredential::write_certificate(const std::filesystem::path& path) const {
    FILE* file = std::fopen(path.c_str(), "w");
    require(file != nullptr, "certificate file");
    PEM_write_X509(file, certificate);
    std::fclose(file);
}

TestCredential make_test_authority(const std::string& name) {
    TestCredential authority;
    authority.key = EVP_EC_gen("P-256");
    require(authority.key != nullptr, "key");
    authority.certificate = new_certificate(authority.key, name, -day, 365 * day);
    X509_set_issuer_name(authority.certificate, X509_get_subject_name(authority.certificate));
    add_extension(authority.certificate, authority.certificate, NID_basic_constraints,
                  "critical,CA:TRUE");
    add_extension(authority.certificate, authority.certificate, NID_key_usage,
                  "critical,keyCertSign,cRLSign");
    add_extension(authority.certificate, authority.certificate, NID_subject_key_identifier, "hash");
    require(X509_sign(authority.certificate, authority.key, EVP_sha256()) > 0, "sign");
    return authority;
}

TestCredential make_test_leaf(const TestCredential& issuer, const LeafShape& shape) {
    TestCredential leaf;
    leaf.key = EVP_EC_gen("P-256");
    require(leaf.key != nullptr, "key");
    leaf.certificate = shape.expired ? new_certificate(leaf.key, "test origin", -30 * day, -day)
                                     : new_certificate(leaf.key, "test origin", -day, 90 * day);
    X509* signer = shape.self_signed ? leaf.certificate : issuer.certificate;
    EVP_PKEY* signer_key = shape.self_signed ? leaf.key : issuer.key;
    X509_set_issuer_name(leaf.certificate, X509_get_subject_name(signer));
    add_extension(leaf.certificate, signer, NID_subject_alt_name, shape.san.c_str());
    add_extension(leaf.certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(leaf.certificate, signer, NID_ext_key_usage, "serverAuth");
    require(X509_sign(leaf.certificate, signer_key, EVP_sha256()) > 0, "sign");
    return leaf;
}

TlsFront::TlsFront(const TestCredential& credential, int backend_port, bool close_notify, bool ipv6)
    : backend_port_(backend_port), close_notify_(close_notify) {
    context_ = SSL_CTX_new(TLS_server_method());
    require(context_ != nullptr, "context");
    SSL_CTX_use_certificate(context_, credential.certificate);
    SSL_CTX_use_PrivateKey(context_, credential.key);
    SSL_CTX_set_alpn_select_cb(context_, alpn_choice, nullptr);
    server_ = std::make_unique<ByteServer>([this](int s) { serve(s); }, ipv6, 64);
}

TlsFront::~TlsFront() {
    stopping_ = true;
    // Every connection ends and its thread is joined before the context they use goes.
    server_.reset();
    SSL_CTX_free(context_);
}

std::vector<std::string> TlsFront::server_names() const {
    std::lock_guard<std::mutex> hold(lock_);
    return server_names_;
}

std::vector<std::string> TlsFront::alpn() const {
    std::lock_guard<std::mutex> hold(lock_);
    return alpn_;
}

void TlsFront::serve(int socket) {
    set_blocking_timeouts(socket, 10000);
    SSL* session = SSL_new(context_);
    SSL_set_fd(session, socket);
    std::string offered;
    SSL_set_ex_data(session, 0, &offered);
    if (SSL_accept(session) != 1) {
        ERR_clear_error();
        ++failed_;
        SSL_free(session);
        return;
    }
    ++handshakes_;
    {
        std::lock_guard<std::mutex> hold(lock_);
        const char* name = SSL_get_servername(session, TLSEXT_NAMETYPE_host_name);
        server_names_.push_back(name != nullptr ? name : "");
        alpn_.push_back(offered);
    }
    const int backend = connect_to(backend_port_);
    if (backend < 0) {
        SSL_free(session);
        return;
    }
    set_blocking_timeouts(backend, 10000);
    bool client_open = true;
    bool backend_open = true;
    char block[16384];
    while (backend_open && !stopping_) {
        pollfd watch[2] = {{client_open ? socket : -1, POLLIN, 0}, {backend, POLLIN, 0}};
        const bool pending = client_open && SSL_pending(session) > 0;
        if (!pending && ::poll(watch, 2, 20) <= 0) {
            continue;
        }
        if (client_open && (pending || (watch[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)) {
            std::size_t got = 0;
            if (SSL_read_ex(session, block, sizeof block, &got) == 1) {
                application_bytes_ += static_cast<long long>(got);
                if (!send_plain(backend, block, got)) {
                    break;
                }
            } else {
                ERR_clear_error();
                client_open = false;
                ::shutdown(backend, SHUT_WR);
            }
        }
        if ((watch[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = ::recv(backend, block, sizeof block, 0);
            if (got <= 0) {
                backend_open = false;
            } else if (!ssl_write_all(session, block, static_cast<std::size_t>(got))) {
                ERR_clear_error();
                break;
            }
        }
    }
    if (close_notify_) {
        SSL_shutdown(session);
        ERR_clear_error();
    }
    ::shutdown(socket, SHUT_WR);
    ::close(backend);
    SSL_free(session);
}

TlsTunnelClient::TlsTunnelClient(int proxy_port, const std::string& authority) {
    socket_ = connect_to(proxy_port);
    if (socket_ < 0) {
        return;
    }
    set_blocking_timeouts(socket_, 5000);
    const std::string head =
        "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    if (!send_plain(socket_, head.data(), head.size())) {
        return;
    }
    // One byte at a time: nothing behind the blank line belongs to the answer.
    while (answer_.find("\r\n\r\n") == std::string::npos && answer_.size() < 65536) {
        char byte;
        if (::recv(socket_, &byte, 1, 0) != 1) {
            break;
        }
        answer_ += byte;
    }
}

TlsTunnelClient::~TlsTunnelClient() {
    if (session_ != nullptr) {
        SSL_free(session_);
    }
    SSL_CTX_free(context_);
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

bool TlsTunnelClient::established() const {
    return answer_ == "HTTP/1.1 200 Connection established\r\n\r\n";
}

bool TlsTunnelClient::open_tls(const std::filesystem::path& trusted, const std::string& host,
                               const std::string& server_name) {
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(context_, trusted.c_str(), nullptr) != 1) {
        error_ = "cannot load " + trusted.string() + ": " + error_queue_text();
        return false;
    }
    static const unsigned char protocols[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(context_, protocols, sizeof protocols - 1);
    session_ = SSL_new(context_);
    SSL_set_fd(session_, socket_);
    if (!server_name.empty()) {
        SSL_set_tlsext_host_name(session_, server_name.c_str());
    }
    X509_VERIFY_PARAM* parameters = SSL_get0_param(session_);
    if (host.find_first_not_of("0123456789.:") == std::string::npos) {
        X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(parameters, host.c_str(), 0);
    }
    if (SSL_connect(session_) != 1) {
        const long verified = SSL_get_verify_result(session_);
        error_ = error_queue_text();
        if (verified != X509_V_OK) {
            error_ += std::string(" (") + X509_verify_cert_error_string(verified) + ")";
        }
        return false;
    }
    return true;
}

std::string TlsTunnelClient::peer_subject() const {
    X509* peer = SSL_get1_peer_certificate(session_);
    if (peer == nullptr) {
        return "";
    }
    std::string text = name_text(X509_get_subject_name(peer));
    X509_free(peer);
    return text;
}

std::string TlsTunnelClient::peer_issuer() const {
    X509* peer = SSL_get1_peer_certificate(session_);
    if (peer == nullptr) {
        return "";
    }
    std::string text = name_text(X509_get_issuer_name(peer));
    X509_free(peer);
    return text;
}

std::string TlsTunnelClient::negotiated_alpn() const {
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(session_, &data, &length);
    return std::string(reinterpret_cast<const char*>(data), length);
}

bool TlsTunnelClient::send(const std::string& bytes) {
    if (session_ == nullptr) {
        return send_plain(socket_, bytes.data(), bytes.size());
    }
    const bool went = ssl_write_all(session_, bytes.data(), bytes.size());
    ERR_clear_error();
    return went;
}

bool TlsTunnelClient::read_some(Clock::time_point deadline) {
    while (!closed_ && Clock::now() < deadline) {
        const bool buffered = session_ != nullptr && SSL_pending(session_) > 0;
        pollfd watch{socket_, POLLIN, 0};
        if (!buffered && ::poll(&watch, 1, 20) <= 0) {
            continue;
        }
        char block[16384];
        if (session_ == nullptr) {
            const ssize_t got = ::recv(socket_, block, sizeof block, 0);
            if (got <= 0) {
                closed_ = true;
                return false;
            }
            pending_.append(block, static_cast<std::size_t>(got));
            return true;
        }
        std::size_t got = 0;
        if (SSL_read_ex(session_, block, sizeof block, &got) == 1) {
            pending_.append(block, got);
            return true;
        }
        const int error = SSL_get_error(session_, 0);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            continue;
        }
        clean_end_ = error == SSL_ERROR_ZERO_RETURN;
        closed_ = true;
        return false;
    }
    return false;
}

std::string TlsTunnelClient::read_response(bool no_body, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const std::size_t length = complete_message_length(pending_, true, no_body, closed_);
        if (length > 0) {
            std::string response = pending_.substr(0, length);
            pending_.erase(0, length);
            return response;
        }
        if (closed_ || !read_some(deadline)) {
            if (closed_ || Clock::now() >= deadline) {
                std::string rest = std::move(pending_);
                pending_.clear();
                return rest;
            }
        }
    }
}

std::string TlsTunnelClient::read_until_close(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!closed_ && Clock::now() < deadline) {
        read_some(deadline);
    }
    std::string rest = std::move(pending_);
    pending_.clear();
    return rest;
}

bool TlsTunnelClient::ended(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!closed_ && Clock::now() < deadline) {
        read_some(deadline);
    }
    return closed_;
}

std::string client_hello_bytes(const std::string& server_name) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* session = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(session, in, out);
    SSL_set_tlsext_host_name(session, server_name.c_str());
    SSL_set_connect_state(session);
    SSL_do_handshake(session);
    ERR_clear_error();
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(length));
    SSL_free(session);
    SSL_CTX_free(context);
    return hello;
}

}  // namespace tarnovex::testing
