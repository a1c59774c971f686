// The chunked request body relay: the body goes to the upstream exactly as the client framed
// it, read by the one chunked reader, so where it ends is decided once and the bytes behind
// it stay the client's next request.
#include "common/bounded_text.h"
#include "common/texts.h"
#include "engine/client_connection.h"
#include "http/chunked_body.h"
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

// Feeds data[0, count) to the reader up to the end of the body; the count taken.
int feed_all(ChunkedBodyReader& reader, const char* data, int count) {
    int taken = 0;
    while (taken < count && reader.state() != ChunkedBodyReader::State::done &&
           reader.state() != ChunkedBodyReader::State::broken) {
        taken += reader.feed(data + taken, count - taken);
    }
    return taken;
}

}  // namespace

int relay_chunked_request_body(ClientConnection& c) {
    using State = ChunkedBodyReader::State;
    ChunkedBodyReader reader(line_end_of(c.header_end));
    const int in_hand = feed_all(reader, c.body_head, c.body_head_count);
    if (reader.state() == State::broken) {
        return fail_framing(c);
    }
    // Bytes behind the end of the body are not part of this request.
    c.body_head_count = in_hand;
    if (!send_to_upstream(c, c.body_head, in_hand)) {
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
        const int used = feed_all(reader, c.receive_buffer, got);
        if (reader.state() == State::broken) {
            return fail_framing(c);
        }
        if (!send_to_upstream(c, c.receive_buffer, used)) {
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
