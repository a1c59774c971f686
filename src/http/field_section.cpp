#include "http/field_section.h"

#include <climits>
#include <cstring>
#include <string_view>

#include "common/blank_line.h"
#include "common/bounded_text.h"
#include "common/char_class.h"
#include "common/number_text.h"

namespace tarnovex {
namespace {

// In the order of blank_line_forms, whose entry is the style's blank line.
enum class LineStyle { crlf, lf, cr };

// Visible characters, blanks, tabs and obs-text: what a field value or a reason may hold.
bool is_value_char(char c) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the test against 0x20;
    // as unsigned they pass as obs-text.
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// 1*DIGIT that fits an int, else -1.
int content_length_value(std::string_view text) {
    return static_cast<int>(plain_digits_value(text, INT_MAX));
}

// The lines of a head, each ended by the message's own line end; a CR or LF that is not
// part of one is reported instead of being taken for a line end.
class HeadLines {
  public:
    HeadLines(const char* data, int count, LineStyle style)
        : data_(data), count_(count), style_(style) {}

    // 1 with [start, start + length) the line without its end and *next behind its end;
    // 0 when the bytes end before the line does; -1 at a stray CR or LF or a zero byte.
    int next(int from, int* length, int* next) const {
        for (int i = from; i < count_; ++i) {
            const char c = data_[i];
            if (c == '\0') {
                return -1;
            }
            if (c != '\r' && c != '\n') {
                continue;
            }
            switch (style_) {
                case LineStyle::crlf:
                    // A good CR LF pair is consumed at its CR, so an LF met here has no CR before
                    // it.
                    if (c == '\n') {
                        return -1;
                    }
                    // The CR is the last byte in hand. Whether an LF follows is not known yet, so
                    // the line counts as unfinished rather than broken.
                    if (i + 1 >= count_) {
                        return 0;
                    }
                    if (data_[i + 1] != '\n') {
                        return -1;
                    }
                    *length = i - from;
                    *next = i + 2;
                    return 1;
                case LineStyle::lf:
                    if (c == '\r') {
                        return -1;
                    }
                    break;
                case LineStyle::cr:
                    if (c == '\n') {
                        return -1;
                    }
                    break;
            }
            *length = i - from;
            *next = i + 1;
            return 1;
        }
        return 0;
    }

  private:
    const char* data_;
    int count_;
    LineStyle style_;
};

bool valid_status_line(std::string_view line) {
    // "HTTP/1.x ddd" then the end or a blank and a reason.
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || !is_digit(line[7]) || line[8] != ' ' ||
        !is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11])) {
        return false;
    }
    if (line.size() == 12) {
        return true;
    }
    if (line[12] != ' ') {
        return false;
    }
    for (char c : line.substr(13)) {
        if (!is_value_char(c)) {
            return false;
        }
    }
    return true;
}

// Refuses just an empty line and control characters other than tab; method, target and version are
// not looked at here.
bool valid_request_line(std::string_view line) {
    if (line.empty()) {
        return false;
    }
    for (char c : line) {
        if (!is_value_char(c)) {
            return false;
        }
    }
    return true;
}

// A field line: token, colon, value. Records the framing fields in `head`.
HeadVerdict check_field_line(std::string_view line, MessageHead& head) {
    std::size_t name_length = 0;
    while (name_length < line.size() && is_token_char(line[name_length])) {
        ++name_length;
    }
    // The name ends at the first character that is no token character, and that must be the colon.
    // "Host : a" stops at the blank and a folded line has a name length of 0, so both are
    // malformed.
    if (name_length == 0 || name_length >= line.size() || line[name_length] != ':') {
        return HeadVerdict::malformed;
    }
    const std::string_view name = line.substr(0, name_length);
    const std::string_view raw_value = line.substr(name_length + 1);
    for (char c : raw_value) {
        if (!is_value_char(c)) {
            return HeadVerdict::malformed;
        }
    }
    const std::string_view value = without_blanks(raw_value);
    ++head.field_count;
    if (equal_ignoring_case(name, "Content-Length")) {
        // One line, one value: a list, even of equal values, is a second reading waiting
        // to happen.
        if (head.content_length >= 0) {
            return HeadVerdict::bad_length;
        }
        head.content_length = content_length_value(value);
        if (head.content_length < 0) {
            return HeadVerdict::bad_length;
        }
    } else if (equal_ignoring_case(name, "Transfer-Encoding")) {
        // The whole value is compared, so a list such as "gzip, chunked" is refused just like a
        // second coding line.
        if (head.chunked || !equal_ignoring_case(value, "chunked")) {
            return HeadVerdict::bad_coding;
        }
        head.chunked = true;
    }
    return HeadVerdict::ok;
}

// Gives back the position unchanged when there is nothing to skip. skip_token does the same, and
// its callers take an unmoved position to mean an empty token.
int skip_blanks(const char* line, int at, int length) {
    while (at < length && is_blank(line[at])) {
        ++at;
    }
    return at;
}

int skip_token(const char* line, int at, int length) {
    while (at < length && is_token_char(line[at])) {
        ++at;
    }
    return at;
}

// A quoted string from its opening quote; the position behind its closing quote, or -1.
int skip_quoted(const char* line, int at, int length) {
    // The first step passes the opening quote, which the caller has already seen.
    for (++at; at < length; ++at) {
        const char c = line[at];
        if (c == '"') {
            return at + 1;
        }
        // A backslash takes the next character with it, so an escaped quote does not close the
        // string. A backslash at the end of the line has nothing to take and fails.
        if (c == '\\') {
            if (++at >= length || !is_value_char(line[at])) {
                return -1;
            }
        } else if (!is_value_char(c)) {
            return -1;
        }
    }
    return -1;
}

// *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ) up to the end of the line:
// an extension means nothing to us, but a line that is not made of them is no size line.
bool valid_chunk_extensions(const char* line, int at, int length) {
    // With nothing behind the digits the loop does not run and the line is accepted. For ";a=1;b"
    // the first round takes name a and value 1, the second takes name b without a value.
    while (at < length) {
        at = skip_blanks(line, at, length);
        if (at >= length || line[at] != ';') {
            return false;
        }
        at = skip_blanks(line, at + 1, length);
        const int name_end = skip_token(line, at, length);
        if (name_end == at) {
            return false;
        }
        at = skip_blanks(line, name_end, length);
        if (at < length && line[at] == '=') {
            at = skip_blanks(line, at + 1, length);
            const int value_end = at < length && line[at] == '"' ? skip_quoted(line, at, length)
                                                                 : skip_token(line, at, length);
            // Covers both failures at once: skip_quoted gives -1 for a broken string, and
            // skip_token gives the position itself for a missing value.
            if (value_end <= at) {
                return false;
            }
            at = value_end;
        }
    }
    return true;
}

}  // namespace

bool is_valid_field_line(const char* line, int length) {
    // A throwaway head makes each line stand alone. Framing verdicts such as bad_length are not
    // malformed, so they pass: the question here is syntax alone.
    MessageHead ignored;
    return check_field_line(std::string_view(line, static_cast<std::size_t>(length)), ignored) !=
           HeadVerdict::malformed;
}

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) {
        return true;
    }
    // strchr also finds the terminating zero of its string, so without the first test a zero byte
    // would count as a token character.
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The verdict starts as incomplete, so the early returns that set none ask for more bytes. The
// caller can call again from the first byte with a longer buffer, since nothing is remembered.
MessageHead check_message_head(const char* data, int count, MessageKind kind) {
    MessageHead head;
    // The first CR or LF decides the message's line end.
    int first_end = 0;
    while (first_end < count && data[first_end] != '\r' && data[first_end] != '\n') {
        if (data[first_end] == '\0') {
            head.verdict = HeadVerdict::malformed;
            return head;
        }
        ++first_end;
    }
    if (first_end >= count) {
        return head;
    }
    LineStyle style = LineStyle::lf;
    // A CR at the very end could be a lone CR or half of CR LF. Deciding now would make the style
    // depend on how the bytes arrived.
    if (data[first_end] == '\r') {
        if (first_end + 1 >= count) {
            return head;
        }
        style = data[first_end + 1] == '\n' ? LineStyle::crlf : LineStyle::cr;
    }
    head.header_end = blank_line_forms[static_cast<int>(style)];
    // The blank line form is the line end twice, so its second half is one line end: "\r\n\r\n"
    // has length 4, and 2 characters in lies "\r\n".
    head.line_end = head.header_end + std::strlen(head.header_end) / 2;

    const std::string_view first_line(data, static_cast<std::size_t>(first_end));
    const bool first_ok = kind == MessageKind::response ? valid_status_line(first_line)
                                                        : valid_request_line(first_line);
    if (!first_ok) {
        head.verdict = HeadVerdict::malformed;
        return head;
    }
    head.first_line_length = first_end + static_cast<int>(std::strlen(head.line_end));

    const HeadLines lines(data, count, style);
    HeadVerdict framing = HeadVerdict::ok;
    int at = head.first_line_length;
    for (;;) {
        int length = 0;
        int next = 0;
        const int found = lines.next(at, &length, &next);
        if (found == 0) {
            head.verdict = HeadVerdict::incomplete;
            return head;
        }
        if (found < 0) {
            head.verdict = HeadVerdict::malformed;
            return head;
        }
        // An empty line ends the head, and next lies behind it, where a body would start. For
        // "HTTP/1.1 200 OK\r\n\r\n" the first line takes 17 bytes and head_length becomes 19.
        if (length == 0) {
            head.head_length = next;
            break;
        }
        const HeadVerdict verdict =
            check_field_line(std::string_view(data + at, static_cast<std::size_t>(length)), head);
        if (verdict == HeadVerdict::malformed) {
            head.verdict = verdict;
            return head;
        }
        // A syntax fault further down outranks a framing fault: both refuse, but the
        // message tells which.
        if (verdict != HeadVerdict::ok && framing == HeadVerdict::ok) {
            framing = verdict;
        }
        at = next;
    }
    head.verdict = framing;
    return head;
}

// Writes size just on ok. For "1a;x=1" two digits are read, the extension is accepted and size
// becomes 26.
ChunkSizeVerdict parse_chunk_size_line(const char* line, int length, long long* size) {
    if (length > chunk_size_line_limit) {
        return ChunkSizeVerdict::no_size;
    }
    const HexText number = read_hex_digits(
        std::string_view(line, static_cast<std::size_t>(length > 0 ? length : 0)), LLONG_MAX);
    const int at = static_cast<int>(number.digits);
    if (at == 0) {
        // Tells a missing size word from a wrong one: an empty line or a leading blank is no_size,
        // while "xyz" is not_hex.
        return length == 0 || is_blank(line[0]) ? ChunkSizeVerdict::no_size
                                                : ChunkSizeVerdict::not_hex;
    }
    if (at >= chunk_size_line_limit) {
        return ChunkSizeVerdict::no_size;
    }
    // Tested before the ceiling, so a line with both a bad extension and too large a number is
    // reported as not_hex.
    if (!valid_chunk_extensions(line, at, length)) {
        return ChunkSizeVerdict::not_hex;
    }
    if (number.above_ceiling) {
        return ChunkSizeVerdict::too_large;
    }
    *size = number.value;
    return ChunkSizeVerdict::ok;
}

}  // namespace tarnovex
