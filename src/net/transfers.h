#pragma once
// Transfer primitives over a stream (net/stream.h): a socket, or a TLS session over one. Every
// byte the proxy moves goes through these, and they behave the same on both kinds; the counts
// are bytes of the HTTP stream, never of TLS records.
//
// Waiting discipline: an operation is started on a non-blocking socket and awaited with
// poll() in slices of timing().wait_slice_ms. Between slices, and again when the operation
// has completed, the abort flag is read; while it is '1' the primitive gives up with its
// time-out result, as if the peer had closed. Each slice count starts again with the next
// operation, so every time-out is a time of silence, not a total time.
//
// On TLS, a receive may have to wait until the socket can take a send and a send until it
// has bytes to read; bytes the session holds already are taken before any wait.
//
// Results: see each function. A time-out, a Clear and a failed wait give the same
// result (0), which callers treat like a closed peer.
#include <sys/uio.h>

#include <cstddef>
#include <memory>

#include "common/results.h"
#include "net/stream.h"

namespace tarnovex {

constexpr int header_capacity = 9994;      // bytes of one header block at most
constexpr int header_buffer_size = 15000;  // the handler's receive buffer
constexpr int header_end_capacity = 9;     // the blank-line sequence, at most 8 characters
constexpr int counted_block_size = 4094;   // request body, response body of known length
constexpr int close_block_size = 4096;     // response body until close

// Reads a header block: up to `capacity` bytes until the received text holds CR LF CR LF,
// LF LF or CR CR (searched in that order over the whole text; the first that occurs is
// written to header_end). The buffer needs capacity + 1 bytes; the data is zero-terminated
// and may hold bytes after the blank line.
// Each receive may wait `timeout_ms` of silence; from the first byte on, the whole head must
// come within timing().head_deadline_ms (checked after every receive, so it may be passed
// by at most one wait slice), or the result is the time-out.
// Returns the total received (> 0), 0 on time-out / Clear / failed wait, -1 when the peer
// closed or the receive failed before a blank line or the capacity filled without one,
// -2 when a receive could not be started. capacity <= 0 gives -1.
// `already` bytes may be in the buffer before the call (a request that came behind the
// previous one): they count as received and are searched before anything is read.
// *taken (when given) is set to the bytes in the buffer at the end, whatever the result: 0
// tells a peer that closed before it sent anything.
int receive_header_block(Stream stream, char* buffer, char* header_end, int capacity,
                         int timeout_ms, int already = 0, int* taken = nullptr);

// The sends of a relay to one peer, each sent whole as send_all sends it. A send told that
// more of the same body follows may be held back to go out with the next one; push() sends
// what is held back at once. A relay pushes before every wait for its other peer and when it
// ends, so that the peer never waits on bytes we hold while we wait ourselves. The
// destructor pushes too.
//
// On a plain socket the kernel holds them (MSG_MORE). On TLS they are gathered here into
// one record of up to tls_record_size bytes, since every record costs a write of its own and
// a wake-up of the peer: a relay reads at most a block at a time, and a record for each block
// spent more on that than on the bytes. A push or a record that fails is not lost unseen: the
// next send returns that failure, and so does push(), whatever it then has to send.
class HeldSends {
  public:
    explicit HeldSends(Stream stream);
    ~HeldSends();
    HeldSends(const HeldSends&) = delete;
    HeldSends& operator=(const HeldSends&) = delete;

    // send_all's result.
    int send(const char* data, int count, bool more);
    // The same for parts[0, count) as one run of bytes, sent from where they lie on a plain
    // socket; the parts are used up.
    int send_gathered(iovec* parts, int count, bool more);
    // send_all's result for what was held, and for an earlier held send that failed.
    int push();

  private:
    int gather(iovec* parts, int count, bool more);
    int send_record();

    Stream stream_;
    bool holding_ = false;           // plain socket: MSG_MORE bytes wait in the kernel
    std::unique_ptr<char[]> record_;  // TLS: held bytes, made at the first held send
    int record_length_ = 0;
    int failure_ = 1;  // TLS: 1, or send_all's result of a record that did not go whole
};

// Receives what the peer has sent, at most `wanted` bytes, into buffer (wanted + 1 bytes,
// zero-terminated): it waits, in the slices, only until something has come, and returns as
// soon as it has bytes, so that a body goes on as it arrives. Returns the count (>= 1), or 0
// when nothing came (time-out, Clear or a failed wait). A silence or Clear that comes after
// some bytes of a call never costs them: they are returned, and the next call reports it.
// *peer_closed (when given) tells whether the peer closed or its receive failed, which is
// also said of a wanted count <= 0 and of a total of 0: the bytes returned, if any, were
// then its last. A time-out or a Clear leaves the peer open. `held` (when given) is pushed
// before any wait.
int receive_block(Stream stream, char* buffer, int wanted, bool* peer_closed,
                  HeldSends* held = nullptr);

// Looks at up to `wanted` bytes that have come (waiting, as receive_block does, for at least
// one) and leaves them in the socket: the count (>= 1, zero-terminated in buffer), or 0 on
// time-out, Clear, a failed wait, or with *peer_closed when the peer closed or the receive
// failed. take_peeked then takes the first `count` of them out (1), or finds them gone (-1);
// buffer (count bytes) is left as the peek wrote it.
int peek_block(Stream stream, char* buffer, int wanted, bool* peer_closed,
               HeldSends* held = nullptr);
int take_peeked(Stream stream, char* buffer, int count);

// 1 when all was sent, 0 on time-out / Clear / failed wait, -1 when a send could not be
// started, failed, or took nothing of what was left. send_all_with adds send() flags.
int send_all(Stream stream, const char* buffer, int count);
int send_all_with(Stream stream, const char* buffer, int count, int flags);

// Bytes actually sent (0 for count <= 0 and on time-out / Clear / failed wait); -1 when a
// send could not be started.
int send_counted(Stream stream, const char* buffer, int count);

// A head and the body bytes that came with it go out together: one send where the socket
// takes them at once, instead of one for each piece.
constexpr int send_piece_limit = 4;
struct SendPiece {
    const char* data;
    int count;  // an empty piece counts as sent
};
struct PiecesSent {
    int piece;   // the first piece that did not go whole; the piece count when all went
    int result;  // 1 when all went; for `piece`: 0 on time-out / Clear / failed wait, -1 when
                 // a send failed or took nothing, -2 when a send could not be started
    int sent[send_piece_limit];  // bytes of each piece that went
};
// Sends up to send_piece_limit pieces in order, exactly as send_all would send each one after
// the one before it had gone: the same waits and results, each piece ended by a send that
// takes nothing failing it. It stops at the first piece whose send does not complete, so send_all's
// result for every piece (and send_counted's: `sent`, 0, or -1 for -2) can be read back.
PiecesSent send_pieces(Stream stream, const SendPiece* pieces, int count);

// The header of a request or response, with the messages of its failures: 1 with *count,
// or -1 with `message` (message_capacity bytes) written and *count set to
// receive_header_block's result. label "client" selects the client texts, anything else the
// server texts. await_next_request waits keep_alive_wait_ms and reports its time-out as
// "Timeout of Keep-Alive." while nothing of the head has come; a head that ran out of time
// once it had begun is "Timeout" for both. `already` and *taken as receive_header_block
// takes and sets them.
int receive_header(Stream stream, char* buffer, int* count, char* header_end, char* message,
                   const char* label, int already = 0, int* taken = nullptr);
int await_next_request(Stream stream, char* buffer, int* count, char* header_end, char* message,
                       const char* label, int already = 0, int* taken = nullptr);

// Which way a body goes: what comes from the server is added to bytes_in_total (the body
// head was counted with the header); a request body is counted by its caller.
enum class BodyFlow { request, response };

// The one relay of a body that is neither chunked nor filtered: the body head first, then
// what `from` sends, each piece sent whole to `to` before the next is read, in pieces of at
// most counted_block_size while *remaining tells the bytes still owed (never one more is
// read), and of close_block_size until the sender stops when remaining is null.
// 0: *remaining reached 0, or the sender went silent, or Clear came; 1: the sender closed
// before its length was reached (remaining null: 0 for a close as well); -1 with message
// 1670 when any send, the body head's included, timed out or failed, at once: no byte
// behind it is read or sent.
int relay_body(Stream from, Stream to, char* buffer, const char* body_head, int body_head_count,
               int* remaining, BodyFlow flow, char* message);

// The three uses of relay_body, named for their callers.
// Client to server, the rest of a request body of known length: 1 when done (remaining
// reached 0, or the client closed or went silent; *remaining tells which), -1 with 1670.
inline int relay_request_body(Stream client, Stream server, char* buffer, int* remaining,
                              char* message) {
    return relay_body(client, server, buffer, nullptr, 0, remaining, BodyFlow::request, message) ==
                   -1
               ? -1
               : 1;
}

// Server to client, a response body without known length: 0 when the server closed or went
// silent, -1 with 1670.
inline int relay_until_close(Stream client, Stream server, char* buffer, const char* body_head,
                             int body_head_count, char* message) {
    return relay_body(server, client, buffer, body_head, body_head_count, nullptr,
                      BodyFlow::response, message) == -1
               ? -1
               : 0;
}

// Server to client, a response body of known remaining length: relay_body's result.
inline int relay_counted_body(Stream client, Stream server, char* buffer, const char* body_head,
                              int body_head_count, int* remaining, char* message) {
    return relay_body(server, client, buffer, body_head, body_head_count, remaining,
                      BodyFlow::response, message);
}

}  // namespace tarnovex
