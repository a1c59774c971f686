// The tunnel relay: one poll over both sockets, one bounded block for each direction. A wake-up
// moves what it can at once (a block read is sent straight away, and a big block is followed by
// the next read) instead of a poll for each step: on a small answer that halves the waits.
//
// The block of a direction is a kernel pipe where one can be had: splice(2) moves the bytes
// from socket to pipe to socket without copying them through this process, which halves the
// copies of a bulk transfer. The pipe holds what the block would (one read, sent whole before
// the next), so the bounds and the backpressure are the same. Where splice is refused, the
// direction goes on with its block in memory, losing nothing.
#include "engine/tunnel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    int start = 0;       // first byte of the block not yet sent
    int end = 0;         // one past the last byte read into the block
    int pipe_read = -1;  // the pipe, when the bytes go by splice
    int pipe_write = -1;
    int in_pipe = 0;         // bytes spliced in and not yet out
    bool reading = true;     // `from` has not ended its sending
    bool passed_on = false;  // the end has been passed on to `to`
    bool towards_client = false;
    bool big = false;  // the last read took half a block or more, so more is likely waiting
    long long delivered = 0;

    Direction(socket_t source, socket_t sink, char* memory)
        : from(source), to(sink), block(memory) {
        int ends[2];
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
            pipe_read = ends[0];
            pipe_write = ends[1];
            // One block, as in memory; the default is the same on Linux, the call says so.
            ::fcntl(pipe_write, F_SETPIPE_SZ, tunnel_block_size);
        }
    }
    Direction(const Direction&) = delete;
    Direction& operator=(const Direction&) = delete;
    ~Direction() { drop_pipe(); }

    void drop_pipe() {
        if (pipe_read >= 0) {
            ::close(pipe_read);
            ::close(pipe_write);
        }
        pipe_read = pipe_write = -1;
    }
    bool pending() const { return start < end || in_pipe > 0; }
    bool done() const { return !reading && !pending(); }
};

enum class Step { moved, nothing, failed };

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// splice refuses a pair of files it cannot join with EINVAL (ENOSYS where it is missing).
bool splice_refused(int error) {
    return error == EINVAL || error == ENOSYS;
}

constexpr unsigned splice_flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// Only called with nothing pending, so the pipe or the block is empty.
Step receive_into(Direction& s) {
    ssize_t got = -1;
    if (s.pipe_write >= 0) {
        got = ::splice(s.from, nullptr, s.pipe_write, nullptr, tunnel_block_size, splice_flags);
        if (got < 0 && splice_refused(errno)) {
            s.drop_pipe();  // the pipe is empty: nothing is lost
        }
    }
    if (s.pipe_write < 0) {
        got = ::recv(s.from, s.block, tunnel_block_size, MSG_DONTWAIT);
    }
    if (got < 0) {
        return would_block(errno) ? Step::nothing : Step::failed;
    }
    if (got == 0) {
        s.reading = false;
        return Step::moved;
    }
    if (s.pipe_write >= 0) {
        s.in_pipe = static_cast<int>(got);
    } else {
        s.start = 0;
        s.end = static_cast<int>(got);
    }
    s.big = 2 * got >= tunnel_block_size;
    if (s.towards_client) {
        add_bytes_in(got);
    }
    return Step::moved;
}

// A pipe that splice will not empty into `to` is read back into the block, which then goes
// out by send.
bool take_back_from_pipe(Direction& s) {
    const ssize_t got = ::read(s.pipe_read, s.block, static_cast<std::size_t>(s.in_pipe));
    if (got != s.in_pipe) {
        return false;
    }
    s.start = 0;
    s.end = s.in_pipe;
    s.in_pipe = 0;
    s.drop_pipe();
    return true;
}

Step send_from(Direction& s) {
    ssize_t went = -1;
    if (s.in_pipe > 0) {
        went = ::splice(s.pipe_read, nullptr, s.to, nullptr, static_cast<std::size_t>(s.in_pipe),
                        splice_flags);
        if (went < 0 && splice_refused(errno) && !take_back_from_pipe(s)) {
            return Step::failed;
        }
        if (went >= 0) {
            s.in_pipe -= static_cast<int>(went);
        }
    }
    if (s.in_pipe == 0 && s.start < s.end) {
        went = ::send(s.to, s.block + s.start, static_cast<std::size_t>(s.end - s.start),
                      MSG_DONTWAIT | MSG_NOSIGNAL);
        if (went > 0) {
            s.start += static_cast<int>(went);
        }
    }
    if (went < 0) {
        return would_block(errno) ? Step::nothing : Step::failed;
    }
    s.delivered += went;
    if (!s.towards_client) {
        add_bytes_out(went);
    }
    return went > 0 ? Step::moved : Step::nothing;
}

// What one wake-up does for a direction: send what is pending and, while the block goes out
// whole and the reads come big, read and send again. `readable`: the poll saw the reading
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
            // A big block was likely cut from more that is waiting.
            readable = readable || s.big;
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
