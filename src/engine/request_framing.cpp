// The chunked request body relay: the body goes to the upstream as the client framed it, read
// by the one chunked reader, so where it ends is decided once and the bytes behind it stay
// the client's next request. Its framing goes on with CR LF line ends, as the head did.
//
// Nothing goes upstream before the reader has judged it: chunk data as it is counted off, a
// size line, a data end or a trailer line only once it has ended and was found valid. A line
// that is still open when the bytes in hand run out is held until its end comes. Lines are
// read from a look at what the client sent, of which only what the reader took is taken out
// of the socket, so a run of small chunks costs one look, one take and one send instead of a
// receive and a send for every byte of its framing.
#include <cstring>
#include <memory>

#include "common/bounded_text.h"
#include "common/texts.h"
#include "engine/client_connection.h"
#include "http/chunked_body.h"
#include "http/line_ends.h"
#include "net/byte_counters.h"

namespace tarnovex {
namespace {

// One look reaches over a whole block of chunk data and the framing around it.
constexpr int look_size = counted_block_size + chunk_size_line_limit + 8;
static_assert(look_size < header_buffer_size);

int fail_framing(ClientConnection& c) {
    format_bounded(c.message, message_capacity, "%s", text(1658));
    return -1;
}

int fail_sending(ClientConnection& c) {
    format_bounded(c.message, message_capacity, text(1664), c.host, c.port);
    return -1;
}

// What goes upstream of the bytes the reader takes: chunk data as it came, and the framing
// (size lines, data ends, the last chunk, the trailer) with each of the client's line ends
// written as CR LF. A CR that the reader takes before an LF in a body of LF lines is part of
// that line end; any other stray CR or LF breaks the body before it is written. What is
// written stays here until the reader has judged it; the line it is still in when the bytes
// run out stays for the next feed.
class FramedBytes {
  public:
    // Each byte taken is written as at most two, behind at most one open line.
    static constexpr int capacity = 2 * body_head_size;
    static_assert(2 * look_size + trailer_capacity + 8 <= capacity);

    explicit FramedBytes(const char* line_end)
        : line_end_(line_end[1] == '\0' ? line_end[0] : '\0'), bytes_(new char[capacity]) {}

    // Feeds data[0, count) to the reader up to the end of the body and writes what it took;
    // the count taken, or -1 when it would not fit (count is at most body_head_size with no
    // open line, and at most look_size otherwise). The breaking byte of a broken body is
    // taken but not written.
    int feed(ChunkedBodyReader& reader, const char* data, int count) {
        using State = ChunkedBodyReader::State;
        if (used_ + 2 * count > capacity) {
            return -1;
        }
        int taken = 0;
        while (taken < count && reader.state() != State::done && reader.state() != State::broken) {
            if (reader.state() == State::data) {
                const int run = reader.feed(data + taken, count - taken);
                std::memcpy(bytes_.get() + used_, data + taken, static_cast<std::size_t>(run));
                used_ += run;
                taken += run;
            } else {
                const char byte = data[taken];
                taken += reader.feed(data + taken, 1);
                if (reader.state() != State::broken) {
                    write_framing(byte);
                }
            }
            if (reader.state() != State::broken && !reader.within_line()) {
                judged_ = used_;
            }
        }
        return taken;
    }
    // What the reader has judged, ready to go.
    const char* judged_bytes() const { return bytes_.get(); }
    int judged() const { return judged_; }
    // The judged bytes went: the open line moves to the front.
    void drop_judged() {
        std::memmove(bytes_.get(), bytes_.get() + judged_,
                     static_cast<std::size_t>(used_ - judged_));
        used_ -= judged_;
        judged_ = 0;
    }

  private:
    void write_framing(char byte) {
        if (line_end_ == '\0' || (byte != '\r' && byte != '\n')) {
            bytes_[static_cast<std::size_t>(used_++)] = byte;
        } else if (byte == line_end_) {
            std::memcpy(bytes_.get() + used_, standard_line_end, 2);
            used_ += 2;
        }
    }

    char line_end_;  // the client's one-byte line end; '\0' when it is CR LF already
    std::unique_ptr<char[]> bytes_;
    int used_ = 0;
    int judged_ = 0;
};

// Sends what the reader has judged. `more`: the body goes on, so the send may wait for the
// next one (it is pushed before any wait for the client).
bool pass_on(FramedBytes& framed, HeldSends& sends, bool more) {
    const int count = framed.judged();
    if (count == 0) {
        return true;
    }
    if (sends.send(framed.judged_bytes(), count, more) != 1) {
        return false;
    }
    add_bytes_out(count);
    framed.drop_judged();
    return true;
}

}  // namespace

int relay_chunked_request_body(ClientConnection& c) {
    using State = ChunkedBodyReader::State;
    c.request_body_whole = false;
    const char* line_end = line_end_of(c.request_header_end);
    ChunkedBodyReader reader(line_end);
    FramedBytes framed(line_end);
    HeldSends sends(upstream_stream(c));

    const int in_hand = framed.feed(reader, c.body_head, c.body_head_count);
    if (in_hand < 0 || reader.state() == State::broken) {
        return fail_framing(c);
    }
    // Bytes behind the end of the body are not part of this request.
    c.body_head_count = in_hand;
    if (!pass_on(framed, sends, reader.state() != State::done)) {
        return fail_sending(c);
    }
    char* const landing = c.receive_buffer;
    while (reader.state() != State::done) {
        // Chunk data never reaches past the body, so it is received outright; anything else
        // is looked at first, and taken only as far as the reader took it.
        const bool looked = reader.state() != State::data;
        bool closed = false;
        int got;
        if (looked) {
            got = peek_block(client_stream(c), landing, look_size, &closed, &sends);
        } else {
            const long long left = reader.chunk_left();
            const int wanted =
                left < counted_block_size ? static_cast<int>(left) : counted_block_size;
            got = receive_block(client_stream(c), landing, wanted, &closed, &sends);
        }
        if (got <= 0) {
            break;
        }
        const int taken = framed.feed(reader, landing, got);
        if (taken < 0 || reader.state() == State::broken) {
            return fail_framing(c);
        }
        if (looked && take_peeked(client_stream(c), landing, taken) != 1) {
            // What was looked at is gone: the body did not come as the reader read it.
            return 1;
        }
        if (!pass_on(framed, sends, reader.state() != State::done)) {
            return fail_sending(c);
        }
        if (closed) {
            break;
        }
    }
    c.request_body_whole = reader.state() == State::done;
    return 1;
}

}  // namespace tarnovex
