#include "net/transfers.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/blank_line.h"
#include "common/bounded_text.h"
#include "common/texts.h"
#include "common/timing.h"
#include "net/abort_flag.h"
#include "net/byte_counters.h"

namespace tarnovex {
namespace {

enum class Outcome {
    completed,    // bytes holds what the operation moved (0: the peer closed or took nothing)
    quiet,        // time-out, Clear or a failed wait
    not_started,  // the socket cannot take the operation at all
    failed,       // the operation ran and failed
};

struct Operation {
    Outcome outcome;
    long bytes;
};

// The one bounded wait of every transfer: slices of wait_slice_ms until the socket is ready.
// The abort flag is read between slices so that a Clear ends every wait within one slice.
bool await_ready(socket_t socket, short events, int slice_limit) {
    int slices = 0;
    for (;;) {
        pollfd entry{socket, events, 0};
        const int ready = ::poll(&entry, 1, std::max(1, timing().wait_slice_ms));
        if (ready > 0) {
            // Errors and hang-ups count as ready: the next attempt reports them.
            return true;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        ++slices;
        if (slices >= slice_limit) {
            return false;
        }
        if (abort_requested()) {
            return false;
        }
    }
}

struct NoHook {
    void operator()() const {}
};

// Runs one receive or send to completion under the waiting discipline. `attempt` is one
// non-blocking stream step; it is always tried before any wait, so that bytes a TLS session
// holds already are taken without a poll, which would not see them. The wait is for what the
// step asks: a TLS receive may need to send, and a TLS send to receive. `before_wait` runs
// each time the attempt would block, just before the wait, so that a relay can hand on what
// it holds before it sits idle.
template <class Attempt, class Hook = NoHook>
Operation run_operation(Stream stream, int slice_limit, Attempt attempt, Hook before_wait = {}) {
    for (;;) {
        const StreamStep step = attempt();
        switch (step.io) {
            case StreamIo::moved:
            case StreamIo::closed:
                // A Clear that came while the operation ran wins over its result.
                if (abort_requested()) {
                    return {Outcome::quiet, 0};
                }
                return {Outcome::completed, step.io == StreamIo::moved ? step.bytes : 0};
            case StreamIo::not_started:
                return {Outcome::not_started, 0};
            case StreamIo::failed:
                return {Outcome::failed, 0};
            case StreamIo::would_block:
                break;
        }
        before_wait();
        if (!await_ready(stream.socket, step.wait, slice_limit)) {
            return {Outcome::quiet, 0};
        }
    }
}

// A receive's hook: the sends its relay holds back go out before it waits, so the other peer
// never waits on bytes of ours while we wait on this one.
struct PushHeld {
    HeldSends* held;
    void operator()() const {
        if (held != nullptr) {
            held->push();
        }
    }
};

// The step's MSG_DONTWAIT as well as the owner's non-blocking mode: a socket left blocking by
// mistake must still never wait outside the slices.
template <class Hook = NoHook>
Operation receive_once(Stream stream, char* into, int wanted, int slice_limit, int flags = 0,
                       Hook before_wait = {}) {
    return run_operation(
        stream, slice_limit, [&] { return stream_receive_step(stream, into, wanted, flags); },
        before_wait);
}

// What has come already, without waiting: bytes, nothing yet (quiet), or the peer's end.
Operation receive_what_came(Stream stream, char* into, int wanted) {
    const StreamStep step = stream_receive_step(stream, into, wanted, 0);
    switch (step.io) {
        case StreamIo::moved:
            return {Outcome::completed, step.bytes};
        case StreamIo::closed:
            return {Outcome::completed, 0};
        case StreamIo::would_block:
            return {Outcome::quiet, 0};
        default:
            return {Outcome::failed, 0};
    }
}

// A send that blocks is pushed out by the kernel before it waits, MSG_MORE or not, so a
// held-back tail never stalls a slow client.
Operation send_once(Stream stream, const char* from, int count, int slice_limit, int flags) {
    const iovec part{const_cast<char*>(from), static_cast<std::size_t>(count)};
    return run_operation(stream, slice_limit,
                         [&] { return stream_send_step(stream, &part, 1, flags); });
}

void write_message(char* message, int number, const char* format) {
    format_bounded(message, message_capacity, format, text(number));
}

int header_slices(int timeout_ms) {
    const int slice = std::max(1, timing().wait_slice_ms);
    return timeout_ms / slice;
}

// The slices a wait may take and still end by `deadline` (within its last slice), at most
// `most` and at least one, so that bytes already there are still taken.
int slices_until(std::chrono::steady_clock::time_point deadline, int most) {
    const long long slice = std::max(1, timing().wait_slice_ms);
    const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now())
                               .count();
    const long long slices = left <= 0 ? 1 : (left + slice - 1) / slice;
    return static_cast<int>(std::clamp<long long>(slices, 1, std::max(1, most)));
}

int receive_header_with(Stream stream, char* buffer, int* count, char* header_end, char* message,
                        const char* label, int timeout_ms, int timeout_text, int already,
                        int* taken) {
    int in_hand = 0;
    const int result = receive_header_block(stream, buffer, header_end, header_capacity, timeout_ms,
                                            already, &in_hand);
    if (taken != nullptr) {
        *taken = in_hand;
    }
    *count = result;
    if (result > 0) {
        return 1;
    }
    const bool client = std::strncmp(label, "client", 6) == 0;
    if (result == 0) {
        // Once a head has begun, its time ran out, not the wait for it.
        write_message(message, in_hand > 0 ? 1422 : timeout_text, "%s\n");
    } else if (result == -1) {
        write_message(message, client ? 1665 : 1668, "%s\n");
    } else {
        write_message(message, client ? 1666 : 1667, "%s");
    }
    return -1;
}

int fail_with_send_message(char* message) {
    write_message(message, 1670, "%s\n");
    return -1;
}

// Sends data[0, count) until all of it has gone or the peer takes nothing (completed), or
// until a send does not complete (its outcome); *sent tells how far it got.
Outcome send_whole(Stream stream, const char* data, int count, int* sent, int flags = 0) {
    const int slice_limit = timing().transfer_slices;
    *sent = 0;
    while (*sent < count) {
        const Operation op = send_once(stream, data + *sent, count - *sent, slice_limit, flags);
        if (op.outcome != Outcome::completed) {
            return op.outcome;
        }
        if (op.bytes == 0) {
            // A peer that takes nothing of what is left has not been sent it.
            return Outcome::failed;
        }
        *sent += static_cast<int>(op.bytes);
    }
    return Outcome::completed;
}

// send_whole for parts[0, count) taken as one run of bytes, sent from where they lie. The
// parts are advanced past what went.
Outcome send_whole_gathered(Stream stream, iovec* parts, int count, int flags) {
    const int slice_limit = timing().transfer_slices;
    int first = 0;
    for (;;) {
        while (first < count && parts[first].iov_len == 0) {
            ++first;
        }
        if (first == count) {
            return Outcome::completed;
        }
        const Operation op = run_operation(stream, slice_limit, [&] {
            return stream_send_step(stream, parts + first, count - first, flags);
        });
        if (op.outcome != Outcome::completed) {
            return op.outcome;
        }
        if (op.bytes == 0) {
            return Outcome::failed;
        }
        auto moved = static_cast<std::size_t>(op.bytes);
        while (moved > 0 && first < count) {
            const std::size_t taken = std::min(moved, parts[first].iov_len);
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + taken;
            parts[first].iov_len -= taken;
            moved -= taken;
            if (parts[first].iov_len == 0) {
                ++first;
            }
        }
    }
}

}  // namespace

int receive_header_block(Stream stream, char* buffer, char* header_end, int capacity,
                         int timeout_ms, int already, int* taken) {
    copy_bounded(header_end, header_end_capacity, "");
    int ignored = 0;
    int& total = taken != nullptr ? *taken : ignored;
    total = 0;
    if (capacity <= 0) {
        return -1;
    }
    const int slice_limit = header_slices(timeout_ms);
    // The wait is a limit on silence, so a peer that sends a byte now and then would hold the
    // connection for ever: from its first byte, a head has head_deadline_ms to be complete.
    const auto deadline_from_now = [] {
        return std::chrono::steady_clock::now() +
               std::chrono::milliseconds(std::max(0, timing().head_deadline_ms));
    };
    std::chrono::steady_clock::time_point deadline{};
    total = already > 0 ? (already < capacity ? already : capacity) : 0;
    if (total > 0) {
        deadline = deadline_from_now();
        buffer[total] = '\0';
        if (const char* form = blank_line_within(buffer, total)) {
            copy_bounded(header_end, header_end_capacity, form);
            return total;
        }
    }
    while (total < capacity) {
        const int limit = total > 0 ? slices_until(deadline, slice_limit) : slice_limit;
        const Operation op = receive_once(stream, buffer + total, capacity - total, limit);
        if (op.outcome == Outcome::quiet) {
            return 0;
        }
        if (op.outcome == Outcome::not_started) {
            return -2;
        }
        if (op.outcome == Outcome::failed || op.bytes == 0) {
            return -1;
        }
        if (total == 0) {
            deadline = deadline_from_now();
        }
        total += static_cast<int>(op.bytes);
        buffer[total] = '\0';
        if (const char* form = blank_line_within(buffer, total)) {
            copy_bounded(header_end, header_end_capacity, form);
            return total;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return 0;
        }
    }
    return -1;
}

int receive_block(Stream stream, char* buffer, int wanted, bool* peer_closed, HeldSends* held) {
    bool ignored = false;
    bool& closed = peer_closed != nullptr ? *peer_closed : ignored;
    closed = false;
    if (wanted <= 0) {
        closed = true;
        return 0;
    }
    const int slice_limit = timing().transfer_slices;
    int total = 0;
    while (total < wanted) {
        // Only the first receive waits. Bytes go on as they come rather than once a block is
        // full: a stream of small events must not sit here until 4 KB of them have piled up.
        // The look behind them finds a close that came with the last bytes.
        const Operation op =
            total == 0 ? receive_once(stream, buffer, wanted, slice_limit, 0, PushHeld{held})
                       : receive_what_came(stream, buffer + total, wanted - total);
        if (op.outcome == Outcome::quiet) {
            // What came in this call is handed on; a silence or a Clear shows in the next.
            break;
        }
        if (op.outcome != Outcome::completed || op.bytes == 0) {
            closed = true;
            break;
        }
        total += static_cast<int>(op.bytes);
    }
    buffer[total] = '\0';
    return total;
}

int send_all(Stream stream, const char* buffer, int count) {
    return send_all_with(stream, buffer, count, 0);
}

HeldSends::HeldSends(Stream stream) : stream_(stream) {}

HeldSends::~HeldSends() {
    push();
}

int HeldSends::send(const char* data, int count, bool more) {
    if (count <= 0) {
        return 1;
    }
    if (stream_.tls != nullptr) {
        iovec part{const_cast<char*>(data), static_cast<std::size_t>(count)};
        return gather(&part, 1, more);
    }
    const int result = send_all_with(stream_, data, count, more ? MSG_MORE : 0);
    holding_ = more;
    return result;
}

int HeldSends::send_gathered(iovec* parts, int count, bool more) {
    if (count <= 0) {
        return 1;
    }
    if (stream_.tls != nullptr) {
        return gather(parts, count, more);
    }
    const Outcome outcome = send_whole_gathered(stream_, parts, count, more ? MSG_MORE : 0);
    holding_ = more;
    switch (outcome) {
        case Outcome::completed:
            return 1;
        case Outcome::quiet:
            return 0;
        default:
            return -1;
    }
}

int HeldSends::gather(iovec* parts, int count, bool more) {
    if (failure_ != 1) {
        return failure_;
    }
    if (record_length_ == 0 && !more) {
        // Nothing held and nothing to hold: the bytes go from where they lie.
        const Outcome outcome = send_whole_gathered(stream_, parts, count, 0);
        return outcome == Outcome::completed ? 1 : outcome == Outcome::quiet ? 0 : -1;
    }
    if (!record_) {
        record_ = std::make_unique<char[]>(tls_record_size);
    }
    for (int part = 0; part < count; ++part) {
        while (parts[part].iov_len > 0) {
            if (record_length_ == tls_record_size) {
                const int result = send_record();
                if (result != 1) {
                    return result;
                }
            }
            const std::size_t take = std::min(
                parts[part].iov_len, static_cast<std::size_t>(tls_record_size - record_length_));
            std::memcpy(record_.get() + record_length_, parts[part].iov_base, take);
            record_length_ += static_cast<int>(take);
            parts[part].iov_base = static_cast<char*>(parts[part].iov_base) + take;
            parts[part].iov_len -= take;
        }
    }
    return more ? 1 : send_record();
}

int HeldSends::send_record() {
    if (record_length_ == 0) {
        return 1;
    }
    const int length = record_length_;
    record_length_ = 0;
    const int result = send_all(stream_, record_.get(), length);
    if (result != 1) {
        failure_ = result;
    }
    return result;
}

int HeldSends::push() {
    if (stream_.tls != nullptr) {
        return failure_ != 1 ? failure_ : send_record();
    }
    if (!holding_) {
        return 1;
    }
    holding_ = false;
    // Setting TCP_NODELAY (already on for both connections) sends what is queued; on any
    // other kind of socket nothing was held back, and the failure says so.
    const int on = 1;
    ::setsockopt(stream_.socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return 1;
}

int peek_block(Stream stream, char* buffer, int wanted, bool* peer_closed, HeldSends* held) {
    bool ignored = false;
    bool& closed = peer_closed != nullptr ? *peer_closed : ignored;
    closed = false;
    if (wanted <= 0) {
        closed = true;
        return 0;
    }
    const Operation op =
        receive_once(stream, buffer, wanted, timing().transfer_slices, MSG_PEEK, PushHeld{held});
    if (op.outcome == Outcome::quiet) {
        return 0;
    }
    if (op.outcome != Outcome::completed || op.bytes == 0) {
        closed = true;
        return 0;
    }
    buffer[op.bytes] = '\0';
    return static_cast<int>(op.bytes);
}

int take_peeked(Stream stream, char* buffer, int count) {
    int total = 0;
    while (total < count) {
        // The bytes are there already: a receive that would block, fails or finds the
        // connection closed means they were not what the peek showed. MSG_TRUNC lets TCP drop
        // them without copying them again; other sockets, and a TLS session, which holds the
        // peeked record decrypted, copy the same bytes once more.
        const StreamStep step =
            stream_receive_step(stream, buffer + total, count - total, MSG_TRUNC);
        if (step.io != StreamIo::moved) {
            return -1;
        }
        total += static_cast<int>(step.bytes);
    }
    return 1;
}

int send_all_with(Stream stream, const char* buffer, int count, int flags) {
    if (count <= 0) {
        return 1;
    }
    int sent = 0;
    switch (send_whole(stream, buffer, count, &sent, flags)) {
        case Outcome::completed:
            return 1;
        case Outcome::quiet:
            return 0;
        default:
            return -1;
    }
}

PiecesSent send_pieces(Stream stream, const SendPiece* pieces, int count) {
    PiecesSent went{};
    count = std::clamp(count, 0, send_piece_limit);
    const int slice_limit = timing().transfer_slices;
    int piece = 0;
    int offset = 0;
    auto skip_empty = [&] {
        while (piece < count && pieces[piece].count <= 0) {
            ++piece;
        }
    };
    skip_empty();
    while (piece < count) {
        iovec parts[send_piece_limit];
        int part_count = 0;
        parts[part_count++] = {const_cast<char*>(pieces[piece].data) + offset,
                               static_cast<std::size_t>(pieces[piece].count - offset)};
        for (int next = piece + 1; next < count; ++next) {
            if (pieces[next].count > 0) {
                parts[part_count++] = {const_cast<char*>(pieces[next].data),
                                       static_cast<std::size_t>(pieces[next].count)};
            }
        }
        const Operation op = run_operation(
            stream, slice_limit, [&] { return stream_send_step(stream, parts, part_count, 0); });
        if (op.outcome != Outcome::completed) {
            went.piece = piece;
            went.result = op.outcome == Outcome::quiet         ? result_quiet
                          : op.outcome == Outcome::not_started ? result_full
                                                               : result_failed;
            return went;
        }
        if (op.bytes == 0) {
            // As in send_whole: a peer that takes nothing has not been sent the piece.
            went.piece = piece;
            went.result = result_failed;
            return went;
        }
        long moved = op.bytes;
        while (moved > 0 && piece < count) {
            const int taken = static_cast<int>(std::min<long>(moved, pieces[piece].count - offset));
            went.sent[piece] += taken;
            offset += taken;
            moved -= taken;
            if (offset == pieces[piece].count) {
                ++piece;
                offset = 0;
                skip_empty();
            }
        }
    }
    went.piece = count;
    went.result = result_ok;
    return went;
}

int send_counted(Stream stream, const char* buffer, int count) {
    if (count <= 0) {
        return 0;
    }
    int sent = 0;
    switch (send_whole(stream, buffer, count, &sent)) {
        case Outcome::quiet:
            return 0;
        case Outcome::not_started:
            return -1;
        default:
            return sent;
    }
}

int receive_header(Stream stream, char* buffer, int* count, char* header_end, char* message,
                   const char* label, int already, int* taken) {
    return receive_header_with(stream, buffer, count, header_end, message, label,
                               timing().header_wait_ms, 1422, already, taken);
}

int await_next_request(Stream stream, char* buffer, int* count, char* header_end, char* message,
                       const char* label, int already, int* taken) {
    return receive_header_with(stream, buffer, count, header_end, message, label,
                               timing().keep_alive_wait_ms, 1669, already, taken);
}

int relay_body(Stream from, Stream to, char* buffer, const char* body_head, int body_head_count,
               int* remaining, BodyFlow flow, char* message) {
    // A block that more of the body follows is sent held back, so that the kernel may join it
    // to the next one instead of carrying each block through the loopback path alone; the
    // receive pushes it out the moment it would wait, and the end of the relay does too.
    HeldSends sends(to);
    const int block = remaining != nullptr ? counted_block_size : close_block_size;
    const bool count_in = flow == BodyFlow::response;
    // Any send that does not go whole ends the relay, a time-out as much as a failure: the
    // peer would miss those bytes and frame everything behind them wrongly.
    if (body_head_count > 0 &&
        sends.send(body_head, body_head_count, remaining == nullptr || *remaining > 0) != 1) {
        return fail_with_send_message(message);
    }
    bool closed = false;
    while (remaining == nullptr || *remaining > 0) {
        const int wanted = remaining != nullptr ? std::min(block, *remaining) : block;
        const int got = receive_block(from, buffer, wanted, &closed, &sends);
        if (got == 0) {
            // Silent, cleared, or closed with nothing more.
            return closed && remaining != nullptr ? 1 : 0;
        }
        if (count_in) {
            add_bytes_in(got);
        }
        const bool more = !closed && (remaining == nullptr || *remaining > got);
        if (sends.send(buffer, got, more) != 1) {
            return fail_with_send_message(message);
        }
        if (remaining != nullptr) {
            *remaining -= got;
        }
        if (closed) {
            return 1;
        }
    }
    return 0;
}

}  // namespace tarnovex
