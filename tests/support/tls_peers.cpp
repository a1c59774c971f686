#include "support/tls_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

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


int set_blocking_timeouts(int s, int milliseconds) {
    timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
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

TestCredential make_test_authority(const std::string& name) {
    return TestCertificate({name, -1, 365, true});
}

TestCredential make_test_leaf(const TestCredential& issuer, const LeafShape& shape) {
    const std::size_t colon = shape.san.find(':');
    const std::string host = colon == std::string::npos ? shape.san : shape.san.substr(colon + 1);
    return TestCertificate({host, shape.expired ? -30 : -1, shape.expired ? -1 : 90},
                           shape.self_signed ? nullptr : &issuer);
}

TlsFront::TlsFront(const TestCredential& credential, int backend_port, bool close_notify, bool ipv6)
    : backend_port_(backend_port), close_notify_(close_notify) {
    context_ = SSL_CTX_new(TLS_server_method());
    require(context_ != nullptr, "context");
    SSL_CTX_use_certificate(context_, credential.certificate());
    SSL_CTX_use_PrivateKey(context_, credential.key());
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
    const int backend = connect_loopback(backend_port_);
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
    socket_ = connect_loopback(proxy_port);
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
