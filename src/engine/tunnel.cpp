// The tunnel relay: one poll over both sockets, one bounded block for each direction. A wake-up
// moves what it can at once (a block read is sent straight away, and a full block is followed by
// the next read) instead of a poll for each step: on a small answer that halves the waits.
#include "engine/tunnel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "common/timing.h"
#include "engine/server_state.h"
#include "net/abort_flag.h"
#include "net/byte_counters.h"

namespace tarnovex {
namespace {

using clock_type = std::chrono::steady_clock;

// One direction: bytes read from `from` that still have to go to `to`.
struct Direction {
    socket_t from;
    socket_t to;
    char* block;
    int start = 0;           // first byte not yet sent
    int end = 0;             // one past the last byte read
    bool reading = true;     // `from` has not ended its sending
    bool passed_on = false;  // the end has been passed on to `to`
    bool towards_client = false;
    bool full = false;  // the last read filled the block, so more is likely waiting
    long long delivered = 0;

    bool pending() const { return start < end; }
    bool done() const { return !reading && !pending(); }
};

enum class Step { moved, nothing, failed };

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

Step receive_into(Direction& s) {
    const ssize_t got = ::recv(s.from, s.block, tunnel_block_size, MSG_DONTWAIT);
    if (got < 0) {
        return would_block(errno) ? Step::nothing : Step::failed;
    }
    if (got == 0) {
        s.reading = false;
        return Step::moved;
    }
    s.start = 0;
    s.end = static_cast<int>(got);
    s.full = got == tunnel_block_size;
    if (s.towards_client) {
        add_bytes_in(got);
    }
    return Step::moved;
}

Step send_from(Direction& s) {
    const ssize_t went = ::send(s.to, s.block + s.start, static_cast<std::size_t>(s.end - s.start),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (went < 0) {
        return would_block(errno) ? Step::nothing : Step::failed;
    }
    s.start += static_cast<int>(went);
    s.delivered += went;
    if (!s.towards_client) {
        add_bytes_out(went);
    }
    return went > 0 ? Step::moved : Step::nothing;
}

// What one wake-up does for a direction: send what is pending and, while the block goes out
// whole and the reads come full, read and send again. `readable`: the poll saw the reading
// side ready. At most a few blocks, so that the other direction, Clear and Stop are not kept
// waiting behind a fast sender.
constexpr int blocks_per_wake = 8;

Step pump(Direction& s, bool readable) {
    Step result = Step::nothing;
    for (int round = 0; round < blocks_per_wake; ++round) {
        if (s.pending()) {
            const Step sent = send_from(s);
            if (sent == Step::failed) {
                return sent;
            }
            result = sent == Step::moved ? Step::moved : result;
            if (s.pending()) {
                return result;  // the other side is full: its POLLOUT brings us back
            }
            // A block that came full was likely cut from more that is waiting.
            readable = readable || s.full;
        }
        if (!s.reading || !readable) {
            return result;
        }
        const Step got = receive_into(s);
        if (got != Step::moved) {
            return got == Step::failed ? got : result;
        }
        result = Step::moved;
        // A short read emptied the socket: another read now would only say so.
        readable = false;
    }
    return result;
}

// The other side learns of an end only once every byte sent before it has gone.
void pass_on_end(Direction& s) {
    if (s.done() && !s.passed_on) {
        ::shutdown(s.to, SHUT_WR);
        s.passed_on = true;
    }
}

}  // namespace

TunnelResult relay_tunnel(socket_t client, socket_t upstream, const char* early, int early_count) {
    const auto blocks = std::make_unique<char[]>(2 * static_cast<std::size_t>(tunnel_block_size));
    Direction up{client, upstream, blocks.get()};
    Direction down{upstream, client, blocks.get() + tunnel_block_size};
    down.towards_client = true;
    if (early_count > 0) {
        const int count = std::min(early_count, tunnel_block_size);
        std::memcpy(up.block, early, static_cast<std::size_t>(count));
        up.end = count;
    }
    TunnelResult result{TunnelEnd::both_done, 0, 0};
    auto last_move = clock_type::now();
    for (;;) {
        pass_on_end(up);
        pass_on_end(down);
        if (up.done() && down.done()) {
            break;
        }
        if (abort_requested()) {
            result.end = TunnelEnd::aborted;
            break;
        }
        // A tunnel can stay open for as long as its peers like: a Stop must not leave it
        // behind, as it leaves no other exchange for long.
        if (server_state() != Running) {
            result.end = TunnelEnd::stopped;
            break;
        }
        const auto idle_for =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - last_move)
                .count();
        const long long idle_left = timing().tunnel_idle_ms - idle_for;
        if (idle_left <= 0) {
            result.end = TunnelEnd::idle;
            break;
        }
        // A socket asked for nothing is left out of the poll: a peer that has closed both
        // ways would otherwise wake it again and again with its hang-up.
        const short client_events = static_cast<short>((up.reading && !up.pending() ? POLLIN : 0) |
                                                       (down.pending() ? POLLOUT : 0));
        const short upstream_events = static_cast<short>(
            (down.reading && !down.pending() ? POLLIN : 0) | (up.pending() ? POLLOUT : 0));
        pollfd watch[2] = {{client_events != 0 ? client : -1, client_events, 0},
                           {upstream_events != 0 ? upstream : -1, upstream_events, 0}};
        const int wait =
            static_cast<int>(std::min<long long>(idle_left, std::max(1, timing().wait_slice_ms)));
        const int ready = ::poll(watch, 2, wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.end = TunnelEnd::failed;
            break;
        }
        if (ready == 0) {
            continue;
        }
        bool moved = false;
        bool failed = false;
        const auto act = [&](Step step) {
            moved = moved || step == Step::moved;
            failed = failed || step == Step::failed;
        };
        const short error_bits = POLLERR | POLLHUP | POLLNVAL;
        // An error bit makes the receive or the send report it.
        const bool up_readable = (watch[0].revents & (POLLIN | error_bits)) != 0;
        const bool down_readable = (watch[1].revents & (POLLIN | error_bits)) != 0;
        const bool upstream_writable = (watch[1].revents & (POLLOUT | error_bits)) != 0;
        const bool client_writable = (watch[0].revents & (POLLOUT | error_bits)) != 0;
        if ((up_readable && !up.pending()) || (upstream_writable && up.pending())) {
            act(pump(up, up_readable));
        }
        if (!failed &&
            ((down_readable && !down.pending()) || (client_writable && down.pending()))) {
            act(pump(down, down_readable));
        }
        if (failed) {
            result.end = TunnelEnd::failed;
            break;
        }
        if (moved) {
            last_move = clock_type::now();
        }
    }
    result.to_upstream = up.delivered;
    result.to_client = down.delivered;
    return result;
}

}  // namespace tarnovex
