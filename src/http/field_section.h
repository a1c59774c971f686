#pragma once
// The head of a message (its first line, its field lines and the blank line) read once,
// strictly, as it was received, before any rule, scanner or edit looks at it.
//
// A browser sends requests for many sites over one connection to the proxy, so a message
// that two readers could frame differently would let one site answer for another. Whatever
// is not plainly one message is refused:
//   - the line end is the one the first line ends with (CR LF, LF or CR); a CR or LF that
//     does not make that line end, or a zero byte, anywhere in the head: refused. So where
//     the head ends does not depend on how its bytes arrived;
//   - a field line is a token name (letters, digits, !#$%&'*+-.^_`|~), directly a colon,
//     then a value of visible characters, blanks, tabs and bytes of 0x80 and above; a line
//     that starts with a blank (a folded line), an empty name, a blank before the colon, a
//     line without a colon or a control character in a value: refused;
//   - a status line is "HTTP/1." + one digit + a blank + three digits, then a blank and a
//     reason or the line end; a request line holds no control characters but blanks and tabs;
//   - Content-Length and Transfer-Encoding are recognised in any letter case with blanks or
//     tabs around their values. One Content-Length line of plain digits that fits an int;
//     one Transfer-Encoding line whose value is "chunked" in any letter case.
#include <cstddef>

namespace tarnovex {

enum class MessageKind { request, response };

// What check_message_head concluded.
enum class HeadVerdict {
    ok,
    malformed,   // the first line or a field line breaks the rules above
    bad_length,  // Content-Length not one plain number that fits an int
    bad_coding,  // a Transfer-Encoding other than one "chunked"
    incomplete,  // no blank line of the message's own line end in the bytes given
};

struct MessageHead {
    HeadVerdict verdict = HeadVerdict::incomplete;
    const char* header_end = nullptr;  // "\r\n\r\n", "\n\n" or "\r\r" (static text)
    const char* line_end = nullptr;    // its second half
    int first_line_length = 0;         // the first line with its line end
    int head_length = 0;               // first line, field lines and the blank line
    int content_length = -1;           // -1 when the message has none
    bool chunked = false;              // Transfer-Encoding: chunked
    int field_count = 0;
};

// Checks data[0, count) from its first byte to the first blank line. The result's verdict
// says whether it is one well-formed head; on ok every other member is set.
MessageHead check_message_head(const char* data, int count, MessageKind kind);

// True for a token character of a field name.
bool is_token_char(char c);

// True for one field line (its line end excluded) as check_message_head accepts it.
bool is_valid_field_line(const char* line, int length);

// One chunk-size line, its line end excluded: 1*HEXDIG, then chunk extensions, each
// `BWS ";" BWS name [BWS "=" BWS (token / quoted-string)]`, and nothing else. The one reader
// of chunk sizes for request and response bodies alike.
enum class ChunkSizeVerdict {
    ok,
    no_size,   // no hexadecimal digit at the start, or the line is too long
    not_hex,   // something other than blanks or an extension follows the digits
    too_large  // more than the relays can count
};
constexpr int chunk_size_line_limit = 100;  // bytes of a size line before its line end
ChunkSizeVerdict parse_chunk_size_line(const char* line, int length, long long* size);

}  // namespace tarnovex
