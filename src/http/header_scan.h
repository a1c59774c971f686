#pragma once
// The field lines of a header block, and the questions the exchange asks of them.
//
// A block read here comes from a head that check_message_head accepted (and from the edits
// after it): every line ends with the message's own line end, every name is a token
// directly followed by its colon. So one walk over the lines is the parsed fields. A name is
// matched whole and in any letter case, as every peer reads it: a question answered only
// for some spellings would let a page or a client step around the user's settings by
// writing a name its own way.
#include <cstddef>
#include <string_view>

namespace tarnovex {

constexpr int body_head_size = 15000;

// Cuts the header block after its header_end and copies the bytes after it, as counted
// bytes (NULs included), into body_head, with a zero behind them. Always 1. The body-head
// count is received_count less the first line and the cut block; callers compute it, and
// body_head is defined only up to that count and its zero.
int split_body_head(const char* header_end, char* header_block, char* body_head,
                    int received_count);

// One field line of a block: [start, next) are its bytes with its line end (offsets into the
// block); name and value are without the blanks around them.
struct BlockField {
    std::size_t start;
    std::size_t next;
    bool has_line_end;
    std::string_view name;
    std::string_view value;
};

// Walks the field lines of a zero-terminated header block whose lines end with the last
// character of header_end, in order, up to the blank line. A line without a colon (which a
// checked head never has) is passed over. Any zero-terminated text is walked safely.
class FieldWalk {
  public:
    FieldWalk(const char* block, const char* header_end);
    // The next field line; false at the blank line or the end of the text.
    bool next(BlockField* field);

  private:
    const char* block_;
    std::size_t at_ = 0;
    char terminator_;
};

// True when some line of the field `name` lists `token` as one element of its
// comma-separated value, both compared in any letter case ("Connection: foo, Keep-Alive"
// lists keep-alive).
bool has_field_token(const char* header_block, const char* header_end, const char* name,
                     const char* token);

// The keep-alive a Connection or Proxy-Connection field asks for: keep-alive listed, and
// close not listed on any line of the same field (close is the stronger word: the peer that
// says it ends the connection).
bool asks_keep_alive(const char* header_block, const char* header_end, const char* name);

// True for a body of type text/html: some element of some Content-Type line is the media
// type text/html in any letter case, alone or with parameters, with or without a blank
// after the colon ("text/html;charset=utf-8", "Text/HTML"), but not a longer subtype
// ("text/htmlx"). A browser takes the last of several types; any one of them is enough
// here, so a page cannot hide behind a second Content-Type line.
bool is_text_html(const char* header_block, const char* header_end);

}  // namespace tarnovex
