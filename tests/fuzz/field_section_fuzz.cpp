// Any bytes through the head checker, the chunk size line reader and the chunked body
// reader, with what must hold however the bytes arrive. The first byte picks a request
// (even) or a response (odd) head.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/chunked_body.h"
#include "http/field_section.h"

using namespace tarnovex;

namespace {

constexpr std::size_t longest_input = 65536;
constexpr int cut_points = 8;
constexpr int size_line_bytes = 120;

bool same_head(const MessageHead& a, const MessageHead& b) {
    return a.verdict == b.verdict && a.header_end == b.header_end && a.line_end == b.line_end &&
           a.first_line_length == b.first_line_length && a.head_length == b.head_length &&
           a.content_length == b.content_length && a.chunked == b.chunked &&
           a.field_count == b.field_count;
}

MessageHead check(const char* data, int count, MessageKind kind) {
    // A buffer of exactly the prefix, so a read past it is caught.
    auto copy = std::make_unique<char[]>(static_cast<std::size_t>(count));
    std::memcpy(copy.get(), data, static_cast<std::size_t>(count));
    MessageHead head = check_message_head(copy.get(), count, kind);
    return head;
}

// Where the first blank line of any form ends, as the header receive looks for them; -1
// when there is none.
int first_blank_line_end(std::string_view bytes) {
    int earliest = -1;
    for (std::string_view form : {"\r\n\r\n", "\n\n", "\r\r"}) {
        const std::size_t at = bytes.find(form);
        if (at != std::string_view::npos) {
            const int end = static_cast<int>(at + form.size());
            if (earliest < 0 || end < earliest) {
                earliest = end;
            }
        }
    }
    return earliest;
}

// The verdict cannot depend on where the bytes stopped arriving. A prefix either lacks
// what decides the head (incomplete), or it reads exactly as the whole. A head that reached
// its blank line is incomplete in every shorter prefix, and a prefix that holds a blank line
// of any form is decided: the header receive stops there, and must not be told "incomplete"
// for bytes that one write more would have made a message.
void check_arrival(std::string_view bytes, MessageKind kind, const MessageHead& whole) {
    const int count = static_cast<int>(bytes.size());
    const bool reached_blank_line = whole.verdict == HeadVerdict::ok ||
                                    whole.verdict == HeadVerdict::bad_length ||
                                    whole.verdict == HeadVerdict::bad_coding;
    if (reached_blank_line && (whole.head_length < 1 || whole.head_length > count)) {
        __builtin_trap();
    }
    std::vector<int> cuts;
    for (int i = 1; i <= cut_points; ++i) {
        cuts.push_back(static_cast<int>(static_cast<long long>(count) * i / (cut_points + 1)));
    }
    if (reached_blank_line) {
        cuts.push_back(whole.head_length - 1);
        cuts.push_back(whole.head_length);
    }
    const int blank_end = first_blank_line_end(bytes);
    if (blank_end > 0) {
        cuts.push_back(blank_end);
    }
    if (blank_end > 0 && whole.verdict == HeadVerdict::incomplete) {
        __builtin_trap();
    }
    bool decided_before = false;
    int decided_at = 0;
    std::sort(cuts.begin(), cuts.end());
    for (int cut : cuts) {
        if (cut < 0 || cut > count) {
            continue;
        }
        const MessageHead part = check(bytes.data(), cut, kind);
        if (part.verdict == HeadVerdict::incomplete) {
            // Once decided, more bytes cannot undecide it.
            if (decided_before && cut > decided_at) {
                __builtin_trap();
            }
            if (reached_blank_line && cut >= whole.head_length) {
                __builtin_trap();
            }
            if (blank_end > 0 && cut >= blank_end) {
                __builtin_trap();
            }
            continue;
        }
        if (!same_head(part, whole)) {
            __builtin_trap();
        }
        if (reached_blank_line && cut < whole.head_length) {
            __builtin_trap();
        }
        if (!decided_before) {
            decided_before = true;
            decided_at = cut;
        }
    }
}

bool is_token(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `lowered` is in lower case already.
bool same_ignoring_case(std::string_view name, std::string_view lowered) {
    if (name.size() != lowered.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (lower(name[i]) != lowered[i]) {
            return false;
        }
    }
    return true;
}

// An accepted head is lines of the message's own line end and nothing else: no zero byte,
// no CR or LF of another meaning, token names directly followed by a colon, and the
// framing fields the checker reports are the only ones there are, in any letter case.
void check_accepted_head(std::string_view bytes, MessageKind kind, const MessageHead& head) {
    if (head.header_end == nullptr || head.line_end == nullptr) {
        __builtin_trap();
    }
    const std::string_view line_end(head.line_end);
    const std::string_view header_end(head.header_end);
    const std::string_view text = bytes.substr(0, static_cast<std::size_t>(head.head_length));
    if (text.size() < header_end.size() ||
        text.substr(text.size() - header_end.size()) != header_end) {
        __builtin_trap();
    }
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t close = text.find(line_end, at);
        if (close == std::string_view::npos) {
            __builtin_trap();
        }
        lines.push_back(text.substr(at, close - at));
        at = close + line_end.size();
    }
    if (lines.size() < 2 || !lines.back().empty() ||
        static_cast<int>(lines.front().size() + line_end.size()) != head.first_line_length ||
        static_cast<int>(lines.size()) - 2 != head.field_count) {
        __builtin_trap();
    }
    for (std::string_view line : lines) {
        for (char c : line) {
            if (c == '\0' || c == '\r' || c == '\n') {
                __builtin_trap();
            }
        }
    }
    const std::string_view first = lines.front();
    if (kind == MessageKind::response &&
        (first.size() < 12 || first.substr(0, 7) != "HTTP/1." || first[8] != ' ' ||
         (first.size() > 12 && first[12] != ' '))) {
        __builtin_trap();
    }
    int length_lines = 0;
    int coding_lines = 0;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const std::string_view line = lines[i];
        std::size_t name = 0;
        while (name < line.size() && is_token(line[name])) {
            ++name;
        }
        if (name == 0 || name >= line.size() || line[name] != ':') {
            __builtin_trap();
        }
        std::string_view value = line.substr(name + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        if (same_ignoring_case(line.substr(0, name), "content-length")) {
            ++length_lines;
            // The length the relays count down is the one the line says, digits only.
            long long number = 0;
            for (char c : value) {
                if (c < '0' || c > '9' || number > 1LL << 40) {
                    __builtin_trap();
                }
                number = number * 10 + (c - '0');
            }
            if (value.empty() || number != head.content_length) {
                __builtin_trap();
            }
        }
        if (same_ignoring_case(line.substr(0, name), "transfer-encoding")) {
            ++coding_lines;
            if (!same_ignoring_case(value, "chunked")) {
                __builtin_trap();
            }
        }
    }
    if (length_lines != (head.content_length >= 0 ? 1 : 0) ||
        coding_lines != (head.chunked ? 1 : 0)) {
        __builtin_trap();
    }
}

// The size line reader reads the line it is given and nothing beyond.
void check_size_line(std::string_view bytes) {
    const std::size_t whole = bytes.size() < size_line_bytes ? bytes.size() : size_line_bytes;
    std::size_t first_line = bytes.find_first_of("\r\n");
    if (first_line == std::string_view::npos || first_line > whole) {
        first_line = whole;
    }
    for (std::size_t length : {whole, first_line}) {
        auto line = std::make_unique<char[]>(length);
        std::memcpy(line.get(), bytes.data(), length);
        long long size = -1;
        const ChunkSizeVerdict verdict =
            parse_chunk_size_line(line.get(), static_cast<int>(length), &size);
        if (verdict == ChunkSizeVerdict::ok &&
            (size < 0 || length > static_cast<std::size_t>(chunk_size_line_limit) ||
             !std::isxdigit(static_cast<unsigned char>(line[0])))) {
            __builtin_trap();
        }
    }
}

struct ReaderEnd {
    ChunkedBodyReader::State state;
    ChunkedBodyReader::Fault fault;
    long long consumed;
    long long chunk_left;
    long long chunk_size;
    std::string size_word;
    int trailer_length;
    std::string data;

    bool operator==(const ReaderEnd&) const = default;
};

bool finished(const ChunkedBodyReader& reader) {
    return reader.state() == ChunkedBodyReader::State::done ||
           reader.state() == ChunkedBodyReader::State::broken;
}

// Feeds bytes in pieces of `piece` (0: all at once) the way the relays do: each call up to
// the next change of state, again until the piece is used up or the body is over.
ReaderEnd read_body(std::string_view bytes, const char* line_end, std::size_t piece) {
    auto reader = std::make_unique<ChunkedBodyReader>(line_end);
    ReaderEnd end{};
    std::size_t at = 0;
    while (at < bytes.size() && !finished(*reader)) {
        const std::size_t length =
            piece == 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
        // No input is this long; saying so spares GCC's warning of a copy past any object.
        if (length > static_cast<std::size_t>(PTRDIFF_MAX)) {
            __builtin_trap();
        }
        // A piece of its own, so a read past it is caught.
        auto copy = std::make_unique<char[]>(length);
        std::memcpy(copy.get(), bytes.data() + at, length);
        std::size_t used = 0;
        while (used < length && !finished(*reader)) {
            const bool in_data = reader->state() == ChunkedBodyReader::State::data;
            const int taken = reader->feed(copy.get() + used, static_cast<int>(length - used));
            if (taken <= 0 || static_cast<std::size_t>(taken) > length - used) {
                __builtin_trap();
            }
            if (in_data) {
                end.data.append(copy.get() + used, static_cast<std::size_t>(taken));
            }
            used += static_cast<std::size_t>(taken);
        }
        at += used;
        if (used < length && !finished(*reader)) {
            __builtin_trap();
        }
    }
    // Nothing is taken once the body is over.
    if (finished(*reader)) {
        const char more[] = "0\r\n\r\n";
        if (reader->feed(more, 5) != 0) {
            __builtin_trap();
        }
    }
    end.state = reader->state();
    end.fault = reader->fault();
    end.consumed = static_cast<long long>(at);
    end.chunk_left = reader->chunk_left();
    end.chunk_size = reader->chunk_size();
    end.size_word = reader->size_word();
    end.trailer_length = reader->trailer_length();
    return end;
}

void check_reader(std::string_view bytes, const char* line_end) {
    const ReaderEnd whole = read_body(bytes, line_end, 0);
    if (read_body(bytes, line_end, 1) != whole || read_body(bytes, line_end, 7) != whole) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const MessageKind kind = (data[0] & 1) != 0 ? MessageKind::response : MessageKind::request;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1,
                                 std::min(size - 1, longest_input));
    const int count = static_cast<int>(bytes.size());

    const MessageHead whole = check(bytes.data(), count, kind);
    check_arrival(bytes, kind, whole);
    if (whole.verdict == HeadVerdict::ok) {
        check_accepted_head(bytes, kind, whole);
    }
    check_size_line(bytes);
    for (const char* line_end : {"\r\n", "\n", "\r"}) {
        check_reader(bytes, line_end);
    }
    // The body as the handler reads it: behind an accepted head, with its line end.
    if (whole.verdict == HeadVerdict::ok) {
        check_reader(bytes.substr(static_cast<std::size_t>(whole.head_length)), whole.line_end);
    }
    return 0;
}
