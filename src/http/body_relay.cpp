#include "http/body_relay.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "common/bounded_text.h"
#include "common/number_text.h"
#include "common/texts.h"
#include "engine/counters.h"
#include "engine/transfers.h"
#include "http/header_scan.h"
#include "http/tag_neutraliser.h"

namespace tarnovex {
namespace {

constexpr int size_line_limit = 100;     // bytes of one chunk-size line
constexpr int size_word_capacity = 100;  // the size word, terminating zero included
constexpr int read_size = counted_block_size;
constexpr int frame_overhead = size_word_capacity + 2 * 4;  // size word and two line ends
constexpr char chunked_error[] = "chunked error";
// The most text the neutraliser takes at once in hand: even a text made wholly of two-byte
// tags ("<>", nine bytes once expanded) stays within filter_output_bound.
constexpr int in_hand_segment = body_head_size;
static_assert(in_hand_segment / 2 * 9 <= filter_output_bound);

struct FilterBuffers {
    char output[filter_output_size];
    char carry[carry_size];
    char piece[read_size + 1];
};

struct ChunkRelay {
    socket_t client;
    socket_t server;
    char* work;  // the connection's body-head buffer
    int used;
    const char* header_end;
    const char* line_end;
    int line_end_length;
    char* message;
    char mark[disconnect_mark_capacity];
    const TagSwitchList* tug_job;  // null for the plain relay
    std::unique_ptr<FilterBuffers> filter;
    Piece carry;
    std::unique_ptr<char[]> frame;
    int frame_capacity;
};

int fail(char* message, const char* text_to_show) {
    format_bounded(message, message_capacity, "%s\n", text_to_show);
    return -1;
}

int fail_sending(ChunkRelay& relay) {
    return fail(relay.message, text(1670));
}

int find_in(const char* data, int count, const char* sequence, int sequence_length) {
    if (count < sequence_length) {
        return -1;
    }
    const void* found = ::memmem(data, static_cast<std::size_t>(count), sequence,
                                 static_cast<std::size_t>(sequence_length));
    return found == nullptr ? -1 : static_cast<int>(static_cast<const char*>(found) - data);
}

void drop_front(ChunkRelay& relay, int count) {
    std::memmove(relay.work, relay.work + count, static_cast<std::size_t>(relay.used - count));
    relay.used -= count;
    relay.work[relay.used] = '\0';
}

// Only the filtered relay counts what it receives: the plain one has always left that to
// the handler's header count.
int read_from_server(ChunkRelay& relay, char* into, int wanted) {
    const int got = receive_block(relay.server, into, wanted, relay.mark);
    if (got > 0 && relay.tug_job != nullptr) {
        add_bytes_in(got);
    }
    return got;
}

int read_one_byte(ChunkRelay& relay, char* byte) {
    char landing[2];
    const int got = read_from_server(relay, landing, 1);
    *byte = landing[0];
    return got;
}

// One chunk in one send: size (the word as the server wrote it, or our own "%x"),
// line_end, data, line_end. An empty chunk would end the body, so none is ever written.
bool send_chunk(ChunkRelay& relay, const char* size_word, const char* data, int count) {
    if (count <= 0) {
        return true;
    }
    char* frame = relay.frame.get();
    int length;
    if (size_word != nullptr) {
        length = static_cast<int>(copy_bounded(frame, size_word_capacity, size_word));
    } else {
        length = static_cast<int>(format_bounded(frame, size_word_capacity, "%x", count));
    }
    if (length + 2 * relay.line_end_length + count > relay.frame_capacity) {
        return false;
    }
    std::memcpy(frame + length, relay.line_end, static_cast<std::size_t>(relay.line_end_length));
    length += relay.line_end_length;
    std::memcpy(frame + length, data, static_cast<std::size_t>(count));
    length += count;
    std::memcpy(frame + length, relay.line_end, static_cast<std::size_t>(relay.line_end_length));
    length += relay.line_end_length;
    return send_all(relay.client, frame, length) == 1;
}

bool carry_may_continue_a_tag(const Piece& carry) {
    return std::memchr(carry.data, '<', static_cast<std::size_t>(carry.length)) != nullptr;
}

// The carry is held back only while it may be the start of a tag that the next piece ends,
// and never beyond the length at which carry and piece could outgrow the carry buffer.
int flush_carry(ChunkRelay& relay) {
    Piece& carry = relay.carry;
    if (carry.length == 0 ||
        (carry_may_continue_a_tag(carry) && carry.length <= carry_flush_length)) {
        return 1;
    }
    const bool sent = send_chunk(relay, nullptr, carry.data, carry.length);
    carry.length = 0;
    carry.data[0] = '\0';
    return sent ? 1 : fail_sending(relay);
}

// A piece of chunk data on its way to the client: framed as it is by the plain relay, or
// neutralised and framed by its output's own length by the filtered one.
int relay_piece(ChunkRelay& relay, char* data, int count, const char* size_word) {
    if (relay.tug_job == nullptr) {
        return send_chunk(relay, size_word, data, count) ? 1 : fail_sending(relay);
    }
    Piece piece{data, count};
    Piece output{relay.filter->output, 0};
    const int result = neutralise_piece(piece, output, relay.carry, *relay.tug_job, relay.message);
    if (result < 0) {
        return -1;
    }
    if (result == 1 && !send_chunk(relay, nullptr, output.data, output.length)) {
        return fail_sending(relay);
    }
    return flush_carry(relay);
}

// Reads the rest of a chunk from the server. A read that yields nothing ends the body (the
// server has closed or gone silent): 0, after what is in hand has gone out.
int relay_chunk_from_server(ChunkRelay& relay, long long left) {
    char* landing = relay.tug_job != nullptr ? relay.filter->piece : relay.work;
    while (left > 0) {
        const int wanted = static_cast<int>(std::min<long long>(read_size, left));
        const int got = read_from_server(relay, landing, wanted);
        if (got == 0) {
            if (relay.tug_job != nullptr && relay.carry.length > 0) {
                const bool sent = send_chunk(relay, nullptr, relay.carry.data, relay.carry.length);
                relay.carry.length = 0;
                if (!sent) {
                    return fail_sending(relay);
                }
            }
            return 0;
        }
        if (relay_piece(relay, landing, got, nullptr) < 0) {
            return -1;
        }
        left -= got;
    }
    return 1;
}

bool is_line_break(char c) {
    return c == '\r' || c == '\n';
}

// Until the working buffer holds a line_end: the position of the first one, or -1 with the
// message written. `dropped` counts the line-break bytes already dropped in this pass (the
// end of the previous chunk's data).
int read_size_line(ChunkRelay& relay, int dropped) {
    for (;;) {
        const int at = find_in(relay.work, relay.used, relay.line_end, relay.line_end_length);
        if (at >= 0) {
            return at;
        }
        if (relay.used > size_line_limit) {
            return fail(relay.message, chunked_error);
        }
        char byte;
        // Nothing more will come to finish the line; waiting for it a hundred times over
        // would only keep a dead connection open beyond the reach of Clear.
        if (read_one_byte(relay, &byte) == 0) {
            return fail(relay.message, chunked_error);
        }
        if (relay.used == 0 && is_line_break(byte) && dropped < relay.line_end_length) {
            ++dropped;
            continue;
        }
        relay.work[relay.used++] = byte;
        relay.work[relay.used] = '\0';
    }
}

bool starts_size_word(char c) {
    return c != ' ' && c != '[' && c != '\r' && c != '\n';
}

// A chunk extension (";name=value", blanks allowed before the ';') is valid and means
// nothing to us, so it ends the word like a blank does.
bool ends_size_word(char c) {
    return c == ' ' || c == '\t' || c == '[' || c == ';' || c == '\r' || c == '\n';
}

// 1 with the word and its value; -1 with the message written when there is no word or it
// does not fit; -1 without a message when it is not a hexadecimal number that fits.
int take_size_word(ChunkRelay& relay, int line_length, char* word, long long* size) {
    int from = 0;
    while (from < line_length && !starts_size_word(relay.work[from])) {
        ++from;
    }
    int to = from;
    while (to < line_length && !ends_size_word(relay.work[to])) {
        ++to;
    }
    if (to == from || to - from >= size_word_capacity) {
        return fail(relay.message, chunked_error);
    }
    copy_bounded(word, size_word_capacity,
                 std::string_view(relay.work + from, static_cast<std::size_t>(to - from)));
    long long value = 0;
    for (const char* c = word; *c != '\0'; ++c) {
        const int digit = hex_digit(*c);
        // Too many digits for the type is as unreadable as a wrong one: refused, not wrapped.
        if (digit < 0 || value > (LLONG_MAX - digit) / 16) {
            return -1;
        }
        value = value * 16 + digit;
    }
    *size = value;
    return 1;
}

bool is_blank_line(const ChunkRelay& relay, int line_length) {
    if (line_length == 0) {
        return true;
    }
    // A server that writes CR LF while its header ended with bare LF still ends with an
    // empty line.
    return line_length == 1 && relay.work[0] == '\r' && relay.line_end_length == 1 &&
           relay.line_end[0] == '\n';
}

// The trailer fields and the blank line behind the last chunk are not relayed, but they are
// read: a kept upstream connection must start clean at the next response. A trailer that
// never ends, or runs past a header's size, is given up on.
void consume_trailer(ChunkRelay& relay) {
    int taken = 0;
    for (;;) {
        const int at = find_in(relay.work, relay.used, relay.line_end, relay.line_end_length);
        if (at >= 0) {
            const bool blank = is_blank_line(relay, at);
            taken += at + relay.line_end_length;
            drop_front(relay, at + relay.line_end_length);
            if (blank) {
                return;
            }
            continue;
        }
        if (taken + relay.used >= header_capacity) {
            return;
        }
        char byte;
        if (read_one_byte(relay, &byte) == 0) {
            return;
        }
        relay.work[relay.used++] = byte;
        relay.work[relay.used] = '\0';
    }
}

int finish_body(ChunkRelay& relay) {
    if (relay.tug_job != nullptr && relay.carry.length > 0) {
        const bool sent = send_chunk(relay, nullptr, relay.carry.data, relay.carry.length);
        relay.carry.length = 0;
        if (!sent) {
            return fail_sending(relay);
        }
    }
    char last[size_word_capacity];
    const int length = static_cast<int>(format_bounded(last, sizeof last, "0%s", relay.header_end));
    if (send_all(relay.client, last, length) != 1) {
        return fail_sending(relay);
    }
    consume_trailer(relay);
    return 1;
}

// One chunk per pass: its size line, then its data from the working buffer, the server, or
// both.
int relay_chunks(ChunkRelay& relay) {
    for (;;) {
        int dropped = 0;
        while (relay.used > 0 && dropped < relay.line_end_length && is_line_break(relay.work[0])) {
            drop_front(relay, 1);
            ++dropped;
        }
        const int line_length = read_size_line(relay, dropped);
        if (line_length < 0) {
            return -1;
        }
        char word[size_word_capacity];
        long long size = 0;
        if (take_size_word(relay, line_length, word, &size) < 0) {
            return -1;
        }
        drop_front(relay, line_length + relay.line_end_length);
        if (size == 0) {
            return finish_body(relay);
        }
        int result;
        if (relay.used >= size) {
            const int chunk = static_cast<int>(size);
            result = relay_piece(relay, relay.work, chunk, word);
            if (result > 0) {
                drop_front(relay, chunk);
            }
        } else {
            result = 1;
            const int in_hand = relay.used;
            if (in_hand > 0) {
                result = relay_piece(relay, relay.work, in_hand, nullptr);
                relay.used = 0;
                relay.work[0] = '\0';
            }
            if (result > 0) {
                result = relay_chunk_from_server(relay, size - in_hand);
                if (result == 0) {
                    return 1;
                }
            }
        }
        if (result < 0) {
            return -1;
        }
        if (std::strncmp(relay.mark, "disconnect", 10) == 0) {
            return 1;
        }
    }
}

int run_chunk_relay(socket_t client, socket_t server, char* body_head, int body_head_count,
                    const char* header_end, char* message, const TagSwitchList* tug_job) {
    ChunkRelay relay{};
    relay.client = client;
    relay.server = server;
    relay.work = body_head;
    relay.used = std::clamp(body_head_count, 0, body_head_size - 1);
    relay.header_end = header_end;
    const int end_length = static_cast<int>(length_bounded(header_end, header_end_capacity));
    // Only the three blank-line forms have a line end: their second half.
    if (end_length != 2 && end_length != 4) {
        return fail(message, chunked_error);
    }
    relay.line_end_length = end_length / 2;
    relay.line_end = header_end + relay.line_end_length;
    relay.message = message;
    relay.tug_job = tug_job;
    if (tug_job != nullptr) {
        relay.filter = std::make_unique<FilterBuffers>();
        relay.carry = Piece{relay.filter->carry, 0};
        relay.carry.data[0] = '\0';
        relay.frame_capacity = filter_output_size + frame_overhead;
    } else {
        relay.frame_capacity = body_head_size + frame_overhead;
    }
    relay.frame = std::make_unique<char[]>(static_cast<std::size_t>(relay.frame_capacity));
    relay.work[relay.used] = '\0';
    return relay_chunks(relay);
}

void write_short_message(char* message, const char* text_to_show) {
    copy_bounded(message, message_capacity, text_to_show);
}

}  // namespace

int relay_chunked_body(socket_t client, socket_t server, char* body_head, int body_head_count,
                       const char* header_end, char* message) {
    return run_chunk_relay(client, server, body_head, body_head_count, header_end, message,
                           nullptr);
}

int relay_chunked_body_filtered(socket_t client, socket_t server, char* body_head,
                                int body_head_count, const char* header_end, char* message,
                                const TagSwitchList& tug_job) {
    return run_chunk_relay(client, server, body_head, body_head_count, header_end, message,
                           &tug_job);
}

int relay_html_body_filtered(socket_t client, socket_t server, char* read_buffer,
                             const char* body_head, int body_head_count, int* remaining,
                             char* message, const TagSwitchList& tug_job) {
    auto filter = std::make_unique<FilterBuffers>();
    Piece carry{filter->carry, 0};
    carry.data[0] = '\0';

    auto send_carry = [&](const char* failure) {
        if (carry.length > 0 && send_all(client, carry.data, carry.length) == -1) {
            write_short_message(message, failure);
            return false;
        }
        // A send that only timed out is not noticed: the client may yet catch up, and the
        // text is not sent twice.
        carry.length = 0;
        carry.data[0] = '\0';
        return true;
    };

    // One piece through the neutraliser, its output sent, then the flush rule.
    auto filter_piece = [&](char* data, int count) {
        Piece piece{data, count};
        Piece output{filter->output, 0};
        const int result = neutralise_piece(piece, output, carry, tug_job, message);
        if (result < 0) {
            return false;
        }
        if (result == 1 && send_all(client, output.data, output.length) != 1) {
            write_short_message(message, "no3");
            return false;
        }
        if (carry.length > 0 &&
            (!carry_may_continue_a_tag(carry) || carry.length > carry_flush_length)) {
            return send_carry("no4a");
        }
        return true;
    };

    // The body head is the first piece. Held back whole until the server sent more, it would
    // go out unneutralised when nothing more comes.
    if (body_head_count > 0) {
        std::vector<char> head(body_head, body_head + body_head_count);
        if (!filter_piece(head.data(), body_head_count)) {
            return -1;
        }
    }

    char mark[disconnect_mark_capacity] = "";
    int wanted = read_size;
    while (*remaining != 0) {
        if (*remaining > 0 && *remaining < wanted) {
            wanted = *remaining;
        }
        const int got = receive_block(server, read_buffer, wanted, mark);
        if (got == 0) {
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
        if (std::strncmp(mark, "disconnect", 10) == 0) {
            return send_carry("no4b") ? 1 : -1;
        }
    }
    return send_carry("no4b") ? 0 : -1;
}

int filter_body_in_hand(socket_t client, const char* body_head, int body_head_count, char* message,
                        const TagSwitchList& tug_job) {
    auto page = std::make_unique<char[]>(filter_output_size);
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
        std::memcpy(page.get(), body_head + at, static_cast<std::size_t>(segment));
        page[segment] = '\0';
        const int expanded = neutralise_text(page.get(), segment, tug_job);
        if (send_all(client, page.get(), expanded) != 1) {
            write_short_message(message, "no3");
            return -1;
        }
        at += segment;
    }
    return 1;
}

}  // namespace tarnovex
