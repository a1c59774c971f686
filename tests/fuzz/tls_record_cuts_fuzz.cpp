// The receives of the transfer layer over a TLS session, the plaintext cut into records at
// fuzzed places, against the same receives over a plain socket pair that is handed the same
// pieces one at a time: both must take exactly the same bytes, find the same head and read
// the same end.
//
// Input:
//   byte 0    bit 0: receive_block calls only (else a header block first); bit 1: the TLS
//             peer ends with close_notify (else a bare EOF); bits 2-7: the count of cuts
//   byte 1    receive_block's wanted count, 1 + byte * 16
//   then      two bytes per cut, each an offset into the text (taken modulo its length)
//   the rest  the plaintext, at most 20000 bytes
// Over TLS every record is in the socket before the receives start, so records the session
// holds must be taken without a wait; the plain pair gets a piece only once the one before
// was read, so its receives see the same pieces.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/timing.h"
#include "fuzz_support.h"
#include "net/abort_flag.h"
#include "net/stream.h"
#include "net/transfers.h"
#include "support/tls_test_pair.h"

using namespace tarnovex;
using tarnovex::testing::FarEnd;
using tarnovex::testing::TlsPairOptions;
using tarnovex::testing::TlsTestPair;

namespace {

constexpr std::size_t longest_text = 20000;
constexpr int socket_buffer = 1 << 20;

struct Reading {
    int head_result = 0;
    int head_taken = 0;
    std::string header_end;
    std::string bytes;        // every byte taken, in order
    std::vector<int> counts;  // each receive's count
    bool closed = false;
};

Reading read_all(Stream stream, bool blocks_only, int wanted) {
    Reading reading;
    if (!blocks_only) {
        auto buffer = fuzz::buffer(header_capacity + 1);
        char header_end[header_end_capacity];
        reading.head_result =
            receive_header_block(stream, buffer.get(), header_end, header_capacity,
                                 timing().header_wait_ms, 0, &reading.head_taken);
        reading.header_end = header_end;
        reading.bytes.assign(buffer.get(), static_cast<std::size_t>(reading.head_taken));
        if (reading.head_result < 0 && reading.head_taken < header_capacity) {
            // The peer's end came before a blank line: nothing more is there.
            reading.closed = true;
            return reading;
        }
    }
    auto block = fuzz::buffer(wanted + 1);
    while (!reading.closed) {
        const int got = receive_block(stream, block.get(), wanted, &reading.closed);
        if (got == 0 && !reading.closed) {
            std::fprintf(stderr, "tls_record_cuts_fuzz: a receive timed out\n");
            std::abort();
        }
        reading.counts.push_back(got);
        reading.bytes.append(block.get(), static_cast<std::size_t>(got));
    }
    return reading;
}

void widen(int socket) {
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &socket_buffer, sizeof socket_buffer);
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &socket_buffer, sizeof socket_buffer);
}

// Whether the thread sleeps, by the state that /proc gives it.
bool asleep(long thread) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", thread);
    std::ifstream in(path);
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state follows the name, which is in parentheses and may hold any byte.
    const std::size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() &&
           stat[name_end + 2] == 'S';
}

// Until the reader has taken the whole piece and waits again. The socket's queue empties
// while the reader's receive is still going on, and a receive that goes on takes whatever came
// meanwhile: the next piece sent then would reach it together with this one. False when that
// was not seen within 5 s, or the queue could not be read.
bool wait_drained(int socket, long reader) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int unread = 1;
    while (::ioctl(socket, SIOCOUTQ, &unread) == 0 && (unread > 0 || !asleep(reader))) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return unread == 0;
}

void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "tls_record_cuts_fuzz: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input{data, size};
    const std::uint8_t mode = input.byte();
    const bool blocks_only = (mode & 1) != 0;
    const bool close_notify = (mode & 2) != 0;
    const int cut_count = mode >> 2;
    const int wanted = 1 + input.byte() * 16;
    std::vector<unsigned> cut_values;
    for (int i = 0; i < cut_count; ++i) {
        cut_values.push_back(static_cast<unsigned>(input.byte()) << 8 | input.byte());
    }
    const std::string text(reinterpret_cast<const char*>(input.data),
                           std::min(input.size, longest_text));
    std::vector<std::size_t> cuts;
    if (!text.empty()) {
        for (unsigned value : cut_values) {
            cuts.push_back(value % text.size());
        }
    }
    cuts.push_back(0);
    cuts.push_back(text.size());
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    // A piece longer than a record goes as several, so the plain pair gets those too.
    constexpr std::size_t record_plaintext = 16384;
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        for (std::size_t at = cuts[i]; at < cuts[i + 1]; at += record_plaintext) {
            pieces.push_back(text.substr(at, std::min(record_plaintext, cuts[i + 1] - at)));
        }
    }

    // No wait ends in a time-out: every run ends with the peer's end. The waits are long, so
    // that a loaded machine, which may keep the plain pair's writer from running for a
    // while, never makes a slow run look like a different one.
    timing().wait_slice_ms = 5;
    timing().transfer_slices = 4000;
    timing().header_wait_ms = 20000;
    timing().head_deadline_ms = 60000;
    set_abort_flag('0');

    TlsPairOptions tls_options;
    tls_options.transport = tarnovex::testing::TestTransport::unix_pair;
    TlsTestPair tls(tls_options);
    check(tls.ready(), "the TLS pair did not connect");
    widen(tls.near_end().socket);
    tls.play([&](FarEnd& far) {
        widen(far.socket());
        for (const std::string& piece : pieces) {
            far.send(piece);
        }
        if (close_notify) {
            far.close_notify();
        } else {
            far.bare_eof();
        }
    });
    tls.wait_script();
    const Reading over_tls = read_all(tls.near_end(), blocks_only, wanted);

    TlsPairOptions plain_options = tls_options;
    plain_options.tls = false;
    TlsTestPair plain(plain_options);
    check(plain.ready(), "the plain pair did not connect");
    widen(plain.near_end().socket);
    int undrained = 0;  // pieces the plain reader may have got together with the next
    const long reader = ::syscall(SYS_gettid);
    plain.play([&](FarEnd& far) {
        widen(far.socket());
        for (const std::string& piece : pieces) {
            far.send(piece);
            // The receives of a block take what has come: the plain pair is given all at
            // once there too, as the session holds all its records.
            if (!blocks_only && !wait_drained(far.socket(), reader)) {
                ++undrained;
            }
        }
        far.bare_eof();
    });
    if (blocks_only) {
        plain.wait_script();
    }
    const Reading over_plain = read_all(plain.near_end(), blocks_only, wanted);
    plain.wait_script();

    if (over_tls.head_result != over_plain.head_result ||
        over_tls.head_taken != over_plain.head_taken) {
        std::fprintf(stderr,
                     "head over TLS %d (%d taken), over plain %d (%d taken); %d of %zu plain "
                     "pieces were not seen read before the next went\n",
                     over_tls.head_result, over_tls.head_taken, over_plain.head_result,
                     over_plain.head_taken, undrained, pieces.size());
    }
    check(over_tls.head_result == over_plain.head_result, "the head's results differ");
    check(over_tls.head_taken == over_plain.head_taken, "the head's bytes taken differ");
    check(over_tls.header_end == over_plain.header_end, "the blank lines found differ");
    check(over_tls.bytes == over_plain.bytes, "the bytes taken differ");
    check(over_tls.closed && over_plain.closed, "a peer's end was not read");
    if (blocks_only) {
        check(over_tls.counts == over_plain.counts, "the receives' counts differ");
    }
    check(over_tls.bytes == text, "bytes were lost or changed");
    return 0;
}
