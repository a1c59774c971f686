// The chunked request body relay: the body goes to the upstream as the client framed it, read
// by the one chunked reader, so where it ends is decided once and the bytes behind it stay
// the client's next request. Its framing goes on with CR LF line ends, as the head did.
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

bool send_to_upstream(ClientConnection& c, const char* data, int count) {
    if (count <= 0) {
        return true;
    }
    if (send_all(c.upstream_socket, data, count) != 1) {
        format_bounded(c.message, message_capacity, text(1664), c.host, c.port);
        return false;
    }
    add_bytes_out(count);
    return true;
}

int fail_framing(ClientConnection& c) {
    format_bounded(c.message, message_capacity, "%s", text(1658));
    return -1;
}

// What goes upstream of the bytes the reader takes: chunk data as it came, and the framing
// (size lines, data ends, the last chunk, the trailer) with each of the client's line ends
// written as CR LF. A CR that the reader takes before an LF in a body of LF lines is part of
// that line end; any other stray CR or LF breaks the body before it is written.
class FramedBytes {
  public:
    // Each byte taken is written as at most two.
    static constexpr int capacity = 2 * body_head_size;

    explicit FramedBytes(const char* line_end)
        : line_end_(line_end[1] == '\0' ? line_end[0] : '\0'), bytes_(new char[capacity]) {}

    // Feeds data[0, count) (count <= body_head_size) to the reader up to the end of the body
    // and writes what it took; the count taken. The breaking byte of a broken body is taken
    // but not written.
    int feed(ChunkedBodyReader& reader, const char* data, int count) {
        using State = ChunkedBodyReader::State;
        used_ = 0;
        int taken = 0;
        while (taken < count && reader.state() != State::done && reader.state() != State::broken) {
            if (reader.state() == State::data) {
                const int run = reader.feed(data + taken, count - taken);
                std::memcpy(bytes_.get() + used_, data + taken, static_cast<std::size_t>(run));
                used_ += run;
                taken += run;
                continue;
            }
            const char byte = data[taken];
            taken += reader.feed(data + taken, 1);
            if (reader.state() != State::broken) {
                write_framing(byte);
            }
        }
        return taken;
    }
    const char* bytes() const { return bytes_.get(); }
    int count() const { return used_; }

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
};

}  // namespace

int relay_chunked_request_body(ClientConnection& c) {
    using State = ChunkedBodyReader::State;
    const char* line_end = line_end_of(c.request_header_end);
    ChunkedBodyReader reader(line_end);
    FramedBytes framed(line_end);
    const int in_hand = framed.feed(reader, c.body_head, c.body_head_count);
    if (reader.state() == State::broken) {
        return fail_framing(c);
    }
    // Bytes behind the end of the body are not part of this request.
    c.body_head_count = in_hand;
    if (!send_to_upstream(c, framed.bytes(), framed.count())) {
        return -1;
    }
    while (reader.state() != State::done) {
        const int wanted =
            reader.state() == State::data
                ? static_cast<int>(reader.chunk_left() < counted_block_size ? reader.chunk_left()
                                                                            : counted_block_size)
                : 1;
        bool closed = false;
        const int got = receive_block(c.client_socket, c.receive_buffer, wanted, &closed);
        if (got <= 0) {
            break;
        }
        framed.feed(reader, c.receive_buffer, got);
        if (reader.state() == State::broken) {
            return fail_framing(c);
        }
        if (!send_to_upstream(c, framed.bytes(), framed.count())) {
            return -1;
        }
        if (closed) {
            break;
        }
    }
    c.request_body_whole = reader.state() == State::done;
    return 1;
}

}  // namespace tarnovex
