#pragma once
// Readers of HTTP/1.1 byte streams that the framing tests judge the proxy by. They share no
// code with the proxy, so that a mistake in its parser is not repeated here.
//
// The strict reader takes what an origin received on one connection and splits it into
// requests the way a careful server would, naming every reason another reader could split
// the same bytes differently. The lenient readers take what a client received and split it
// into responses the way browsers and command-line clients do: letter case and blanks do
// not matter, and when both Transfer-Encoding and Content-Length are present one of them
// decides. Running both and demanding the same boundaries shows whether a stream can be
// read more than one way.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnovex::testing {

// One request as the strict reader found it.
struct StrictRequest {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past its last byte (the stream's end when incomplete)
    std::string method;
    bool complete = false;
    // Why another reader could frame this request differently; empty when it is clean.
    std::vector<std::string> faults;
};

struct StrictReading {
    std::vector<StrictRequest> requests;
    bool clean() const;
    // Every fault of every request, each prefixed with its request's number.
    std::string faults() const;
    std::size_t complete_count() const;
};

// Splits an origin's received bytes into requests. Each request uses one line end (the one
// its first line ends with: CR LF, LF or CR) for its header and its chunk lines; its field
// names are tokens directly followed by the colon; it has at most one framing field, with a
// plain value; a chunked body is framed to its last chunk. Only the last request may be
// incomplete, and only in its body: a header cut short is a fault.
StrictReading read_requests_strictly(std::string_view stream);

// Where the first request in `pending` ends when the strict reader finds it complete and
// clean; 0 otherwise.
std::size_t strict_request_length(std::string_view pending);

// One response as a lenient reader split it.
struct ReadMessage {
    std::size_t begin = 0;
    std::size_t end = 0;
    int status = -1;           // -1: no status line a client would take
    bool interim = false;      // 1xx other than 101: a final response still follows
    bool complete = false;     // false: the stream ended first, or the framing was unreadable
    bool until_close = false;  // the body ends where the stream ends
    std::string_view bytes(std::string_view stream) const {
        return stream.substr(begin, end - begin);
    }
};

enum class Precedence { transfer_encoding, content_length };

// Splits a client's received bytes into responses. `head_requests[k]` tells whether the k-th
// final response answers a HEAD request (no body); requests beyond the list are not HEAD.
std::vector<ReadMessage> read_responses(std::string_view stream, Precedence precedence,
                                        const std::vector<bool>& head_requests = {});

// Empty when both lenient readers split the stream at the same places; otherwise what
// differs, for a failure message.
std::string framing_disagreement(std::string_view stream,
                                 const std::vector<bool>& head_requests = {});

// Empty when, under both lenient readers, `stream` holds a first response (interim ones
// before it aside) and then either nothing, or exactly one more response whose head holds
// `mark` and whose body is `body`; otherwise what a reader took for the second response. A
// client that asked one site and then another on the same connection reads the second
// site's answer so, or sees the connection end before it.
std::string second_response_mismatch(std::string_view stream, const std::vector<bool>& heads,
                                     std::string_view mark, std::string_view body);

// What a lenient reader sees in one response, for the tests' own checks.
struct ResponseView {
    int status = -1;
    std::string head;  // status line and fields, blank line included
    std::string body;  // the body bytes as framed (chunk framing included)
    bool has_field(std::string_view name) const;
    std::string field(std::string_view name) const;  // the first such field's value
};
ResponseView view_response(std::string_view message);

// A lenient reading of a chunked body.
struct ChunkedView {
    std::string data;              // the data of the chunks that arrived whole
    std::size_t whole_chunks = 0;  // chunks of data (not the last chunk) that arrived whole
    bool last_chunk = false;       // the zero-size chunk arrived
};
ChunkedView view_chunked(std::string_view body);

// A short printable form of bytes for failure messages: controls escaped, long texts cut.
std::string printable(std::string_view bytes, std::size_t limit = 160);

}  // namespace tarnovex::testing
