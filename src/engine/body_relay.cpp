#include "engine/body_relay.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bounded_text.h"
#include "common/texts.h"
#include "http/chunked_body.h"
#include "http/header_scan.h"
#include "http/line_ends.h"
#include "http/tag_neutraliser.h"
#include "net/byte_counters.h"
#include "net/transfers.h"

namespace tarnovex {
namespace {

// The size word with its terminating zero: the reader takes fewer digits than its size line
// may hold.
constexpr int size_word_capacity = chunk_size_line_limit;
constexpr int read_size = counted_block_size;
constexpr int frame_overhead = size_word_capacity + 2 * 4;  // size word and two line ends
// A look at what the server sent reaches past a data end and the next size line to a whole
// read of the chunk data behind them, so that both come out of the socket in one receive.
constexpr int look_size = read_size + frame_overhead;
// The most text the neutraliser takes at once in hand: even a text made wholly of two-byte
// tags ("<>", nine bytes once expanded) stays within filter_output_bound.
constexpr int in_hand_segment = body_head_size;
static_assert(in_hand_segment / 2 * 9 <= filter_output_bound);
// Hiding takes bytes away, but for the closing tag's name it held from the segment before.
static_assert((in_hand_segment + content_hold_capacity) / 2 * 9 <= filter_output_bound);
// Parts of one send of the plain relay: a chunk's size line, data and line end, several
// times over for small chunks in hand.
constexpr int gather_limit = 32;

struct FilterBuffers {
    char output[filter_output_size];
    char carry[carry_size];
};

// The filter's buffers are lent to one filtered body at a time and kept for the next, never
// handed back to the system: a fresh set for every page, or for every handler thread, cost
// more than the neutraliser itself (allocated, zeroed, faulted in, and at the free given back
// to the system with a flush of every core's page tables). There are never more sets than
// bodies filtered at once, which the client limit bounds. Every body starts with an empty
// carry and writes its output before it reads it, so nothing of one body reaches the next.
class LentFilterBuffers {
  public:
    LentFilterBuffers() {
        {
            std::lock_guard<std::mutex> hold(shelf().lock);
            if (!shelf().idle.empty()) {
                buffers_ = std::move(shelf().idle.back());
                shelf().idle.pop_back();
            }
        }
        if (!buffers_) {
            buffers_.reset(new FilterBuffers);
        }
    }
    ~LentFilterBuffers() {
        std::lock_guard<std::mutex> hold(shelf().lock);
        shelf().idle.push_back(std::move(buffers_));
    }
    LentFilterBuffers(const LentFilterBuffers&) = delete;
    LentFilterBuffers& operator=(const LentFilterBuffers&) = delete;

    FilterBuffers& get() { return *buffers_; }

  private:
    struct Shelf {
        std::mutex lock;
        std::vector<std::unique_ptr<FilterBuffers>> idle;
    };
    // Never destroyed: a handler thread may still be filtering while the process ends.
    static Shelf& shelf() {
        static Shelf* const kept = new Shelf;
        return *kept;
    }

    std::unique_ptr<FilterBuffers> buffers_;
};

// The flush rule: the carry is held back only while it may be the start of a tag that the
// next piece ends, and never beyond the length at which carry and piece could outgrow the
// carry buffer.
bool carry_goes_now(const Piece& carry) {
    return carry.length > 0 &&
           (std::memchr(carry.data, '<', static_cast<std::size_t>(carry.length)) == nullptr ||
            carry.length > carry_flush_length);
}

struct ChunkRelay {
    Stream client;
    Stream server;
    char* work;  // the connection's body-head buffer: bytes in hand, not yet fed
    int at;      // the first byte of work not yet fed to the reader
    int used;
    // The server's line end, which its size lines and trailer are read with; what the relay
    // frames itself ends its lines with the standard one.
    const char* line_end;
    char* message;
    const TagSwitchList* tug_job;  // null for the plain relay
    FilterBuffers* filter;         // lent for the relay
    ContentHider hider{false};     // the filtered relay's, across every chunk of the body
    Piece carry;
    std::unique_ptr<char[]> frame;
    int frame_capacity;
    int frame_length;           // plain relay: framing text in frame, not yet sent
    iovec parts[gather_limit];  // plain relay: what goes out in the next send
    int part_count;
    int part_bytes;
    std::unique_ptr<HeldSends> sends;  // towards the client
    // Lines are read from a look at what the server has sent: landing holds `peeked` bytes
    // that are still in the socket, of which the reader has taken `peek_taken`.
    int peeked;
    int peek_taken;
    char landing[look_size + 1];
};

int fail(char* message, const char* text_to_show) {
    format_bounded(message, message_capacity, "%s\n", text_to_show);
    return -1;
}

int fail_sending(ChunkRelay& relay) {
    return fail(relay.message, text(1670));
}

// Only the filtered relay counts what it receives: the plain one has always left that to
// the handler's header count.
void count_in(ChunkRelay& relay, int got) {
    if (got > 0 && relay.tug_job != nullptr) {
        add_bytes_in(got);
    }
}

int read_from_server(ChunkRelay& relay, char* into, int wanted) {
    // A closed server shows in the next read, which then gets nothing.
    const int got = receive_block(relay.server, into, wanted, nullptr, relay.sends.get());
    count_in(relay, got);
    return got;
}

// Takes out of the socket what the reader took of a look: exactly the bytes of this body,
// never one behind it. False when they could not be taken.
bool take_what_was_read(ChunkRelay& relay) {
    const int taken = relay.peek_taken;
    relay.peeked = 0;
    relay.peek_taken = 0;
    if (taken == 0) {
        return true;
    }
    if (take_peeked(relay.server, relay.landing, taken) != 1) {
        return false;
    }
    count_in(relay, taken);
    return true;
}

// The plain relay gathers framing and data into one send before each read from the server,
// so a chunk in hand goes out in one send and no more than a block is held: the framing
// text is copied into frame, the data is sent from where it lies (the body head or the
// landing, which the next read overwrites only after this send). Only the last send is
// pushed at once: until then more of the body follows, and the sends push what they hold
// before any wait for the server.
bool flush_frame(ChunkRelay& relay, bool last = false) {
    if (relay.part_count == 0) {
        return !last || relay.sends->push() == 1;
    }
    const int count = relay.part_count;
    relay.part_count = 0;
    relay.part_bytes = 0;
    relay.frame_length = 0;
    return relay.sends->send_gathered(relay.parts, count, !last) == 1;
}

bool add_part(ChunkRelay& relay, const char* data, int count) {
    if (relay.part_count > 0) {
        iovec& previous = relay.parts[relay.part_count - 1];
        if (static_cast<const char*>(previous.iov_base) + previous.iov_len == data) {
            previous.iov_len += static_cast<std::size_t>(count);
            relay.part_bytes += count;
            return true;
        }
    }
    relay.parts[relay.part_count++] =
        iovec{const_cast<char*>(data), static_cast<std::size_t>(count)};
    relay.part_bytes += count;
    return true;
}

bool put(ChunkRelay& relay, const char* data, int count) {
    if (count <= 0) {
        return true;
    }
    if ((relay.part_count == gather_limit || relay.part_bytes + count > relay.frame_capacity) &&
        !flush_frame(relay)) {
        return false;
    }
    return add_part(relay, data, count);
}

bool put_text(ChunkRelay& relay, const char* text_to_put) {
    const int count = static_cast<int>(std::strlen(text_to_put));
    if (count <= 0) {
        return true;
    }
    if ((relay.part_count == gather_limit || relay.frame_length + count > relay.frame_capacity ||
         relay.part_bytes + count > relay.frame_capacity) &&
        !flush_frame(relay)) {
        return false;
    }
    char* at = relay.frame.get() + relay.frame_length;
    std::memcpy(at, text_to_put, static_cast<std::size_t>(count));
    relay.frame_length += count;
    return add_part(relay, at, count);
}

constexpr int framing_line_end_length =
    static_cast<int>(std::char_traits<char>::length(standard_line_end));

// Chunks of the filtered relay, gathered into one send where the plain relay would make one
// per chunk: our own "%x" size and line end before each chunk's data, a line end behind it.
// The data is sent from where it lies. An empty chunk would end the body, so none is ever
// written.
class ChunkSend {
  public:
    explicit ChunkSend(const ChunkRelay& relay) : relay_(relay) {}

    void add_chunk(const char* data, int count) {
        if (count <= 0) {
            return;
        }
        if (chunks_ == chunk_limit) {
            full_ = true;
            return;
        }
        char* line = size_lines_[chunks_++];
        const int digits = hex_digits(line, count);
        std::memcpy(line + digits, standard_line_end, framing_line_end_length);
        add(line, digits + framing_line_end_length);
        add(data, count);
        add(standard_line_end, framing_line_end_length);
    }
    void add(const char* data, int count) {
        if (parts_count_ == part_limit) {
            full_ = true;
            return;
        }
        parts_[parts_count_++] = iovec{const_cast<char*>(data), static_cast<std::size_t>(count)};
    }
    // Sends nothing when more was added than fits, so that a chunk never goes out in part.
    // `more`: more of the body follows, and the sends may hold these bytes back for it.
    bool send(bool more) {
        return !full_ && relay_.sends->send_gathered(parts_, parts_count_, more) == 1;
    }

  private:
    // count in lower-case hexadecimal, as "%x" writes it (a printf for every chunk showed in
    // the profile); the number of digits.
    static int hex_digits(char* into, int count) {
        char reversed[8];
        int digits = 0;
        auto left = static_cast<unsigned>(count);
        do {
            reversed[digits++] = "0123456789abcdef"[left & 0xf];
            left >>= 4;
        } while (left != 0);
        for (int i = 0; i < digits; ++i) {
            into[i] = reversed[digits - 1 - i];
        }
        return digits;
    }

    static constexpr int chunk_limit = 2;
    static constexpr int part_limit = 3 * chunk_limit;  // or one chunk and the last chunk's
    static constexpr int size_line_size = 16;           // eight hex digits and a line end

    const ChunkRelay& relay_;
    char size_lines_[chunk_limit][size_line_size];
    iovec parts_[part_limit];
    int chunks_ = 0;
    int parts_count_ = 0;
    bool full_ = false;
};

// A run of chunk data on its way to the client: as it is by the plain relay (inside the
// chunk whose size line it already sent), or neutralised by the filtered one, which frames
// its output and then a carry that the flush rule lets go each by its own length.
int relay_data(ChunkRelay& relay, char* data, int count) {
    if (relay.tug_job == nullptr) {
        return put(relay, data, count) ? 1 : fail_sending(relay);
    }
    Piece piece{data, count};
    Piece output{relay.filter->output, 0};
    const int result = hide_and_neutralise_piece(piece, output, relay.carry, *relay.tug_job,
                                                 relay.message, relay.hider);
    if (result < 0) {
        return -1;
    }
    ChunkSend chunks(relay);
    if (result == 1) {
        chunks.add_chunk(output.data, output.length);
    }
    Piece& carry = relay.carry;
    const bool carry_goes = carry_goes_now(carry);
    if (carry_goes) {
        chunks.add_chunk(carry.data, carry.length);
    }
    const bool sent = chunks.send(true);
    if (carry_goes) {
        carry.length = 0;
        carry.data[0] = '\0';
    }
    return sent ? 1 : fail_sending(relay);
}

// The last chunk: the filtered relay's carry goes first as a chunk of its own, then "0" and
// a blank line (the trailer is not relayed, so nothing stands between them).
constexpr char last_chunk[] = "0\r\n\r\n";

int send_last_chunk(ChunkRelay& relay) {
    if (relay.tug_job != nullptr) {
        ChunkSend chunks(relay);
        chunks.add_chunk(relay.carry.data, relay.carry.length);
        chunks.add(last_chunk, static_cast<int>(sizeof last_chunk - 1));
        const bool sent = chunks.send(false);
        relay.carry.length = 0;
        return sent ? 1 : fail_sending(relay);
    }
    if (!put_text(relay, last_chunk) || !flush_frame(relay, true)) {
        return fail_sending(relay);
    }
    return 1;
}

// What a broken body leaves: a broken size line or data end is "chunked error", a size that
// is not a number or does not fit ends the relay without a message.
int fail_framing(ChunkRelay& relay, ChunkedBodyReader::Fault fault) {
    flush_frame(relay, true);
    if (fault == ChunkedBodyReader::Fault::not_hex ||
        fault == ChunkedBodyReader::Fault::too_large) {
        return -1;
    }
    return fail(relay.message, short_message::chunked_error);
}

// The server stopped (closed, went silent, or Clear) before the body ended. What is in hand
// has gone out; the client learns of the cut from the connection's end, never from a chunk
// framed shorter than its size line said.
int fail_cut_short(ChunkRelay& relay, ChunkedBodyReader::State state) {
    flush_frame(relay, true);
    if (state == ChunkedBodyReader::State::size_line) {
        return fail(relay.message, short_message::chunked_error);
    }
    return fail(relay.message, text(1668));
}

// Feeds the reader bytes in hand first, then bytes from the server: chunk data in reads of
// at most read_size, and lines from a look at what has come, of which only what the reader
// took is then taken out of the socket, so nothing behind the body is ever taken. Each
// change of state writes its framing; the trailer is read, never relayed.
int relay_chunks(ChunkRelay& relay, bool* ended_exactly) {
    using State = ChunkedBodyReader::State;
    ChunkedBodyReader reader(relay.line_end);
    bool last_sent = false;
    // Whatever ends the relay first takes out what the reader took of the last look.
    const auto ending = [&](int result) {
        if (!take_what_was_read(relay) && result == 1 && !last_sent) {
            return fail_cut_short(relay, reader.state());
        }
        return result;
    };
    for (;;) {
        const State before = reader.state();
        const int data_wanted =
            static_cast<int>(std::min<long long>(read_size, reader.chunk_left()));
        char* bytes;
        int count;
        bool looked = false;
        if (relay.at < relay.used) {
            bytes = relay.work + relay.at;
            count = relay.used - relay.at;
        } else if (relay.peek_taken < relay.peeked &&
                   (before != State::data || relay.peeked - relay.peek_taken >= data_wanted)) {
            // Chunk data from the look only as the whole read it would have been, so that the
            // data comes in the same pieces however the server's bytes arrive.
            bytes = relay.landing + relay.peek_taken;
            count = before == State::data ? data_wanted : relay.peeked - relay.peek_taken;
            looked = true;
        } else {
            if (!take_what_was_read(relay)) {
                return last_sent ? 1 : fail_cut_short(relay, before);
            }
            if (relay.tug_job == nullptr && !flush_frame(relay)) {
                return fail_sending(relay);
            }
            if (before == State::data) {
                count = read_from_server(relay, relay.landing, data_wanted);
            } else {
                count =
                    peek_block(relay.server, relay.landing, look_size, nullptr, relay.sends.get());
                relay.peeked = count;
                looked = true;
            }
            if (count == 0) {
                if (last_sent) {
                    // The client has the whole body; only the trailer was cut short.
                    return 1;
                }
                return fail_cut_short(relay, before);
            }
            bytes = relay.landing + (looked ? relay.peek_taken : 0);
        }
        const int taken = reader.feed(bytes, count);
        if (bytes == relay.work + relay.at) {
            relay.at += taken;
        } else if (looked) {
            relay.peek_taken += taken;
        }
        const State after = reader.state();
        if (before == State::data && taken > 0 && relay_data(relay, bytes, taken) < 0) {
            return ending(-1);
        }
        if (after == State::broken) {
            if (last_sent) {
                return ending(1);
            }
            return ending(fail_framing(relay, reader.fault()));
        }
        if (after == before) {
            continue;
        }
        if (before == State::size_line && after == State::data && relay.tug_job == nullptr) {
            if (!put_text(relay, reader.size_word()) || !put_text(relay, standard_line_end)) {
                return ending(fail_sending(relay));
            }
        } else if (before == State::data_end && relay.tug_job == nullptr) {
            if (!put_text(relay, standard_line_end)) {
                return ending(fail_sending(relay));
            }
        } else if (after == State::trailer) {
            if (send_last_chunk(relay) < 0) {
                return ending(-1);
            }
            last_sent = true;
        } else if (after == State::done) {
            *ended_exactly = take_what_was_read(relay) && relay.at == relay.used;
            return 1;
        }
    }
}

int run_chunk_relay(Stream client, Stream server, char* body_head, int body_head_count,
                    const char* header_end, char* message, const TagSwitchList* tug_job,
                    bool* ended_exactly, bool hide_content) {
    bool ignored = false;
    bool* exactly = ended_exactly != nullptr ? ended_exactly : &ignored;
    *exactly = false;
    std::optional<LentFilterBuffers> lent;
    auto relay = std::make_unique<ChunkRelay>();
    relay->client = client;
    relay->server = server;
    relay->work = body_head;
    relay->at = 0;
    relay->used = std::clamp(body_head_count, 0, body_head_size - 1);
    const int end_length = static_cast<int>(length_bounded(header_end, header_end_capacity));
    // Only the three blank-line forms have a line end: their second half.
    if (end_length != 2 && end_length != 4) {
        return fail(message, short_message::chunked_error);
    }
    relay->line_end = header_end + end_length / 2;
    relay->message = message;
    relay->tug_job = tug_job;
    relay->hider = ContentHider(hide_content && tug_job != nullptr);
    if (tug_job != nullptr) {
        // The filtered relay sends its chunks from where they lie and gathers no framing.
        relay->filter = &lent.emplace().get();
        relay->carry = Piece{relay->filter->carry, 0};
        relay->carry.data[0] = '\0';
        relay->frame_capacity = frame_overhead;
    } else {
        relay->filter = nullptr;
        relay->frame_capacity = body_head_size + frame_overhead;
    }
    relay->frame = std::make_unique<char[]>(static_cast<std::size_t>(relay->frame_capacity));
    relay->frame_length = 0;
    relay->part_count = 0;
    relay->part_bytes = 0;
    relay->sends = std::make_unique<HeldSends>(client);
    relay->peeked = 0;
    relay->peek_taken = 0;
    relay->work[relay->used] = '\0';
    return relay_chunks(*relay, exactly);
}

void write_short_message(char* message, const char* text_to_show) {
    copy_bounded(message, message_capacity, text_to_show);
}

}  // namespace

int relay_chunked_body(Stream client, Stream server, char* body_head, int body_head_count,
                       const char* header_end, char* message, bool* ended_exactly) {
    return run_chunk_relay(client, server, body_head, body_head_count, header_end, message, nullptr,
                           ended_exactly, false);
}

int relay_chunked_body_filtered(Stream client, Stream server, char* body_head, int body_head_count,
                                const char* header_end, char* message, const TagSwitchList& tug_job,
                                bool* ended_exactly, bool hide_content) {
    return run_chunk_relay(client, server, body_head, body_head_count, header_end, message,
                           &tug_job, ended_exactly, hide_content);
}

int relay_html_body_filtered(Stream client, Stream server, char* read_buffer, const char* body_head,
                             int body_head_count, int* remaining, char* message,
                             const TagSwitchList& tug_job, bool hide_content) {
    LentFilterBuffers lent;
    ContentHider hider(hide_content);
    FilterBuffers& filter = lent.get();
    Piece carry{filter.carry, 0};
    carry.data[0] = '\0';
    // Each piece's send is held back for the next, until the relay would wait for the server
    // or the body ends.
    HeldSends sends(client);

    // A carry that did not go whole, timed out or failed, ends the body: the client would miss
    // it without a sign.
    auto send_carry = [&](const char* failure) {
        if (carry.length > 0 && sends.send(carry.data, carry.length, false) != 1) {
            write_short_message(message, failure);
            return false;
        }
        carry.length = 0;
        carry.data[0] = '\0';
        return true;
    };

    // One piece through the neutraliser, then its output and the carry that the flush rule
    // lets go in one send. Which part did not go whole decides the message.
    auto filter_piece = [&](const char* data, int count) {
        // neutralise_piece only reads the piece's bytes.
        Piece piece{const_cast<char*>(data), count};
        Piece output{filter.output, 0};
        const int result = hide_and_neutralise_piece(piece, output, carry, tug_job, message, hider);
        if (result < 0) {
            return false;
        }
        const bool carry_goes = carry_goes_now(carry);
        iovec parts[] = {{output.data, static_cast<std::size_t>(result == 1 ? output.length : 0)},
                         {carry.data, static_cast<std::size_t>(carry_goes ? carry.length : 0)}};
        const int outcome =
            parts[0].iov_len + parts[1].iov_len > 0 ? sends.send_gathered(parts, 2, true) : 1;
        // The parts are used up as far as they went.
        if (outcome != 1) {
            write_short_message(message, parts[0].iov_len > 0 ? short_message::neutralised_unsent
                                                              : short_message::carry_unsent);
            return false;
        }
        if (carry_goes) {
            carry.length = 0;
            carry.data[0] = '\0';
        }
        return true;
    };

    // The body head is the first piece. Held back whole until the server sent more, it would
    // go out unneutralised when nothing more comes.
    if (body_head_count > 0 && !filter_piece(body_head, body_head_count)) {
        return -1;
    }

    bool closed = false;
    int wanted = read_size;
    while (*remaining != 0) {
        if (*remaining > 0 && *remaining < wanted) {
            wanted = *remaining;
        }
        const int got = receive_block(server, read_buffer, wanted, &closed, &sends);
        if (got == 0) {
            // A close may come in the read behind the last bytes.
            if (closed) {
                return send_carry(short_message::last_carry_unsent) ? 1 : -1;
            }
            break;
        }
        add_bytes_in(got);
        if (!filter_piece(read_buffer, got)) {
            return -1;
        }
        if (*remaining > 0) {
            *remaining -= got;
            if (*remaining <= 0) {
                break;
            }
        }
        if (closed) {
            return send_carry(short_message::last_carry_unsent) ? 1 : -1;
        }
    }
    return send_carry(short_message::last_carry_unsent) ? 0 : -1;
}

int filter_body_in_hand(Stream client, const char* body_head, int body_head_count, char* message,
                        const TagSwitchList& tug_job, bool hide_content) {
    LentFilterBuffers lent;
    // One hider for every segment: a segment may end inside a script.
    ContentHider hider(hide_content);
    char* page = lent.get().output;
    int at = 0;
    while (at < body_head_count) {
        // A body head is at most in_hand_segment bytes and goes out in one send. A longer
        // body is cut behind a '>' so that every tag stays whole within its segment and no
        // expansion can run past the output bound.
        int segment = body_head_count - at;
        if (segment > in_hand_segment) {
            const void* close = ::memrchr(body_head + at, '>', in_hand_segment);
            segment = close != nullptr
                          ? static_cast<int>(static_cast<const char*>(close) - (body_head + at)) + 1
                          : in_hand_segment;
        }
        const int expanded =
            hide_and_neutralise_text_into(body_head + at, segment, page, tug_job, hider);
        if (send_all(client, page, expanded) != 1) {
            write_short_message(message, short_message::neutralised_unsent);
            return -1;
        }
        at += segment;
    }
    return 1;
}

}  // namespace tarnovex
