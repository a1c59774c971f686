// The two chunked response relays between socket pairs: some of the body in hand, the rest
// written by the "server" before the relay starts, then its end shut (or left open and
// silent). A thread drains what the client is sent.
//
// The first byte picks the run:
//   bit 0     the filtered relay (else the plain one); two bytes of tag group switches follow
//   bits 1-2  the line end: CR LF, LF, CR (3 is CR LF again)
//   bits 3-5  the body head: 0 none, 1 as much as a body head holds, else two bytes tell
//   bit 6     the server goes silent after its bytes instead of closing
//   bit 7     the client has gone before the relay starts
// The rest is the body: the first bytes in hand, the others from the server.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/texts.h"
#include "common/timing.h"
#include "engine/body_relay.h"
#include "fuzz_support.h"
#include "http/chunked_body.h"
#include "http/header_scan.h"
#include "http/tag_neutraliser.h"
#include "net/abort_flag.h"
#include "net/transfers.h"
#include "support/tug_job.h"

using namespace tarnovex;

namespace {

// What the server writes must fit its socket's buffer before the relay reads any of it, so
// that the relay never waits for a writer that is merely slow.
constexpr std::size_t longest_server_part = 64 * 1024;
constexpr int socket_buffer = 1 << 20;

[[noreturn]] void harness_fault(const char* what) {
    std::fprintf(stderr, "chunked_relay_fuzz: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

struct SocketPair {
    int near = -1;  // the relay's end
    int far = -1;   // the harness's end
    SocketPair() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
            harness_fault("socketpair");
        }
        near = ends[0];
        far = ends[1];
        for (int end : ends) {
            ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &socket_buffer, sizeof socket_buffer);
        }
        ::fcntl(near, F_SETFL, ::fcntl(near, F_GETFL) | O_NONBLOCK);
    }
    ~SocketPair() {
        close_far();
        if (near >= 0) {
            ::close(near);
        }
    }
    void close_far() {
        if (far >= 0) {
            ::close(far);
            far = -1;
        }
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

void write_all(int socket, std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n =
            ::send(socket, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            harness_fault("the server bytes do not fit the socket");
        }
        at += static_cast<std::size_t>(n);
    }
}

// What is left in the relay's end of the server connection.
std::string unread(int socket) {
    std::string rest;
    char block[4096];
    for (;;) {
        const ssize_t n = ::recv(socket, block, sizeof block, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return rest;
        }
        rest.append(block, static_cast<std::size_t>(n));
    }
}

// The same bytes through the one chunked reader: what the body says, whoever reads it.
struct Reference {
    ChunkedBodyReader::State state;
    long long consumed;
    bool last_chunk_seen;
    std::string data;
};

Reference read_reference(std::string_view stream, const char* line_end) {
    using State = ChunkedBodyReader::State;
    auto reader = std::make_unique<ChunkedBodyReader>(line_end);
    Reference r{State::size_line, 0, false, {}};
    std::size_t at = 0;
    while (at < stream.size() && reader->state() != State::done &&
           reader->state() != State::broken) {
        const bool in_data = reader->state() == State::data;
        const int taken = reader->feed(stream.data() + at, static_cast<int>(stream.size() - at));
        if (in_data) {
            r.data.append(stream.data() + at, static_cast<std::size_t>(taken));
        }
        at += static_cast<std::size_t>(taken);
        r.last_chunk_seen = r.last_chunk_seen || reader->state() == State::trailer ||
                            reader->state() == State::done;
    }
    r.state = reader->state();
    r.consumed = static_cast<long long>(at);
    return r;
}

// The client's bytes read as chunks of our own framing. Every chunk is a size word, the
// line end, that many bytes and the line end; the last is "0" and the blank line, with
// nothing behind it. The output of a relay that stopped may end anywhere, but what there is
// must be framed so. The filtered relay writes its own sizes: lower-case, no leading zero.
struct Decoded {
    bool well_formed = true;
    bool complete = false;
    std::string data;
};

bool is_hex(char c, bool own_sizes) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!own_sizes && c >= 'A' && c <= 'F');
}

int hex_value(char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// 1 when `text` at `at` holds `expected`, 0 when it ends in the middle of it, -1 otherwise.
int expect(std::string_view text, std::size_t at, std::string_view expected) {
    const std::string_view rest = text.substr(at);
    if (rest.size() < expected.size()) {
        return expected.starts_with(rest) ? 0 : -1;
    }
    return rest.starts_with(expected) ? 1 : -1;
}

Decoded decode(std::string_view out, std::string_view line_end, bool own_sizes) {
    Decoded d;
    std::size_t at = 0;
    auto broken = [&d] {
        d.well_formed = false;
        return d;
    };
    for (;;) {
        if (at == out.size()) {
            return d;
        }
        std::size_t end = at;
        while (end < out.size() && is_hex(out[end], own_sizes)) {
            ++end;
        }
        if (end == at) {
            return broken();
        }
        const std::string_view word = out.substr(at, end - at);
        const std::size_t zeros = std::min(word.find_first_not_of('0'), word.size());
        // The reader refuses a size that a long long cannot hold.
        if (word.size() - zeros > 16 || (own_sizes && zeros > 0 && word != "0")) {
            return broken();
        }
        if (end == out.size()) {
            return d;
        }
        unsigned long long size = 0;
        for (char c : word) {
            size = size * 16 + static_cast<unsigned>(hex_value(c));
        }
        // The last chunk is always written as "0", whatever the server wrote.
        if (size == 0 && word != "0") {
            return broken();
        }
        int found = expect(out, end, line_end);
        if (found <= 0) {
            return found == 0 ? d : broken();
        }
        at = end + line_end.size();
        if (size == 0) {
            found = expect(out, at, line_end);
            if (found <= 0) {
                return found == 0 ? d : broken();
            }
            if (at + line_end.size() != out.size()) {
                return broken();
            }
            d.complete = true;
            return d;
        }
        const std::size_t available = out.size() - at;
        if (available < size) {
            d.data.append(out.substr(at));
            return d;
        }
        d.data.append(out.substr(at, static_cast<std::size_t>(size)));
        at += static_cast<std::size_t>(size);
        found = expect(out, at, line_end);
        if (found <= 0) {
            return found == 0 ? d : broken();
        }
        at += line_end.size();
    }
}

std::vector<std::string> dele_groups(std::uint16_t bits) {
    std::vector<std::string> groups;
    for (int i = 0; i < tag_switch_capacity / tag_group_size; ++i) {
        if ((bits >> i) & 1) {
            groups.emplace_back(tarnovex::testing::tag_group_names[i]);
        }
    }
    return groups;
}

bool holds_marks(std::string_view data) {
    return data.find(open_mark) != std::string_view::npos ||
           data.find(close_mark) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A silent server costs two slices of a millisecond, not fifteen seconds.
    timing().wait_slice_ms = 1;
    timing().transfer_slices = 2;
    set_abort_flag('0');
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in{data, size};
    const std::uint8_t mode = in.byte();
    const bool filtered = (mode & 1) != 0;
    static const char* const header_ends[] = {"\r\n\r\n", "\n\n", "\r\r", "\r\n\r\n"};
    const char* header_end = header_ends[(mode >> 1) & 3];
    const char* line_end = header_end + std::strlen(header_end) / 2;
    const bool silent = (mode & 64) != 0;
    const bool client_gone = (mode & 128) != 0;
    std::uint16_t switches = 0;
    if (filtered) {
        switches = static_cast<std::uint16_t>(in.byte() << 8 | in.byte());
    }
    const std::size_t most_in_hand = body_head_size - 1;
    std::size_t in_hand = 0;
    switch ((mode >> 3) & 7) {
        case 0:
            break;
        case 1:
            in_hand = in.size < most_in_hand ? in.size : most_in_hand;
            break;
        default: {
            const std::size_t wanted = static_cast<std::size_t>(in.byte() << 8 | in.byte());
            in_hand = std::min({wanted, in.size, most_in_hand});
            break;
        }
    }
    const std::string_view stream(reinterpret_cast<const char*>(in.data),
                                  std::min(in.size, in_hand + longest_server_part));
    const std::string_view server_part = stream.substr(in_hand);

    static const tarnovex::testing::TugJob* jobs[1 << 14] = {};
    const std::uint16_t groups = switches & ((1 << 14) - 1);
    if (filtered && jobs[groups] == nullptr) {
        jobs[groups] = new tarnovex::testing::TugJob(dele_groups(groups));
    }

    SocketPair server;
    SocketPair client;
    write_all(server.far, server_part);
    if (!silent) {
        ::shutdown(server.far, SHUT_WR);
    }
    std::string client_got;
    std::thread drain;
    if (client_gone) {
        client.close_far();
    } else {
        drain = std::thread([&client_got, socket = client.far] {
            char block[8192];
            for (;;) {
                const ssize_t n = ::recv(socket, block, sizeof block, 0);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    return;
                }
                client_got.append(block, static_cast<std::size_t>(n));
            }
        });
    }

    auto body_head = fuzz::buffer(body_head_size);
    std::memcpy(body_head.get(), stream.data(), in_hand);
    char message[message_capacity] = "";
    bool exactly = false;
    const int result =
        filtered ? relay_chunked_body_filtered(client.near, server.near, body_head.get(),
                                               static_cast<int>(in_hand), header_end, message,
                                               *jobs[groups], &exactly)
                 : relay_chunked_body(client.near, server.near, body_head.get(),
                                      static_cast<int>(in_hand), header_end, message, &exactly);
    ::shutdown(client.near, SHUT_WR);
    if (drain.joinable()) {
        drain.join();
    }
    const std::string left = unread(server.near);

    if (result != 1 && result != -1) {
        __builtin_trap();
    }
    const Reference ref = read_reference(stream, line_end);
    // The relay ended because it could not send: whatever came after is not its doing.
    char send_failure[message_capacity];
    std::snprintf(send_failure, sizeof send_failure, "%s\n", text(1670));
    const bool sent_freely = !client_gone && std::strcmp(message, send_failure) != 0;

    // The body ended at its blank line with nothing behind it in hand.
    if (exactly && (result != 1 || ref.state != ChunkedBodyReader::State::done ||
                    ref.consumed < static_cast<long long>(in_hand))) {
        __builtin_trap();
    }
    // A relay says "done" only for a body whose last chunk came.
    if (result == 1 && !ref.last_chunk_seen) {
        __builtin_trap();
    }
    if (!silent && sent_freely) {
        // Every byte the body needed was there: the relay must come to the reader's end.
        if (ref.last_chunk_seen && result != 1) {
            __builtin_trap();
        }
        if (ref.state == ChunkedBodyReader::State::done &&
            ref.consumed >= static_cast<long long>(in_hand) && !exactly) {
            __builtin_trap();
        }
        // Nothing behind the body is taken from the server, a byte at a time in lines.
        const std::size_t taken = static_cast<std::size_t>(ref.consumed) > in_hand
                                      ? static_cast<std::size_t>(ref.consumed) - in_hand
                                      : 0;
        if (left != server_part.substr(taken)) {
            __builtin_trap();
        }
    }
    if (client_gone) {
        return 0;
    }
    // The server's line end is read; what the relay writes ends its lines with CR LF.
    const Decoded got = decode(client_got, "\r\n", filtered);
    if (!got.well_formed || got.complete != (result == 1)) {
        __builtin_trap();
    }
    if (!filtered) {
        // The plain relay forwards the data as it is, never more than the body holds.
        if (!ref.data.starts_with(got.data)) {
            __builtin_trap();
        }
        if (!silent && sent_freely && got.data != ref.data) {
            __builtin_trap();
        }
    } else if (groups == 0 && result == 1 && !holds_marks(ref.data) && got.data != ref.data) {
        // With no tag to neutralise, the filter and its carry lose and add nothing.
        __builtin_trap();
    }
    return 0;
}
