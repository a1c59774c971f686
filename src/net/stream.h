#pragma once
// The bytes of one connection: the socket itself, or a TLS session over that socket. Every
// transfer of net/transfers.h and every relay takes a Stream, so that one code path moves the
// bytes of both kinds, with the same waits, Clear, abort flag and byte counts.
#include <sys/uio.h>

#include "net/socket_layer.h"

typedef struct ssl_st SSL;  // OpenSSL's own forward declaration

namespace tarnovex {

// The most plaintext one TLS record carries.
constexpr int tls_record_size = 16384;

struct Stream {
    socket_t socket = invalid_socket;
    SSL* tls = nullptr;  // set: every byte goes through this session
    Stream() = default;
    Stream(socket_t s) : socket(s) {}  // implicit: every socket_t caller stays as it is
    Stream(socket_t s, SSL* session) : socket(s), tls(session) {}
};

// Runs the handshake of a session already set to its role (accept or connect state) on its
// non-blocking socket, in wait slices with the abort flag read between them, within
// timeout_ms of silence and timing().head_deadline_ms in total: 1 done; 0 time-out or Clear;
// -1 failed, with `reason` (reason_capacity bytes) written: for a session that verifies its
// peer, X509_verify_cert_error_string of the verify result when the chain or name did not
// verify ("certificate has expired", "Hostname mismatch", ...); else the peer's alert or
// OpenSSL's error text, or "the peer closed" / "not TLS" when no handshake bytes came or what
// came was not a TLS record. A plain stream has nothing to shake hands over: 1.
int tls_handshake(Stream stream, int timeout_ms, char* reason, int reason_capacity);

// Sends close_notify once without waiting for the peer's, frees the session, closes the
// socket; the stream is then invalid. A plain stream is just closed.
void close_stream(Stream& stream);

// Frees the session and closes the socket without close_notify, for an exchange that failed
// after its message had begun: to a TLS peer an end without close_notify says that what came
// may be cut short, where close_notify would vouch for it as whole. The stream is then
// invalid. A plain stream is just closed.
void abandon_stream(Stream& stream);

// A half-close: close_notify (TLS) and then shutdown(SHUT_WR); shutdown(SHUT_RD).
void shutdown_stream_sending(Stream stream);
void shutdown_stream_receiving(Stream stream);

// One non-blocking step of a transfer, for the transfers and the engine's own socket helpers.
enum class StreamIo {
    moved,        // `bytes` (> 0) went
    closed,       // the peer closed: an orderly end, close_notify, or an EOF without one
    would_block,  // nothing yet: wait for `wait` (POLLIN or POLLOUT) and try again
    not_started,  // the descriptor cannot take the operation at all
    failed,       // the connection went bad, or the session met a protocol error
};
struct StreamStep {
    StreamIo io;
    long bytes;
    short wait;
};

// A receive of at most `wanted` bytes (> 0) with recv() flags: MSG_PEEK leaves them to be
// received again (SSL_peek on TLS, which shows what is left of one record); MSG_TRUNC lets a
// plain socket drop them without copying, while a session copies them. On TLS what the
// session holds already is returned before the socket is read.
StreamStep stream_receive_step(Stream stream, char* into, int wanted, int flags);
// A send of parts[0, count) as one run of bytes (send() flags such as MSG_MORE apply to a
// plain stream only); moved counts bytes of the parts, never of TLS records.
StreamStep stream_send_step(Stream stream, const iovec* parts, int count, int flags);
// True when a receive would find bytes without the socket having any: a session holding
// decrypted or undecrypted bytes. Always false for a plain stream.
bool stream_has_pending(Stream stream);

}  // namespace tarnovex
