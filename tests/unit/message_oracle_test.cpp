// The readers that the framing tests judge the proxy by. A reader that takes a smuggled
// request for a clean one would let every such test pass, so each kind of disguise it must
// see is here once, next to the clean forms it must accept.
#include "support/message_oracle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnovex::testing {
namespace {

using namespace std::literals;

// The verdict and the request count are separate results. A request can be read whole and still be
// faulty, as the disguised header rows show with a count of 1, while a body of which 5 of 10 bytes
// have come counts 0 without being a fault.
TEST(MessageOracle, StrictReaderSplitsCleanStreamsAndNamesEveryDisguise) {
    struct Case {
        const char* name;
        std::string stream;
        std::size_t complete;  // requests read whole
        bool clean;
        std::string fault;  // a part of the faults text, when not clean
    };
    const std::string get = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
    // A disguised framing line is reported but not obeyed: the row with a tab before the colon has
    // no chunked body behind it, yet counts as one whole request. Where the body length cannot be
    // settled, as with "5, 5", the count is 0. The NUL row needs the s suffix, because a plain
    // char pointer would end the text at its first zero byte.
    const Case cases[] = {
        {"one GET", get, 1, true, ""},
        {"two GETs one behind the other", get + get, 2, true, ""},
        {"a counted body", "POST /p HTTP/1.1\r\nHost: h\r\ncontent-length: 5\r\n\r\nhello", 1, true,
         ""},
        {"a chunked body with an extension and a trailer",
         "POST /p HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n5;a=\"b c\"\r\nhello\r\n0\r\n"
         "X-T: 1\r\n\r\n",
         1, true, ""},
        {"LF line ends throughout", "POST /p HTTP/1.1\nContent-Length: 2\n\nok", 1, true, ""},
        {"CR line ends throughout", "GET /x HTTP/1.1\rHost: h\r\r", 1, true, ""},
        {"a body that has not all arrived", "POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nhello",
         0, true, ""},
        {"a blank before the colon", "POST /p HTTP/1.1\r\nContent-Length : 4\r\n\r\nabcd", 1, false,
         "disguised framing line"},
        {"a tab before the colon", "POST /p HTTP/1.1\r\nTransfer-Encoding\t: chunked\r\n\r\n", 1,
         false, "disguised framing line"},
        {"a vertical tab before the name",
         "POST /p HTTP/1.1\r\n\x0bTransfer-Encoding: chunked\r\n\r\n", 1, false,
         "disguised framing line"},
        {"a field behind a bare CR", "GET /x HTTP/1.1\r\nX: X\rTransfer-Encoding: chunked\r\n\r\n",
         1, false, "bare CR"},
        {"a field behind a bare LF", "GET /x HTTP/1.1\r\nDummy: x\nContent-Length: 23\r\n\r\n", 1,
         false, "disguised framing line"},
        {"a blank line of a bare LF", "GET /x HTTP/1.1\r\n\nTransfer-Encoding\n: chunked\r\n\r\n",
         1, false, "bare LF"},
        {"a folded line", "GET /x HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", 1, false, "folded"},
        {"a line without a colon", "GET /x HTTP/1.1\r\nX-A\r\n\r\n", 1, false, "without a colon"},
        {"a NUL in a value", "GET /x HTTP/1.1\r\nX-A: a\0b\r\n\r\n"s, 1, false, "NUL"},
        {"both framing fields",
         "POST /p HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 1,
         false, "both"},
        {"a list of lengths", "POST /p HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\nhello", 0, false,
         "Content-Length of"},
        {"two length lines",
         "POST /p HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 1, false,
         "more than one"},
        {"another coding", "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 0, false,
         "Transfer-Encoding of"},
        {"chunk lines of bare LF",
         "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\nx\n0\n\n", 0, false,
         "bare LF in a chunk size line"},
        {"chunk data longer than its size",
         "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nxy\r\n0\r\n\r\n", 0, false,
         "not followed by its line end"},
        {"a chunk size that overflows",
         "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff1\r\nx\r\n", 0,
         false, "chunk size line"},
        {"bytes behind the last request", get + "X", 1, false, "cut short"},
        {"a request line of two blanks", "GET  /x HTTP/1.1\r\n\r\n", 1, false, "request line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StrictReading reading = read_requests_strictly(c.stream);
        EXPECT_EQ(reading.complete_count(), c.complete);
        EXPECT_EQ(reading.clean(), c.clean) << reading.faults();
        EXPECT_NE(reading.faults().find(c.fault), std::string::npos) << reading.faults();
    }
    // The stream get is 28 bytes long, and the GET behind it is the start of another request, so
    // the answer is 28 and not 31. Twenty bytes end inside the Host line, where no request is
    // complete yet.
    EXPECT_EQ(strict_request_length(get + "GET"), get.size());
    EXPECT_EQ(strict_request_length(get.substr(0, 20)), 0u);
    EXPECT_EQ(read_requests_strictly("HEAD /x HTTP/1.1\r\n\r\n").requests[0].method, "HEAD");
}

// Compares readings of one stream and expects them to differ where a response carries both framing
// fields, since the end of its body then depends on which field wins.
TEST(MessageOracle, LenientReadersDisagreeOnlyWhereBothFramingFieldsCount) {
    struct Case {
        const char* name;
        std::string stream;
        // Tells by position which responses answer a HEAD request and so have no body. Positions
        // beyond its end count as answers to other methods, so ordinary rows leave it empty.
        std::vector<bool> heads;
        bool agree;
        std::size_t messages;  // as read by Transfer-Encoding
    };
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // With both fields, the chunked body ends after 5 bytes and leaves the 8 bytes HTTP/1.1 as a
    // second message; a length of 12 swallows 7 of them too and leaves a lone 1. The interim 100
    // counts as a message of its own. The error page gives no length, so it runs to the end of the
    // stream and takes the good response with it.
    const Case cases[] = {
        {"two counted responses", ok + ok, {}, true, 2},
        {"a chunked response",
         "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n" + ok,
         {},
         true,
         2},
        {"both fields",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 12\r\n\r\n"
         "0\r\n\r\nHTTP/1.1",
         {},
         false,
         2},
        {"a coding written without a blank",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\nContent-Length: 9\r\n\r\n0\r\n\r\n" + ok,
         {},
         false,
         2},
        {"a length written with a tab",
         "HTTP/1.1 200 OK\r\nContent-Length:\t2\r\n\r\nok" + ok,
         {},
         true,
         2},
        {"an answer to HEAD",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + ok,
         {true},
         true,
         2},
        {"an interim response", "HTTP/1.1 100 Continue\r\n\r\n" + ok, {}, true, 2},
        {"the error page", "HTTP/1.0 500 InternalServerError\r\n\r\n<html>" + ok, {}, true, 1},
        {"no status line", "HTTPER/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" + ok, {}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(framing_disagreement(c.stream, c.heads).empty(), c.agree)
            << framing_disagreement(c.stream, c.heads);
        // The count can depend on which field wins when both are present, so the precedence is
        // fixed here.
        EXPECT_EQ(read_responses(c.stream, Precedence::transfer_encoding, c.heads).size(),
                  c.messages);
    }
}

TEST(MessageOracle, ChunkedViewCountsOnlyChunksThatArrivedWhole) {
    // The size is hexadecimal: 10 announces 16 bytes and 5 arrived, so no chunk counts as whole.
    const ChunkedView cut = view_chunked("10\r\nhello");
    EXPECT_EQ(cut.whole_chunks, 0u);
    EXPECT_FALSE(cut.last_chunk);
    // The extension after the semicolon is not part of the data. The closing chunk of size 0 is
    // reported by last_chunk and not counted, so chunks of 5 and 1 bytes make two.
    const ChunkedView whole = view_chunked("5\r\nhello\r\n1;x\r\n!\r\n0\r\n\r\n");
    EXPECT_EQ(whole.data, "hello!");
    EXPECT_EQ(whole.whole_chunks, 2u);
    EXPECT_TRUE(whole.last_chunk);
    // Unlike the strict reader, this view accepts a blank before the colon; it finds the name in
    // either case and trims the blanks around the value.
    const ResponseView view = view_response("HTTP/1.1 204 No\r\nX-A :  b \r\n\r\n");
    EXPECT_EQ(view.status, 204);
    EXPECT_TRUE(view.has_field("x-a"));
    EXPECT_EQ(view.field("X-A"), "b");
}

}  // namespace
}  // namespace tarnovex::testing
