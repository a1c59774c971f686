#pragma once
// The one reader of chunked bodies, for requests and responses alike: it follows the framing
// byte by byte (chunk data in runs) and says where the body ends, holding no more than one
// line. It reads; it sends nothing. The relays drive it and write what they forward.
//
// Lines end with the line end of the message's head; in a body whose head ended its lines
// with LF alone, a CR right before the LF is taken as part of the line end too, as servers
// that mix them mean it. Any other CR or LF, a size line that parse_chunk_size_line refuses,
// chunk data not followed by exactly a line end, or a trailer line that is not a field line,
// breaks the body: nothing about where it ends can then be trusted.
#include "http/field_section.h"

namespace tarnovex {

// Trailer bytes at most: as much as a header may hold.
constexpr int trailer_capacity = 9994;

class ChunkedBodyReader {
  public:
    enum class State {
        size_line,  // reading a chunk-size line
        data,       // chunk_left bytes of chunk data still to come
        data_end,   // the line end behind a chunk's data
        trailer,    // trailer field lines, up to the blank line
        done,       // the body ended exactly here
        broken,     // the framing is broken; fault() says how
    };
    enum class Fault { none, size_line, not_hex, too_large, data_end, trailer, trailer_too_long };

    // line_end of the message's head: "\r\n", "\n" or "\r".
    explicit ChunkedBodyReader(const char* line_end);

    // Takes bytes of data[0, count): in `data` up to the end of the chunk, in the other
    // states up to the end of at most one line, so that the caller sees every change of
    // state. Returns the count taken; nothing is taken in `done` or `broken`.
    int feed(const char* data, int count);

    State state() const { return state_; }
    Fault fault() const { return fault_; }
    long long chunk_left() const { return chunk_left_; }
    long long chunk_size() const { return chunk_size_; }
    // The size word of the last size line as it was written, digits only (zero-terminated).
    const char* size_word() const { return size_word_; }
    // Bytes of trailer taken so far.
    int trailer_length() const { return trailer_length_; }
    // True while the bytes taken last are part of a line that has not ended yet: until it
    // ends, nobody can tell whether it is valid.
    bool within_line() const { return line_length_ > 0 || cr_pending_; }

  private:
    bool take(char c);
    bool end_line();
    bool fail(Fault fault);

    bool crlf_;         // lines end with CR LF
    bool tolerate_cr_;  // a CR may stand before the LF (LF-ended heads)
    State state_ = State::size_line;
    Fault fault_ = Fault::none;
    long long chunk_left_ = 0;
    long long chunk_size_ = 0;
    char line_[trailer_capacity + 1];
    int line_length_ = 0;
    bool cr_pending_ = false;
    int trailer_length_ = 0;
    char size_word_[chunk_size_line_limit + 1] = {};
};

}  // namespace tarnovex
