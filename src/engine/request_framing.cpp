// How a request's body is framed, looked at with the field names in any letter case, and the
// chunked request body relay. The header scanners know four letter-case forms of a name; the
// framing of a body must not depend on how a client spells it, or a body could pass unseen
// and be read as the next request.
#include <climits>
#include <cstring>
#include <string_view>

#include "common/bounded_text.h"
#include "common/number_text.h"
#include "common/texts.h"
#include "engine/client_connection.h"
#include "engine/counters.h"
#include "http/header_rules.h"

namespace tarnovex {
namespace {

constexpr int chunk_line_limit = 4096;  // size line with its extensions

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// One field line of a header block: where it starts, where the next begins, name and value.
struct FieldLine {
    char* start;
    char* next;
    std::string_view name;
    std::string_view value;
};

// Lines end with the last character of header_end (LF, or CR for CR CR messages); the line
// that is empty is the end of the block.
class FieldLines {
  public:
    FieldLines(char* block, const char* header_end)
        : at_(block),
          terminator_(header_end[0] == '\0' ? '\n' : header_end[std::strlen(header_end) - 1]) {}

    bool next(FieldLine* line) {
        while (*at_ != '\0') {
            char* start = at_;
            char* close = std::strchr(start, terminator_);
            char* next = close == nullptr ? start + std::strlen(start) : close + 1;
            at_ = next;
            const std::string_view text(start, static_cast<std::size_t>(next - start));
            if (trimmed(text).empty()) {
                ended_early_ = *at_ != '\0';
                return false;
            }
            const std::size_t colon = text.find(':');
            if (colon == std::string_view::npos) {
                continue;
            }
            *line = FieldLine{start, next, text.substr(0, colon), trimmed(text.substr(colon + 1))};
            return true;
        }
        return false;
    }

    // True when an empty line came before the end of the block: with mixed line ends a
    // peer may see the header end there, and the lines behind it as another message.
    bool ended_early() const { return ended_early_; }

  private:
    char* at_;
    char terminator_;
    bool ended_early_ = false;
};

// 1*DIGIT that fits an int, else -1.
int plain_digits_value(std::string_view text) {
    if (text.empty()) {
        return -1;
    }
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return -1;
        }
        value = value * 10 + (c - '0');
        if (value > INT_MAX) {
            return -1;
        }
    }
    return static_cast<int>(value);
}

// Follows the framing of a chunked body byte by byte (chunk data in runs), so the relay
// knows where the body ends without holding more than one block.
struct ChunkedReader {
    enum class State { size_line, data, data_end, trailer, done };
    State state = State::size_line;
    long long chunk_left = 0;
    long long size = 0;
    int line_length = 0;
    int trailer_length = 0;
    bool digits = false;
    bool size_ended = false;  // an extension or blanks follow the size
    bool line_has_text = false;

    // Consumes bytes of data[0, count) up to the end of the body; the count consumed, or -1
    // when the framing is broken.
    int feed(const char* data, int count) {
        int used = 0;
        while (used < count && state != State::done) {
            if (state == State::data) {
                const long long run = chunk_left < count - used ? chunk_left : count - used;
                used += static_cast<int>(run);
                chunk_left -= run;
                if (chunk_left == 0) {
                    state = State::data_end;
                    line_length = 0;
                }
                continue;
            }
            if (!take(data[used])) {
                return -1;
            }
            ++used;
        }
        return used;
    }

    bool take(char c) {
        switch (state) {
            case State::size_line:
                if (++line_length > chunk_line_limit) {
                    return false;
                }
                if (c == '\n') {
                    if (!digits) {
                        return false;
                    }
                    line_length = 0;
                    if (size == 0) {
                        state = State::trailer;
                        line_has_text = false;
                    } else {
                        state = State::data;
                        chunk_left = size;
                    }
                    return true;
                }
                if (c == '\r' || size_ended) {
                    return true;
                }
                if (c == ';' || c == ' ' || c == '\t') {
                    size_ended = true;
                    return true;
                }
                if (hex_digit(c) < 0 || size > (LLONG_MAX >> 8)) {
                    return false;
                }
                size = size * 16 + hex_digit(c);
                digits = true;
                return true;
            case State::data_end:
                if (c == '\r' && line_length == 0) {
                    line_length = 1;
                    return true;
                }
                if (c != '\n') {
                    return false;
                }
                state = State::size_line;
                line_length = 0;
                size = 0;
                digits = false;
                size_ended = false;
                return true;
            case State::trailer:
                if (++trailer_length > header_capacity) {
                    return false;
                }
                if (c == '\n') {
                    state = line_has_text ? State::trailer : State::done;
                    line_has_text = false;
                } else if (c != '\r') {
                    line_has_text = true;
                }
                return true;
            default:
                return false;
        }
    }
};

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

}  // namespace

int examine_request_framing(const char* header_block, const char* header_end, int* content_length,
                            bool* chunked) {
    int length = -1;
    bool transfer_coded = false;
    bool framing_ok = true;
    FieldLines lines(const_cast<char*>(header_block), header_end);
    FieldLine line;
    while (lines.next(&line)) {
        if (equal_ignoring_case(line.name, "Transfer-Encoding")) {
            // A second line would add a second coding: only one "chunked" can be relayed.
            if (transfer_coded || !equal_ignoring_case(line.value, "chunked")) {
                framing_ok = false;
            }
            transfer_coded = true;
        } else if (equal_ignoring_case(line.name, "Content-Length")) {
            std::string_view values = line.value;
            for (;;) {
                const std::size_t comma = values.find(',');
                const int value = plain_digits_value(trimmed(values.substr(0, comma)));
                if (value < 0 || (length >= 0 && value != length)) {
                    framing_ok = false;
                }
                length = value;
                if (comma == std::string_view::npos) {
                    break;
                }
                values.remove_prefix(comma + 1);
            }
        }
    }
    if (!framing_ok || lines.ended_early()) {
        return -1;
    }
    *chunked = transfer_coded;
    *content_length = transfer_coded ? -1 : length;
    return 1;
}

void remove_field_any_case(char* header_block, const char* header_end, const char* name) {
    for (;;) {
        FieldLines lines(header_block, header_end);
        FieldLine line;
        bool removed = false;
        while (lines.next(&line)) {
            if (equal_ignoring_case(line.name, name)) {
                std::memmove(line.start, line.next, std::strlen(line.next) + 1);
                removed = true;
                break;
            }
        }
        if (!removed) {
            return;
        }
    }
}

void set_host_field(char* header_block, const char* header_end, const char* authority) {
    int host_lines = 0;
    bool same = false;
    FieldLines lines(header_block, header_end);
    FieldLine line;
    while (lines.next(&line)) {
        if (equal_ignoring_case(line.name, "Host")) {
            ++host_lines;
            same = equal_ignoring_case(line.value, authority);
        }
    }
    if (host_lines == 1 && same) {
        return;
    }
    remove_field_any_case(header_block, header_end, "Host");
    edit_header_field(header_block, text(word_add), "Host", "Host", "Host", "Host", authority,
                      header_end);
}

bool block_is_whole(const char* block, const char* header_end) {
    const char* line_end = line_end_of(header_end);
    if (line_end == nullptr) {
        return false;
    }
    if (std::strcmp(block, line_end) == 0) {
        return true;
    }
    const std::size_t length = std::strlen(block);
    const std::size_t end_length = std::strlen(header_end);
    return length >= end_length && std::strcmp(block + length - end_length, header_end) == 0;
}

int relay_chunked_request_body(ClientConnection& c) {
    ChunkedReader reader;
    const int in_hand = reader.feed(c.body_head, c.body_head_count);
    if (in_hand < 0) {
        format_bounded(c.message, message_capacity, "%s", text(1658));
        return -1;
    }
    // Bytes behind the end of the body are not part of this request.
    c.body_head_count = in_hand;
    if (!send_to_upstream(c, c.body_head, in_hand)) {
        return -1;
    }
    while (reader.state != ChunkedReader::State::done) {
        const int wanted =
            reader.state == ChunkedReader::State::data
                ? static_cast<int>(reader.chunk_left < counted_block_size ? reader.chunk_left
                                                                          : counted_block_size)
                : 1;
        char mark[disconnect_mark_capacity] = {};
        const int got = receive_block(c.client_socket, c.receive_buffer, wanted, mark);
        if (got <= 0) {
            return 1;
        }
        const int used = reader.feed(c.receive_buffer, got);
        if (used < 0) {
            format_bounded(c.message, message_capacity, "%s", text(1658));
            return -1;
        }
        if (!send_to_upstream(c, c.receive_buffer, used)) {
            return -1;
        }
        if (starts_with(mark, "disconnect")) {
            return 1;
        }
    }
    return 1;
}

}  // namespace tarnovex
