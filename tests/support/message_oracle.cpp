/*
 * Splits streams of HTTP/1 messages the way different readers would, so that a test can tell
 * whether they agree on where each message ends. Requests go through a strict parser that records
 * every departure it checks for as a fault text and carries on while the framing can still be
 * followed. Responses go through a forgiving reader that can put either Transfer-Encoding or
 * Content-Length first, and the comparison functions run it both ways over the same bytes. Both
 * readers pass an offset into the stream along, and each step moves it to the start of what comes
 * next.
 */
#include "support/message_oracle.h"

#include <algorithm>
#include <cstdio>

namespace tarnovex::testing {
namespace {

bool is_tchar(unsigned char c) {
    // Explicit ranges keep the result independent of the locale, and bytes from 0x80 up do not
    // qualify.
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    // The empty case needs its own test because all_of is true for an empty range; without it the
    // line ": 5" would have a valid name.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return is_tchar(static_cast<unsigned char>(c));
    });
}

bool is_control(unsigned char c) {
    // The unsigned parameter keeps bytes from 0x80 up out of this range; as a signed char they
    // could be negative and pass as controls.
    return c < 0x20 || c == 0x7f;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    // A negative result means "not a hex digit", and the size loops use it as their stop
    // condition.
    return -1;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // Just the ASCII letters change, so names and codings compare alike under any locale.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string_view trim_blanks(std::string_view text) {
    // The strict reader trims with this, and it removes spaces and tabs alone: " 5\t" becomes "5",
    // but a vertical tab stays and later makes the value invalid.
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Every kind of white space and control byte, as the most forgiving readers skip them.
std::string_view trim_loosely(std::string_view text) {
    // A value of "\x0b" followed by "chunked" is still "chunked" after this, where trim_blanks
    // would keep the first byte.
    auto loose = [](char c) { return is_control(static_cast<unsigned char>(c)) || c == ' '; };
    while (!text.empty() && loose(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && loose(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool plain_digits(std::string_view text) {
    // Eighteen digits stay below 2^63, so std::stoull cannot throw on a text that passed. Signs,
    // inner blanks and lists such as "5, 5" fail.
    return !text.empty() && text.size() <= 18 && std::all_of(text.begin(), text.end(), is_digit);
}

bool is_framing_name(std::string_view lowered) {
    // The name must already be in lower case, as the comparison is exact.
    return lowered == "content-length" || lowered == "transfer-encoding";
}

// ---------------------------------------------------------------------------------------
// The strict reader

enum class LineEnd { crlf, lf, cr };

const char* line_end_text(LineEnd end) {
    return end == LineEnd::crlf ? "\r\n" : end == LineEnd::lf ? "\n" : "\r";
}

class StrictParser {
  public:
    // Just a view is held, so the bytes must outlive the parser.
    explicit StrictParser(std::string_view stream) : s_(stream) {}

    StrictReading read() {
        StrictReading reading;
        std::size_t at = 0;
        while (at < s_.size()) {
            StrictRequest request;
            request.begin = at;
            const bool go_on = read_one(at, request);
            // The request is stored even when reading stops at it, so the last entry may be
            // incomplete. An empty stream gives no entry at all.
            reading.requests.push_back(std::move(request));
            if (!go_on) {
                break;
            }
        }
        return reading;
    }

  private:
    enum class Line { whole, cut };

    void fault(StrictRequest& request, const std::string& why) {
        // Each text is kept once per request, so ten bare LFs in one header give a single fault.
        if (std::find(request.faults.begin(), request.faults.end(), why) == request.faults.end()) {
            request.faults.push_back(why);
        }
    }

    // One line ending with `end`; a CR or LF that is not part of it is a fault of `where`.
    Line read_line(std::size_t& at, LineEnd end, std::string_view& line, StrictRequest& request,
                   const char* where) {
        // On success `line` excludes its end and `at` stands behind it; on a cut both stay as they
        // were, though faults found on the way remain. With CR LF ends, "a\nb\r\n" gives the one
        // line "a\nb" and a fault for the bare LF.
        for (std::size_t i = at; i < s_.size(); ++i) {
            const char c = s_[i];
            bool ends = false;
            std::size_t next = i + 1;
            if (end == LineEnd::crlf) {
                if (c == '\r') {
                    // A CR as the last byte may still get its LF, so it counts as a cut and not as
                    // a bare CR.
                    if (i + 1 >= s_.size()) {
                        return Line::cut;
                    }
                    if (s_[i + 1] == '\n') {
                        ends = true;
                        next = i + 2;
                    } else {
                        // The scan goes on with the next byte, so "\r\r\n" is a line holding one
                        // CR. That line is not empty and therefore does not end the header.
                        fault(request, std::string("a bare CR in ") + where);
                    }
                } else if (c == '\n') {
                    fault(request, std::string("a bare LF in ") + where);
                }
            } else if (end == LineEnd::lf) {
                if (c == '\n') {
                    ends = true;
                } else if (c == '\r') {
                    fault(request, std::string("a CR in ") + where + " of an LF message");
                }
            } else {
                if (c == '\r') {
                    ends = true;
                } else if (c == '\n') {
                    fault(request, std::string("an LF in ") + where + " of a CR message");
                }
            }
            if (ends) {
                line = s_.substr(at, i - at);
                at = next;
                return Line::whole;
            }
        }
        return Line::cut;
    }

    // A field line that any reader could take for a framing field must be written as one:
    // a token name directly followed by the colon, at the start of a real line. The pieces
    // behind a bare CR or LF are lines to some readers as well.
    void check_disguises(std::string_view line, StrictRequest& request) {
        std::size_t start = 0;
        bool first = true;
        // The bound includes the size, so an empty piece behind a final CR or LF is visited too;
        // after the last piece `start` is size + 1 and the loop ends.
        while (start <= line.size()) {
            std::size_t stop = line.find_first_of("\r\n", start);
            if (stop == std::string_view::npos) {
                stop = line.size();
            }
            const std::string_view piece = line.substr(start, stop - start);
            const std::size_t colon = piece.find(':');
            const std::string_view raw_name = piece.substr(0, colon);
            std::string stripped;
            // Controls and spaces are dropped anywhere in the name, so "Content-Length ",
            // "\tContent-Length" and "Content-\x01Length" all come out as the framing name. The
            // raw form is then no token and is reported.
            for (char c : raw_name) {
                if (!is_control(static_cast<unsigned char>(c)) && c != ' ') {
                    stripped += c;
                }
            }
            // A proper framing line passes just as the first piece. In "X: a\nContent-Length: 5"
            // the second piece is well formed but still a fault, since it starts behind a bare LF.
            if (is_framing_name(lower(stripped)) &&
                !(first && colon != std::string_view::npos && is_token(raw_name))) {
                fault(request, "a disguised framing line \"" + printable(piece, 60) + "\"");
            }
            first = false;
            start = stop + 1;
        }
    }

    // Values are kept in order and with their duplicates, so that read_one can report repeated
    // lines.
    struct Fields {
        std::vector<std::string> content_length;
        std::vector<std::string> transfer_encoding;
    };

    // Field lines up to the empty line; false when the stream ends first.
    bool read_fields(std::size_t& at, LineEnd end, StrictRequest& request, Fields& fields,
                     bool trailer) {
        const char* where = trailer ? "the trailer" : "the header";
        for (;;) {
            std::string_view line;
            if (read_line(at, end, line, request, where) == Line::cut) {
                return false;
            }
            if (line.empty()) {
                return true;
            }
            // This runs before the early exits below, so folded lines and lines without a colon
            // are also searched for hidden framing names.
            check_disguises(line, request);
            if (line.find('\0') != std::string_view::npos) {
                fault(request, std::string("a NUL in ") + where);
            }
            // front() is valid because empty lines have returned above. The folded text is
            // reported and dropped, not joined to the field before it.
            if (is_blank(line.front())) {
                fault(request, std::string("a folded line in ") + where);
                continue;
            }
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) {
                fault(request, "a field line without a colon \"" + printable(line, 60) + "\"");
                continue;
            }
            const std::string_view name = line.substr(0, colon);
            if (!is_token(name)) {
                fault(request, "a field name that is not a token \"" + printable(name, 60) + "\"");
                continue;
            }
            const std::string lowered = lower(name);
            const std::string value(trim_blanks(line.substr(colon + 1)));
            // Framing fields in a trailer are reported but not stored, as the body has already
            // been measured by then.
            if (trailer && is_framing_name(lowered)) {
                fault(request, "a framing field in the trailer");
            } else if (lowered == "content-length") {
                fields.content_length.push_back(value);
            } else if (lowered == "transfer-encoding") {
                fields.transfer_encoding.push_back(value);
            }
        }
    }

    void check_request_line(std::string_view line, StrictRequest& request) {
        std::vector<std::string_view> words;
        std::size_t start = 0;
        for (;;) {
            // Splitting at every single space makes doubled spaces visible: "GET  / HTTP/1.1"
            // gives four words, one of them empty, and so fails the count.
            const std::size_t space = line.find(' ', start);
            words.push_back(line.substr(start, space - start));
            if (space == std::string_view::npos) {
                break;
            }
            start = space + 1;
        }
        // Controls other than these leave the line's three words where they are.
        const bool line_bytes =
            line.find_first_of(std::string_view("\0\t", 2)) != std::string_view::npos;
        if (words.size() != 3 || words[0].empty() || words[1].empty() || words[2].empty() ||
            !is_token(words[0]) || !words[2].starts_with("HTTP/") || line_bytes) {
            fault(request, "a request line another reader could split otherwise \"" +
                               printable(line, 80) + "\"");
        }
        // The method is recorded for a faulty line as well, so it may be empty or not a token.
        if (!words.empty()) {
            request.method = std::string(words[0]);
        }
    }

    // `cut` means the stream ended within the body, `broken` that its framing cannot be followed.
    // Reading stops after either.
    enum class Body { whole, cut, broken };

    Body read_chunked(std::size_t& at, LineEnd end, StrictRequest& request) {
        // For "5\r\nhello\r\n0\r\n\r\n" the offset from the start of the body goes to 3 behind the
        // size line, 8 behind the data, 10 behind its line end, 13 behind the zero size and 15
        // behind the empty trailer.
        for (;;) {
            std::string_view line;
            if (read_line(at, end, line, request, "a chunk size line") == Line::cut) {
                return Body::cut;
            }
            std::size_t i = 0;
            unsigned long long size = 0;
            // Sixteen hex digits fill 64 bits exactly, so the size cannot overflow. A seventeenth
            // digit is caught by the check after the loop, even when the leading ones are zeros.
            while (i < line.size() && hex_value(line[i]) >= 0 && i < 16) {
                size = size * 16 + static_cast<unsigned>(hex_value(line[i]));
                ++i;
            }
            if (i == 0 || (i < line.size() && hex_value(line[i]) >= 0)) {
                fault(request, "a chunk size line \"" + printable(line, 40) + "\"");
                return Body::broken;
            }
            if (!chunk_extensions_valid(line.substr(i))) {
                fault(request, "a chunk extension \"" + printable(line, 40) + "\"");
                return Body::broken;
            }
            if (size == 0) {
                Fields ignored;
                return read_fields(at, end, request, ignored, true) ? Body::whole : Body::cut;
            }
            // Comparing with the bytes left avoids `at + size`, which could wrap for a huge size.
            // `at` never exceeds the stream length here, so the subtraction cannot wrap either.
            if (s_.size() - at < size) {
                at = s_.size();
                return Body::cut;
            }
            at += static_cast<std::size_t>(size);
            const std::string_view after(line_end_text(end));
            const std::string_view have = s_.substr(at, after.size());
            // If what is there is just the beginning of the line end, nothing at all or a lone CR,
            // more bytes could complete it, and the body is cut. Any other bytes mean that the
            // size and the data do not match.
            if (have != after) {
                if (after.starts_with(have)) {
                    at = s_.size();
                    return Body::cut;
                }
                fault(request, "chunk data not followed by its line end");
                return Body::broken;
            }
            at += after.size();
        }
    }

    // *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
    static bool chunk_extensions_valid(std::string_view text) {
        std::size_t i = 0;
        auto blanks = [&] {
            while (i < text.size() && is_blank(text[i])) {
                ++i;
            }
        };
        auto token = [&] {
            const std::size_t from = i;
            while (i < text.size() && is_tchar(static_cast<unsigned char>(text[i]))) {
                ++i;
            }
            return i > from;
        };
        // Each round takes one extension. For ";a=1" the index passes the semicolon, the name, the
        // equals sign and the value and reaches 4, the end. An empty text is valid, a single blank
        // or a lone semicolon is not.
        while (i < text.size()) {
            blanks();
            if (i >= text.size() || text[i] != ';') {
                return false;
            }
            ++i;
            blanks();
            if (!token()) {
                return false;
            }
            blanks();
            if (i < text.size() && text[i] == '=') {
                ++i;
                blanks();
                if (i < text.size() && text[i] == '"') {
                    ++i;
                    bool closed = false;
                    while (i < text.size() && !closed) {
                        const unsigned char c = static_cast<unsigned char>(text[i]);
                        // A backslash takes the next byte with it, so an escaped quote does not
                        // close the string. As the last byte it leaves the string open, which
                        // fails below.
                        if (c == '\\' && i + 1 < text.size()) {
                            i += 2;
                        } else if (c == '"') {
                            closed = true;
                            ++i;
                        } else if (is_control(c) && c != '\t') {
                            return false;
                        } else {
                            ++i;
                        }
                    }
                    if (!closed) {
                        return false;
                    }
                } else if (!token()) {
                    return false;
                }
            }
        }
        return true;
    }

    // Reads the request at `at`; false when reading cannot go on behind it.
    bool read_one(std::size_t& at, StrictRequest& request) {
        // The end of the first line sets the line end for the whole request, and other forms found
        // later are faults. In an LF request a line "\r" is therefore not the empty line.
        const std::size_t first_end = s_.find_first_of("\r\n", at);
        // A CR at the very end could be a CR or half of a CR LF, so no choice is possible yet.
        // Leaving here also keeps the look at `first_end + 1` below inside the stream.
        if (first_end == std::string_view::npos ||
            (s_[first_end] == '\r' && first_end + 1 >= s_.size())) {
            fault(request, "a header cut short \"" + printable(s_.substr(at), 60) + "\"");
            request.end = s_.size();
            return false;
        }
        const LineEnd end = s_[first_end] == '\n'       ? LineEnd::lf
                            : s_[first_end + 1] == '\n' ? LineEnd::crlf
                                                        : LineEnd::cr;
        std::string_view line;
        // The result can be ignored: the chosen line end was just found as the first CR or LF, so
        // the line cannot be cut.
        read_line(at, end, line, request, "the request line");
        check_request_line(line, request);
        Fields fields;
        if (!read_fields(at, end, request, fields, false)) {
            fault(request, "a header cut short");
            request.end = s_.size();
            return false;
        }
        const auto& lengths = fields.content_length;
        const auto& codings = fields.transfer_encoding;
        // These faults do not stop the reading. One framing is still chosen below, so that the end
        // of the request is known and a following request can be examined.
        if (lengths.size() > 1) {
            fault(request, "more than one Content-Length line");
        }
        if (codings.size() > 1) {
            fault(request, "more than one Transfer-Encoding line");
        }
        if (!lengths.empty() && !codings.empty()) {
            fault(request, "both Transfer-Encoding and Content-Length");
        }
        for (const std::string& value : lengths) {
            if (!plain_digits(value)) {
                fault(request, "a Content-Length of \"" + printable(value, 40) + "\"");
            }
        }
        for (const std::string& value : codings) {
            if (lower(value) != "chunked") {
                fault(request, "a Transfer-Encoding of \"" + printable(value, 40) + "\"");
            }
        }
        Body body = Body::whole;
        // Transfer-Encoding goes before Content-Length, and the last line of a repeated field
        // decides. A value other than "chunked" leaves the length unknown, so the body is broken.
        if (!codings.empty()) {
            body =
                lower(codings.back()) == "chunked" ? read_chunked(at, end, request) : Body::broken;
        } else if (!lengths.empty()) {
            // This check is also what keeps std::stoull from throwing.
            if (!plain_digits(lengths.back())) {
                body = Body::broken;
            } else {
                const unsigned long long length = std::stoull(lengths.back());
                if (s_.size() - at < length) {
                    at = s_.size();
                    body = Body::cut;
                } else {
                    at += static_cast<std::size_t>(length);
                }
            }
        }
        // The rest of the stream goes to this request, because no start of a next one can be
        // named.
        if (body == Body::broken) {
            at = s_.size();
        }
        request.end = at;
        // Completeness and faults are independent: a request with two equal Content-Length lines
        // is complete and faulty. Without framing fields the body is empty and the request ends
        // right behind its header.
        request.complete = body == Body::whole;
        return body == Body::whole;
    }

    std::string_view s_;
};

// ---------------------------------------------------------------------------------------
// The lenient readers

struct LooseHead {
    bool whole = false;  // the blank line arrived
    // It stays -1 when the first line is not a status line, and read_responses then takes the rest
    // of the stream as one message.
    int status = -1;
    std::size_t body = 0;                                     // where the body starts
    std::vector<std::pair<std::string, std::string>> fields;  // lower-cased names
};

int loose_status(std::string_view line) {
    // The prefix matches in any case and the version is not examined. In "HTTP/1.1  200 OK" the
    // index moves to 8, then over both blanks to 10, where the digits start.
    if (line.size() < 5 || lower(line.substr(0, 5)) != "http/") {
        return -1;
    }
    std::size_t i = 5;
    while (i < line.size() && !is_blank(line[i])) {
        ++i;
    }
    while (i < line.size() && is_blank(line[i])) {
        ++i;
    }
    // Nothing behind the third digit is checked, so "2004" also reads as 200.
    if (i + 3 > line.size() || !is_digit(line[i]) || !is_digit(line[i + 1]) ||
        !is_digit(line[i + 2])) {
        return -1;
    }
    return (line[i] - '0') * 100 + (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
}

// Lines end at LF, a CR before it is dropped; a line that is empty so is the blank line.
LooseHead loose_head(std::string_view s, std::size_t at) {
    LooseHead head;
    bool first = true;
    while (at < s.size()) {
        const std::size_t lf = s.find('\n', at);
        // When the stream ends before the blank line, the fields found so far are returned with
        // `whole` still false.
        if (lf == std::string_view::npos) {
            return head;
        }
        std::string_view line = s.substr(at, lf - at);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        at = lf + 1;
        // The first line is consumed as the status line whatever it holds, so even an empty one
        // does not end the head.
        if (first) {
            head.status = loose_status(line);
            first = false;
            continue;
        }
        if (line.empty()) {
            head.whole = true;
            head.body = at;
            return head;
        }
        // A folded line continues the value before it, joined by one space, so
        // "Transfer-Encoding:" followed by the line " chunked" does name a coding. Before the
        // first field there is nothing to continue, and such a line is read as a field of its own.
        if (is_blank(line.front()) && !head.fields.empty()) {
            head.fields.back().second += " " + std::string(trim_loosely(line));
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        // Loose trimming accepts "Content-Length : 5" as a length, a line the strict reader
        // reports as a fault.
        head.fields.emplace_back(lower(trim_loosely(line.substr(0, colon))),
                                 std::string(trim_loosely(line.substr(colon + 1))));
    }
    return head;
}

std::vector<std::string> list_elements(const LooseHead& head, std::string_view name) {
    std::vector<std::string> elements;
    // Repeated fields and comma lists end up in the same flat list, so "5, 5" and two lines of "5"
    // both give two elements. Empty elements are left out: ", chunked," gives one. The name must
    // be in lower case.
    for (const auto& [field, value] : head.fields) {
        if (field != name) {
            continue;
        }
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = value.find(',', start);
            const std::string element(trim_loosely(std::string_view(value).substr(
                start, comma == std::string::npos ? std::string::npos : comma - start)));
            if (!element.empty()) {
                elements.push_back(lower(element));
            }
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
    }
    return elements;
}

bool has_loose_field(const LooseHead& head, std::string_view name) {
    // Presence is asked separately because a field with an empty value yields no list elements.
    // "Content-Length:" is thus present but invalid, and not the same as absent.
    return std::any_of(head.fields.begin(), head.fields.end(),
                       [&](const auto& field) { return field.first == name; });
}

enum class Framing { none, length, chunked, until_close, unreadable };

// Where a lenient chunked body starting at `at` ends; npos when the stream ends first, and
// `broken` is set when the framing cannot be read.
std::size_t loose_chunked_end(std::string_view s, std::size_t at, bool* broken, ChunkedView* view) {
    *broken = false;
    for (;;) {
        const std::size_t lf = s.find('\n', at);
        if (lf == std::string_view::npos) {
            return std::string_view::npos;
        }
        std::string_view line = trim_loosely(s.substr(at, lf - at));
        std::size_t i = 0;
        unsigned long long size = 0;
        while (i < line.size() && hex_value(line[i]) >= 0) {
            // Testing before the multiplication keeps the value far below 64 bits: at most 2^40
            // goes in, so at most 2^44 + 15 comes out. Leading zeros do not count towards the
            // limit, however many there are.
            if (size > (1ULL << 40)) {
                *broken = true;
                return std::string_view::npos;
            }
            size = size * 16 + static_cast<unsigned>(hex_value(line[i]));
            ++i;
        }
        if (i == 0) {
            *broken = true;
            return std::string_view::npos;
        }
        at = lf + 1;
        if (size == 0) {
            // This is set as soon as the zero size has been read, even if the trailer behind it is
            // then cut short.
            if (view != nullptr) {
                view->last_chunk = true;
            }
            for (;;) {
                // Trailer lines are skipped unread; one that is empty, or holds just a CR, ends
                // the body.
                const std::size_t next = s.find('\n', at);
                if (next == std::string_view::npos) {
                    return std::string_view::npos;
                }
                const std::string_view trailer = s.substr(at, next - at);
                at = next + 1;
                if (trailer.empty() || trailer == "\r") {
                    return at;
                }
            }
        }
        if (s.size() - at < size) {
            return std::string_view::npos;
        }
        const std::size_t data = at;
        at += static_cast<std::size_t>(size);
        // The data may be followed by LF or by CR LF. If the stream stops at or inside that line
        // end the body is just unfinished, while any other byte breaks the framing.
        if (at < s.size() && s[at] == '\n') {
            at += 1;
        } else if (at + 1 < s.size() && s[at] == '\r' && s[at + 1] == '\n') {
            at += 2;
        } else if (at >= s.size() || (s[at] == '\r' && at + 1 == s.size())) {
            return std::string_view::npos;
        } else {
            *broken = true;
            return std::string_view::npos;
        }
        // The view grows once the data and its line end have both arrived, so a partial chunk
        // leaves no trace in it.
        if (view != nullptr) {
            view->data += std::string(s.substr(data, static_cast<std::size_t>(size)));
            ++view->whole_chunks;
        }
    }
}

}  // namespace

bool StrictReading::clean() const {
    // An empty reading passes, and so does a request whose body was cut, since a cut body adds no
    // fault. complete_count() covers that side.
    return std::all_of(requests.begin(), requests.end(),
                       [](const StrictRequest& r) { return r.faults.empty(); });
}

std::string StrictReading::faults() const {
    std::string text;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // Requests are numbered from one, as in "request 1: a bare LF in the header; request 2: a
        // NUL in the header".
        for (const std::string& why : requests[i].faults) {
            text += (text.empty() ? "" : "; ") + std::string("request ") + std::to_string(i + 1) +
                    ": " + why;
        }
    }
    return text;
}

std::size_t StrictReading::complete_count() const {
    return static_cast<std::size_t>(std::count_if(
        requests.begin(), requests.end(), [](const StrictRequest& r) { return r.complete; }));
}

StrictReading read_requests_strictly(std::string_view stream) {
    return StrictParser(stream).read();
}

std::size_t strict_request_length(std::string_view pending) {
    const StrictReading reading = read_requests_strictly(pending);
    // Zero stands for both "more bytes needed" and "faulty". The first request begins at offset 0,
    // so its end is also its length, and later requests do not affect the answer.
    if (reading.requests.empty() || !reading.requests[0].complete ||
        !reading.requests[0].faults.empty()) {
        return 0;
    }
    return reading.requests[0].end;
}

std::vector<ReadMessage> read_responses(std::string_view s, Precedence precedence,
                                        const std::vector<bool>& head_requests) {
    std::vector<ReadMessage> messages;
    // This counts final responses and so indexes the request being answered. Interim responses do
    // not advance it: after a 100, the 200 that follows still belongs to the same entry of
    // head_requests.
    std::size_t finals = 0;
    std::size_t at = 0;
    while (at < s.size()) {
        ReadMessage message;
        message.begin = at;
        const LooseHead head = loose_head(s, at);
        message.status = head.status;
        Framing framing = Framing::until_close;
        if (head.status < 0) {
            framing = Framing::until_close;  // no status line: the rest of the stream
        } else if (!head.whole) {
            message.end = s.size();
            messages.push_back(message);
            break;
        } else {
            // Requests beyond the end of the vector are taken not to be HEAD.
            const bool head_request = finals < head_requests.size() && head_requests[finals];
            const std::vector<std::string> codings = list_elements(head, "transfer-encoding");
            const bool coded = has_loose_field(head, "transfer-encoding");
            const bool chunked = !codings.empty() && codings.back() == "chunked";
            const std::vector<std::string> lengths = list_elements(head, "content-length");
            const bool counted = has_loose_field(head, "content-length");
            // Repeated lengths are accepted when they are the same text: "5, 5" is valid, while
            // "5, 05" is not.
            const bool length_valid =
                !lengths.empty() && plain_digits(lengths.front()) &&
                std::all_of(lengths.begin(), lengths.end(),
                            [&](const std::string& v) { return v == lengths.front(); });
            const Framing by_coding = chunked ? Framing::chunked : Framing::until_close;
            const Framing by_length = length_valid ? Framing::length : Framing::unreadable;
            // 101 is left out because HTTP ends with it; the bytes behind it belong to another
            // protocol and are taken up to the close.
            message.interim = head.status >= 100 && head.status < 200 && head.status != 101;
            // These responses have no body whatever their fields say. Going by a Content-Length in
            // an answer to HEAD would swallow the start of the next response.
            if (message.interim || head_request || head.status == 204 || head.status == 304) {
                framing = Framing::none;
            } else if (head.status == 101) {
                framing = Framing::until_close;
            } else if (precedence == Precedence::transfer_encoding) {
                framing = coded ? by_coding : counted ? by_length : Framing::until_close;
            } else {
                framing = counted ? by_length : coded ? by_coding : Framing::until_close;
            }
        }
        bool go_on = true;
        switch (framing) {
            case Framing::none:
                message.end = head.body;
                message.complete = true;
                break;
            case Framing::length: {
                // front() and stoull are sure to work here, since this framing is chosen just when
                // length_valid held.
                const unsigned long long length =
                    std::stoull(list_elements(head, "content-length").front());
                if (s.size() - head.body < length) {
                    message.end = s.size();
                    go_on = false;
                } else {
                    message.end = head.body + static_cast<std::size_t>(length);
                    message.complete = true;
                }
                break;
            }
            case Framing::chunked: {
                bool broken = false;
                const std::size_t end = loose_chunked_end(s, head.body, &broken, nullptr);
                // A cut body and a broken one are treated alike: the message takes the rest of the
                // stream and reading stops.
                if (end == std::string_view::npos) {
                    message.end = s.size();
                    go_on = false;
                } else {
                    message.end = end;
                    message.complete = true;
                }
                break;
            }
            case Framing::until_close:
                // The end of the stream is the proper end of such a message, so it counts as
                // complete but nothing can follow it.
                message.end = s.size();
                message.complete = true;
                message.until_close = true;
                go_on = false;
                break;
            case Framing::unreadable:
                message.end = s.size();
                go_on = false;
                break;
        }
        if (!message.interim) {
            ++finals;
        }
        messages.push_back(message);
        // The end lies behind at least one consumed line or at the end of the stream, so each
        // round moves forward.
        at = message.end;
        if (!go_on) {
            break;
        }
    }
    return messages;
}

std::string framing_disagreement(std::string_view stream, const std::vector<bool>& head_requests) {
    const auto by_coding = read_responses(stream, Precedence::transfer_encoding, head_requests);
    const auto by_length = read_responses(stream, Precedence::content_length, head_requests);
    auto describe = [&](const std::vector<ReadMessage>& messages) {
        std::string text;
        for (const ReadMessage& m : messages) {
            // Two numbers of 20 digits with all the words need 64 characters, so the buffer holds
            // the longest line.
            char line[96];
            std::snprintf(line, sizeof line, "[%zu, %zu)%s%s ", m.begin, m.end,
                          m.complete ? "" : " incomplete", m.interim ? " interim" : "");
            text += line;
        }
        return text;
    };
    // The bounds and completeness of each message are compared. A chunked body "0\r\n\r\n" with a
    // length of 5 ends at the same place for both readers. With a length of 3, the second reader
    // sees the last "\r\n" as a message of its own, and the counts differ.
    bool same = by_coding.size() == by_length.size();
    for (std::size_t i = 0; same && i < by_coding.size(); ++i) {
        same = by_coding[i].begin == by_length[i].begin && by_coding[i].end == by_length[i].end &&
               by_coding[i].complete == by_length[i].complete;
    }
    if (same) {
        return {};
    }
    return "read by Transfer-Encoding: " + describe(by_coding) +
           "; read by Content-Length: " + describe(by_length);
}

std::string second_response_mismatch(std::string_view stream, const std::vector<bool>& heads,
                                     std::string_view mark, std::string_view body) {
    for (const Precedence precedence :
         {Precedence::transfer_encoding, Precedence::content_length}) {
        const std::string reader = precedence == Precedence::transfer_encoding
                                       ? "read by Transfer-Encoding"
                                       : "read by Content-Length";
        const std::vector<ReadMessage> messages = read_responses(stream, precedence, heads);
        std::size_t first = 0;
        // Interim responses ahead of the first final one belong to the first request and are
        // passed over.
        while (first < messages.size() && messages[first].interim) {
            ++first;
        }
        // With no second message, the mark anywhere in the stream shows that the second answer was
        // swallowed by the first. Without the mark that answer did not arrive, which is no
        // mismatch.
        if (first + 1 >= messages.size()) {
            if (stream.find(mark) != std::string_view::npos) {
                return reader + ", the second answer is part of the first response";
            }
            continue;
        }
        const ReadMessage& next = messages[first + 1];
        const ResponseView view = view_response(next.bytes(stream));
        // The mark must be in the head, and the body is compared as raw bytes, so for a chunked
        // answer `body` has to include the size lines.
        if (next.interim || !next.complete || view.head.find(mark) == std::string::npos ||
            view.body != body) {
            return reader + ", the second response is \"" + printable(next.bytes(stream)) + "\"";
        }
        // Anything behind the second response counts, even a stray line end, since the reader
        // turns it into a third message.
        if (first + 2 < messages.size()) {
            return reader + ", bytes follow the second response";
        }
    }
    return {};
}

bool ResponseView::has_field(std::string_view name) const {
    // The stored head is parsed again on each call, and the name may be given in any case.
    const LooseHead parsed = loose_head(head, 0);
    return has_loose_field(parsed, lower(name));
}

std::string ResponseView::field(std::string_view name) const {
    const LooseHead parsed = loose_head(head, 0);
    // The first field of that name wins. An empty result can mean absent or empty, and has_field()
    // tells them apart.
    for (const auto& [field, value] : parsed.fields) {
        if (field == lower(name)) {
            return value;
        }
    }
    return {};
}

ResponseView view_response(std::string_view message) {
    ResponseView view;
    const LooseHead head = loose_head(message, 0);
    view.status = head.status;
    // Without a blank line the whole text is the head and the body is empty. No framing is
    // applied: everything behind the head is the body, so the caller has to cut the message to its
    // bounds first.
    const std::size_t body = head.whole ? head.body : message.size();
    view.head = std::string(message.substr(0, body));
    view.body = std::string(message.substr(body));
    return view;
}

ChunkedView view_chunked(std::string_view body) {
    ChunkedView view;
    bool broken = false;
    // The returned end and `broken` are dropped, and the view keeps what was gathered before the
    // reading stopped. For "5\r\nhello\r\n3\r\nab" that is "hello", without the unfinished second
    // chunk.
    loose_chunked_end(body, 0, &broken, &view);
    return view;
}

std::string printable(std::string_view bytes, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The limit counts characters written, not bytes read, and is tested before each byte. An
        // escape may therefore run past it: at 59 of 60 a NUL still adds four characters, and then
        // the dots follow. A text that ends exactly at the limit gets no dots.
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        // As a negative char, a byte such as 0xff would be printed as "ffffffff" by the format
        // below and not as two digits.
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace tarnovex::testing
