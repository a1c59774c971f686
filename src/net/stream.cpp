#include "net/stream.h"

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/bounded_text.h"
#include "common/timing.h"
#include "net/abort_flag.h"

namespace tarnovex {
namespace {

// Errors that mean the operation could never begin on this descriptor, as opposed to a
// connection that has gone bad while in use.
bool cannot_start(int error) {
    return error == EBADF || error == ENOTSOCK || error == EINVAL || error == EFAULT ||
           error == ENOTCONN || error == EDESTADDRREQ || error == EOPNOTSUPP;
}

StreamStep step_of_errno(int error, short wait) {
    if (error == EAGAIN || error == EWOULDBLOCK) {
        return {StreamIo::would_block, 0, wait};
    }
    return {cannot_start(error) ? StreamIo::not_started : StreamIo::failed, 0, 0};
}

// Parts are gathered up to one record's worth into one SSL_write, so that a chunk's size
// line, data and line end travel in one record instead of three.
constexpr int gather_size = tls_record_size;

// What a failed SSL call means for the transfer. The thread's error queue is left empty: the
// next call on this thread, for any session, reads SSL_get_error from it.
StreamStep step_of_tls_error(SSL* session, int result, int saved_errno, short retry_wait) {
    const int error = SSL_get_error(session, result);
    StreamStep step{StreamIo::failed, 0, 0};
    switch (error) {
        case SSL_ERROR_WANT_READ:
            step = {StreamIo::would_block, 0, POLLIN};
            break;
        case SSL_ERROR_WANT_WRITE:
            step = {StreamIo::would_block, 0, POLLOUT};
            break;
        case SSL_ERROR_ZERO_RETURN:
            step = {StreamIo::closed, 0, 0};
            break;
        case SSL_ERROR_SYSCALL:
            // An EOF without close_notify, as OpenSSL reports it when the session ignores
            // unexpected EOFs, and any error of the socket itself.
            if (saved_errno == 0 && ERR_peek_error() == 0) {
                step = {StreamIo::closed, 0, 0};
            } else if (saved_errno == EINTR) {
                step = {StreamIo::would_block, 0, retry_wait};
            } else {
                step = step_of_errno(saved_errno, POLLIN);
            }
            break;
        case SSL_ERROR_SSL:
            // A peer that closed its socket without close_notify has still closed: what it
            // sent before is all there is, as on a plain connection.
            if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                step = {StreamIo::closed, 0, 0};
            }
            break;
        default:
            break;
    }
    ERR_clear_error();
    return step;
}

StreamStep tls_receive(SSL* session, char* into, int wanted, bool peek) {
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    const int result = peek ? SSL_peek_ex(session, into, static_cast<std::size_t>(wanted), &got)
                            : SSL_read_ex(session, into, static_cast<std::size_t>(wanted), &got);
    if (result == 1) {
        return {StreamIo::moved, static_cast<long>(got), 0};
    }
    return step_of_tls_error(session, result, errno, POLLIN);
}

StreamStep tls_send(SSL* session, const iovec* parts, int count) {
    // A send returns after each record, so that what a time-out or failure leaves unsent is
    // known to the byte as on a plain socket, and a send that waited may be repeated from a
    // buffer gathered anew at another address.
    SSL_set_mode(session, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    int first = 0;
    while (first < count && parts[first].iov_len == 0) {
        ++first;
    }
    if (first == count) {
        return {StreamIo::moved, 0, 0};
    }
    const char* from = static_cast<const char*>(parts[first].iov_base);
    std::size_t length = parts[first].iov_len;
    char gathered[gather_size];
    if (length < static_cast<std::size_t>(gather_size) && first + 1 < count) {
        // A repeated call after WANT_WRITE gathers the same bytes again: the parts only move
        // on once a send has taken them.
        length = 0;
        for (int part = first; part < count && length < gather_size; ++part) {
            const std::size_t take =
                std::min(parts[part].iov_len, static_cast<std::size_t>(gather_size) - length);
            if (take > 0) {
                std::memcpy(gathered + length, parts[part].iov_base, take);
            }
            length += take;
        }
        from = gathered;
    }
    ERR_clear_error();
    errno = 0;
    std::size_t written = 0;
    const int result = SSL_write_ex(session, from, length, &written);
    if (result == 1) {
        return {StreamIo::moved, static_cast<long>(written), 0};
    }
    StreamStep step = step_of_tls_error(session, result, errno, POLLOUT);
    if (step.io == StreamIo::closed) {
        // A peer that has closed takes nothing more.
        step = {StreamIo::failed, 0, 0};
    }
    return step;
}

void write_reason(char* reason, int capacity, const char* text) {
    if (reason != nullptr && capacity > 0) {
        copy_bounded(reason, capacity, text);
    }
}

// The first byte of a TLS record names its type: a handshake, or an alert sent in place of
// one; the second is the major version, 3 for every TLS.
constexpr unsigned char record_handshake = 0x16;
constexpr unsigned char record_alert = 0x15;
constexpr unsigned char record_major_version = 0x03;

// Looks at the peer's first bytes before the session reads any of them, so that a browser
// that sends plain HTTP, or anything else that is no TLS record, is told from a TLS failure:
// 1 they may begin a record (or the session has read already), 2 nothing has come yet, 0 the
// peer closed, -1 not TLS.
int first_bytes_look_like_tls(const Stream& stream) {
    if (BIO_number_read(SSL_get_rbio(stream.tls)) != 0 ||
        SSL_get_rfd(stream.tls) != stream.socket) {
        return 1;
    }
    unsigned char first[2];
    for (;;) {
        const ssize_t got = ::recv(stream.socket, first, sizeof first, MSG_PEEK | MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0) {
            return 0;
        }
        if (got < 0) {
            // Nothing yet, or an error that the handshake reports itself.
            return errno == EAGAIN || errno == EWOULDBLOCK ? 2 : 1;
        }
        if (first[0] != record_handshake && first[0] != record_alert) {
            return -1;
        }
        return got < 2 || first[1] == record_major_version ? 1 : -1;
    }
}

// Whether the session's next step reads the peer's first bytes: a server's always, a
// client's once its hello has gone.
bool reads_first_bytes_next(SSL* session) {
    return SSL_is_server(session) == 1 || BIO_number_written(SSL_get_wbio(session)) != 0;
}

// The reason of a failed handshake, in the words the user is shown.
void describe_failure(SSL* session, int result, int saved_errno, char* reason, int capacity) {
    const int error = SSL_get_error(session, result);
    const long verified = SSL_get_verify_result(session);
    if ((SSL_get_verify_mode(session) & SSL_VERIFY_PEER) != 0 && verified != X509_V_OK) {
        write_reason(reason, capacity, X509_verify_cert_error_string(verified));
        return;
    }
    const unsigned long first = ERR_peek_error();
    const int code = ERR_GET_REASON(first);
    if (error == SSL_ERROR_SSL &&
        (code == SSL_R_HTTP_REQUEST || code == SSL_R_HTTPS_PROXY_REQUEST)) {
        write_reason(reason, capacity, "not TLS");
    } else if ((error == SSL_ERROR_SSL && code == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
               error == SSL_ERROR_ZERO_RETURN ||
               (error == SSL_ERROR_SYSCALL && saved_errno == 0 && first == 0)) {
        write_reason(reason, capacity, "the peer closed");
    } else if (first != 0) {
        const char* text = ERR_reason_error_string(first);
        if (text != nullptr) {
            write_reason(reason, capacity, text);
        } else {
            char described[256];
            ERR_error_string_n(first, described, sizeof described);
            write_reason(reason, capacity, described);
        }
    } else if (saved_errno != 0) {
        write_reason(reason, capacity, std::strerror(saved_errno));
    } else {
        write_reason(reason, capacity, "the handshake failed");
    }
}

}  // namespace

StreamStep stream_receive_step(Stream stream, char* into, int wanted, int flags) {
    if (stream.tls != nullptr) {
        return tls_receive(stream.tls, into, wanted, (flags & MSG_PEEK) != 0);
    }
    for (;;) {
        const ssize_t got =
            ::recv(stream.socket, into, static_cast<std::size_t>(wanted), MSG_DONTWAIT | flags);
        if (got > 0) {
            return {StreamIo::moved, static_cast<long>(got), 0};
        }
        if (got == 0) {
            return {StreamIo::closed, 0, 0};
        }
        if (errno == EINTR) {
            continue;
        }
        return step_of_errno(errno, POLLIN);
    }
}

StreamStep stream_send_step(Stream stream, const iovec* parts, int count, int flags) {
    if (stream.tls != nullptr) {
        return tls_send(stream.tls, parts, count);
    }
    for (;;) {
        ssize_t sent;
        if (count == 1) {
            sent = ::send(stream.socket, parts[0].iov_base, parts[0].iov_len,
                          MSG_DONTWAIT | MSG_NOSIGNAL | flags);
        } else {
            msghdr message{};
            message.msg_iov = const_cast<iovec*>(parts);
            message.msg_iovlen = static_cast<std::size_t>(count);
            sent = ::sendmsg(stream.socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL | flags);
        }
        if (sent >= 0) {
            return {StreamIo::moved, static_cast<long>(sent), 0};
        }
        if (errno == EINTR) {
            continue;
        }
        return step_of_errno(errno, POLLOUT);
    }
}

bool stream_has_pending(Stream stream) {
    return stream.tls != nullptr && SSL_has_pending(stream.tls) == 1;
}

int tls_handshake(Stream stream, int timeout_ms, char* reason, int reason_capacity) {
    write_reason(reason, reason_capacity, "");
    if (stream.tls == nullptr) {
        return 1;
    }
    using clock = std::chrono::steady_clock;
    const int slice = std::max(1, timing().wait_slice_ms);
    const int silence_limit = std::max(1, timeout_ms / slice);
    const auto deadline =
        clock::now() + std::chrono::milliseconds(std::max(0, timing().head_deadline_ms));
    int silent = 0;
    // A hello that the socket did not take whole must go on out before anything is awaited.
    short events = POLLIN;
    for (;;) {
        const int look = first_bytes_look_like_tls(stream);
        if (look <= 0) {
            write_reason(reason, reason_capacity, look == 0 ? "the peer closed" : "not TLS");
            return -1;
        }
        // The session must not read the first bytes before they were looked at: bytes that
        // come between the look and its read would fail with OpenSSL's words for a record.
        if (look == 1 || events == POLLOUT || !reads_first_bytes_next(stream.tls)) {
            events = POLLIN;
            ERR_clear_error();
            errno = 0;
            const int result = SSL_do_handshake(stream.tls);
            const int saved_errno = errno;
            if (result == 1) {
                return abort_requested() ? 0 : 1;
            }
            const int error = SSL_get_error(stream.tls, result);
            if (error == SSL_ERROR_WANT_WRITE) {
                events = POLLOUT;
            } else if (error != SSL_ERROR_WANT_READ) {
                describe_failure(stream.tls, result, saved_errno, reason, reason_capacity);
                ERR_clear_error();
                return -1;
            }
            ERR_clear_error();
        }
        // Silence is counted in slices, and every byte that moves starts the count again;
        // the total deadline holds a peer that trickles its handshake byte by byte.
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now())
                    .count();
            if (left <= 0 || abort_requested()) {
                return 0;
            }
            pollfd entry{stream.socket, events, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, slice)));
            if (ready > 0) {
                silent = 0;
                break;
            }
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return 0;
            }
            if (++silent >= silence_limit) {
                return 0;
            }
        }
    }
}

void close_stream(Stream& stream) {
    if (stream.tls != nullptr) {
        // Once, without waiting for the peer's: a session that never finished its handshake,
        // or that failed, has nothing to close and OpenSSL refuses it harmlessly.
        ERR_clear_error();
        if (SSL_is_init_finished(stream.tls) == 1) {
            SSL_shutdown(stream.tls);
        }
        ERR_clear_error();
        SSL_free(stream.tls);
        stream.tls = nullptr;
    }
    close_socket(stream.socket);
    stream.socket = invalid_socket;
}

void abandon_stream(Stream& stream) {
    if (stream.tls != nullptr) {
        SSL_free(stream.tls);
        stream.tls = nullptr;
    }
    close_socket(stream.socket);
    stream.socket = invalid_socket;
}

void shutdown_stream_sending(Stream stream) {
    if (stream.tls != nullptr && SSL_is_init_finished(stream.tls) == 1) {
        ERR_clear_error();
        SSL_shutdown(stream.tls);
        ERR_clear_error();
    }
    shutdown_sending(stream.socket);
}

void shutdown_stream_receiving(Stream stream) {
    shutdown_receiving(stream.socket);
}

}  // namespace tarnovex
