/*
 * Checks how a message head is split from its body and how a chunked body is followed to its end.
 * Most head tests build a message from a first line, field lines and a blank line, pass it to
 * check(), and compare the verdict first; lengths and framing values count only when the verdict
 * is ok. The chunk tests take the size line alone, then drive ChunkedBodyReader through whole
 * bodies cut into pieces of different sizes. Expected offsets count bytes from the start of the
 * message or body, so a change to a sample text changes them too.
 */
#include "http/field_section.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/chunked_body.h"
#include "http/request_line.h"

namespace tarnovex {
namespace {

using namespace std::literals;

// Turns a verdict into a word so that a failed comparison prints "malformed" and not a number. A
// new verdict needs its case here, or it shows as "?" and two unnamed ones would compare equal.
const char* verdict_name(HeadVerdict verdict) {
    switch (verdict) {
        case HeadVerdict::ok:
            return "ok";
        case HeadVerdict::malformed:
            return "malformed";
        case HeadVerdict::bad_length:
            return "bad length";
        case HeadVerdict::bad_coding:
            return "bad coding";
        case HeadVerdict::incomplete:
            return "incomplete";
    }
    return "?";
}

// The length comes from the string's size, so a zero byte inside the message is passed on as data
// and does not end it.
MessageHead check(const std::string& bytes, MessageKind kind) {
    return check_message_head(bytes.data(), static_cast<int>(bytes.size()), kind);
}

// Has no line end of its own, because the tests add CR LF, LF or CR to choose the form of the
// message. Its 22 characters are part of the expected head lengths.
const std::string request_line = "GET http://h/ HTTP/1.1";

TEST(FieldSection, FieldLinesOfARequest) {
    struct Case {
        const char* name;
        std::string fields;  // between the request line and the blank line, CR LF message
        HeadVerdict verdict;
    };
    // A name is one or more token characters directly followed by the colon. A blank in between is
    // refused and not trimmed, since another reader might take "Transfer-Encoding :" for the
    // framing field and see a different body. A line that begins with a blank or tab is refused
    // instead of being joined to the one before. Values are wider: tabs and bytes from 0x80 up
    // pass, while zero, other control characters and DEL do not.
    const Case cases[] = {
        {"plain fields", "Host: h\r\nAccept: */*\r\n", HeadVerdict::ok},
        {"no fields", "", HeadVerdict::ok},
        {"no blank after the colon, tabs and blanks around the value",
         "Host:h\r\nX-A:\t a b \t\r\n", HeadVerdict::ok},
        {"every token character in a name", "!#$%&'*+-.^_`|~09azAZ: v\r\n", HeadVerdict::ok},
        {"obs-text in a value", "X-A: caf\xc3\xa9\r\n", HeadVerdict::ok},
        {"an empty value", "X-A:\r\n", HeadVerdict::ok},
        {"a colon in the value", "Referer: http://a/b:c\r\n", HeadVerdict::ok},
        {"a blank before the colon", "Transfer-Encoding : chunked\r\n", HeadVerdict::malformed},
        {"a tab before the colon", "Transfer-Encoding\t: chunked\r\n", HeadVerdict::malformed},
        {"a folded line", "X-A: a\r\n b\r\n", HeadVerdict::malformed},
        {"a tab that folds", "X-A: a\r\n\tb\r\n", HeadVerdict::malformed},
        {"a first field that starts with a blank", " Host: h\r\n", HeadVerdict::malformed},
        {"a vertical tab before the name", "\x0bTransfer-Encoding: chunked\r\n",
         HeadVerdict::malformed},
        {"a byte of 0x80 or above in a name", "X-\xc3\xa9: v\r\n", HeadVerdict::malformed},
        {"a slash in a name", "X/A: v\r\n", HeadVerdict::malformed},
        {"an empty name", ": v\r\n", HeadVerdict::malformed},
        {"a line without a colon", "Transfer-Encoding chunked\r\n", HeadVerdict::malformed},
        {"a bare CR inside a line", "X: X\rTransfer-Encoding: chunked\r\n", HeadVerdict::malformed},
        {"a bare LF inside a CR LF header", "Dummy: x\nContent-Length: 23\r\n",
         HeadVerdict::malformed},
        {"an LF LF inside a CR LF header", "\nTransfer-Encoding\n: chunked\r\n",
         HeadVerdict::malformed},
        {"a zero byte in a value", "X-A: a\0b\r\n"s, HeadVerdict::malformed},
        {"a control character in a value",
         "X-A: a\x0b"
         "b\r\n",
         HeadVerdict::malformed},
        {"DEL in a value", "X-A: a\x7f\r\n", HeadVerdict::malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "body" stands behind the blank line to show that the head ends before it.
        const MessageHead head =
            check(request_line + "\r\n" + c.fields + "\r\n" + "body", MessageKind::request);
        EXPECT_STREQ(verdict_name(head.verdict), verdict_name(c.verdict));
        if (c.verdict == HeadVerdict::ok) {
            // First line, its CR LF, the fields and the last CR LF. Without fields this is 22 + 2
            // + 0 + 2 = 26: the CR LF of the request line is then also the first half of the blank
            // line.
            EXPECT_EQ(head.head_length,
                      static_cast<int>(request_line.size() + 2 + c.fields.size() + 2));
            EXPECT_STREQ(head.header_end, "\r\n\r\n");
        }
    }
}

// Where the head ends is decided by the bytes alone: the first line's end is the message's
// line end, and any other CR or LF before the blank line refuses it.
TEST(FieldSection, LineEndIsTheFirstLines) {
    struct Case {
        const char* name;
        std::string bytes;
        HeadVerdict verdict;
        // The form of blank line that ended the head, as text. This and head_length are compared
        // only for an ok verdict; the null and 0 of the other cases just fill the table.
        const char* header_end;
        int head_length;
    };
    // The lengths add up behind the request line: with CR LF 2 + 4 + 4 = 10, with a single
    // character 1 + 4 + 2 = 7. In the LF message the later CR LF CR LF belongs to the body, so it
    // must not be preferred over the earlier LF LF. A CR as the last byte is incomplete because
    // the next byte may be an LF, which would make the line end CR LF.
    const Case cases[] = {
        {"CR LF", request_line + "\r\nA: b\r\n\r\nrest", HeadVerdict::ok, "\r\n\r\n",
         static_cast<int>(request_line.size()) + 10},
        {"LF alone", request_line + "\nA: b\n\nrest", HeadVerdict::ok, "\n\n",
         static_cast<int>(request_line.size()) + 7},
        {"CR alone", request_line + "\rA: b\r\rrest", HeadVerdict::ok, "\r\r",
         static_cast<int>(request_line.size()) + 7},
        {"LF message with a CR LF body behind it", request_line + "\nA: b\n\n\r\n\r\n",
         HeadVerdict::ok, "\n\n", static_cast<int>(request_line.size()) + 7},
        {"a CR LF line in an LF message", request_line + "\nA: b\r\n\n", HeadVerdict::malformed,
         nullptr, 0},
        {"an LF in a CR message", request_line + "\rA: b\n\r\r", HeadVerdict::malformed, nullptr,
         0},
        {"CR LF first line, then LF LF",
         request_line + "\r\n\nTransfer-Encoding\n: chunked\r\n\r\n", HeadVerdict::malformed,
         nullptr, 0},
        {"a zero byte in the first line", "GET http://h/\0 HTTP/1.1\r\n\r\n"s,
         HeadVerdict::malformed, nullptr, 0},
        {"no blank line yet", request_line + "\r\nA: b\r\n", HeadVerdict::incomplete, nullptr, 0},
        {"a CR at the end of the bytes", request_line + "\r", HeadVerdict::incomplete, nullptr, 0},
        {"a control character in the request line", "GET\x0bhttp://h/ HTTP/1.1\r\n\r\n",
         HeadVerdict::malformed, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MessageHead head = check(c.bytes, MessageKind::request);
        EXPECT_STREQ(verdict_name(head.verdict), verdict_name(c.verdict));
        if (c.verdict == HeadVerdict::ok) {
            EXPECT_STREQ(head.header_end, c.header_end);
            EXPECT_EQ(head.head_length, c.head_length);
        }
    }
    // Split anywhere, a head is either not yet complete or read exactly as it is whole.
    const std::string whole = request_line + "\r\nHost: h\r\nX: 1\r\n\r\nbody";
    // The head is 22 + 2 + 9 + 6 + 2 = 41 bytes, followed by four bytes of body.
    const MessageHead full = check(whole, MessageKind::request);
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        const MessageHead part = check(whole.substr(0, cut), MessageKind::request);
        // A shorter part must never be called malformed, since a caller that reads from a
        // connection would refuse a good message just because its rest had not arrived. Once a cut
        // is reported ok, the length must be the full 41.
        if (part.verdict != HeadVerdict::incomplete) {
            EXPECT_EQ(part.verdict, HeadVerdict::ok) << cut;
            EXPECT_EQ(part.head_length, full.head_length) << cut;
        }
    }
}

TEST(FieldSection, StatusLines) {
    struct Case {
        const char* line;
        bool valid;
    };
    // The version is HTTP/1.0 or HTTP/1.1 in capitals, then come one blank and exactly three
    // digits. After them the line may end or go on with a blank and a reason, which may be empty.
    // In "HTTP/1.1 2000 OK" the fourth digit stands where that blank must be, and so does the O of
    // "200OK".
    const Case cases[] = {
        {"HTTP/1.1 200 OK", true},
        {"HTTP/1.0 404 Not Found", true},
        {"HTTP/1.1 200", true},
        {"HTTP/1.1 200 ", true},
        {"HTTP/1.1 599 Caf\xc3\xa9", true},
        {"HTTPER/1.1 200 OK", false},
        {"HTTP/1.1 20 OK", false},
        {"HTTP/1.1 2000 OK", false},
        {"HTTP/1.1  200 OK", false},
        {"HTTP/1.1\t200 OK", false},
        {"HTTP/2.0 200 OK", false},
        {"HTTP/1.x 200 OK", false},
        {"http/1.1 200 OK", false},
        {"HTTP/1.1 2x0 OK", false},
        {"HTTP/1.1 200OK", false},
        {" HTTP/1.1 200 OK", false},
        {"HTTP/1.1 200 O\x01K", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const MessageHead head =
            check(std::string(c.line) + "\r\nA: b\r\n\r\n", MessageKind::response);
        // Only ok or not ok is compared; the name of the verdict is printed to show why a line was
        // refused.
        EXPECT_EQ(head.verdict == HeadVerdict::ok, c.valid) << verdict_name(head.verdict);
    }
}

TEST(FieldSection, FramingFieldsInAnyLetterCase) {
    struct Case {
        const char* name;
        std::string fields;
        HeadVerdict verdict;
        // -1 when there is no length field, because 0 is a real length. A length beside chunked is
        // still reported, here 5 with chunked true, so the caller has to decide which of them
        // counts.
        int content_length;
        bool chunked;
    };
    // The length must fit an int and be plain digits in a single field; even two equal values are
    // refused. 4294967301 is 2^32 + 5 and would become 5 if it were cut to 32 bits, so the range
    // has to be checked before the value is narrowed. For the coding, only a single "chunked" is
    // taken. In the last case the bad length comes first and the verdict is still malformed, so a
    // framing fault cannot be returned until all the lines have been checked.
    const Case cases[] = {
        {"no framing", "A: b\r\n", HeadVerdict::ok, -1, false},
        {"a length", "Content-Length: 42\r\n", HeadVerdict::ok, 42, false},
        {"a length in an odd case with a tab", "cOnTeNt-LeNgTh:\t42\r\n", HeadVerdict::ok, 42,
         false},
        {"a length without a blank", "Content-Length:42\r\n", HeadVerdict::ok, 42, false},
        {"chunked in any case", "transfer-ENCODING:  Chunked \r\n", HeadVerdict::ok, -1, true},
        {"chunked beside a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
         HeadVerdict::ok, 5, true},
        {"the largest length", "Content-Length: 2147483647\r\n", HeadVerdict::ok, 2147483647,
         false},
        {"a length one past an int", "Content-Length: 2147483648\r\n", HeadVerdict::bad_length, -1,
         false},
        {"a length that would wrap to a small one", "Content-Length: 4294967301\r\n",
         HeadVerdict::bad_length, -1, false},
        {"letters", "Content-Length: abc\r\n", HeadVerdict::bad_length, -1, false},
        {"digits then letters", "Content-Length: 5x\r\n", HeadVerdict::bad_length, -1, false},
        {"a sign", "Content-Length: +5\r\n", HeadVerdict::bad_length, -1, false},
        {"a list of equal values", "Content-Length: 5, 5\r\n", HeadVerdict::bad_length, -1, false},
        {"two equal lines", "Content-Length: 5\r\nContent-Length: 5\r\n", HeadVerdict::bad_length,
         -1, false},
        {"an empty length", "Content-Length:\r\n", HeadVerdict::bad_length, -1, false},
        {"a coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", HeadVerdict::bad_coding,
         -1, false},
        {"chunked twice on one line", "Transfer-Encoding: chunked, chunked\r\n",
         HeadVerdict::bad_coding, -1, false},
        {"chunked on two lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
         HeadVerdict::bad_coding, -1, false},
        {"identity", "Transfer-Encoding: identity\r\n", HeadVerdict::bad_coding, -1, false},
        {"a control character before chunked",
         "Transfer-Encoding: \x0c"
         "chunked\r\n",
         HeadVerdict::malformed, -1, false},
        {"a syntax fault outranks a framing fault", "Content-Length: x\r\nBad Name: v\r\n",
         HeadVerdict::malformed, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framing rules are the same in both directions; only the first line differs.
        for (MessageKind kind : {MessageKind::request, MessageKind::response}) {
            const std::string first =
                kind == MessageKind::request ? request_line : "HTTP/1.1 200 OK";
            const MessageHead head = check(first + "\r\n" + c.fields + "\r\n", kind);
            EXPECT_STREQ(verdict_name(head.verdict), verdict_name(c.verdict));
            if (c.verdict == HeadVerdict::ok) {
                EXPECT_EQ(head.content_length, c.content_length);
                EXPECT_EQ(head.chunked, c.chunked);
            }
        }
    }
}

TEST(FieldSection, ChunkSizeLines) {
    struct Case {
        std::string line;
        ChunkSizeVerdict verdict;
        long long size;
    };
    // Two limits meet here: at most 99 digits, and at most 100 bytes for the line. 98 zeros and a
    // 5 pass while 99 zeros and a 5 do not, and "5;" takes 98 more bytes but not 99. Blanks may
    // stand before a semicolon or around the equals sign, but not at the end after the size.
    // Inside quotes a semicolon separates nothing, and a backslash keeps the next quote from
    // closing the text. "0x5" fails because the x follows the digit 0 where only an extension may
    // begin.
    const Case cases[] = {
        {"5", ChunkSizeVerdict::ok, 5},
        {"01A", ChunkSizeVerdict::ok, 26},
        {"ffffffff", ChunkSizeVerdict::ok, 0xffffffffLL},
        {"5;name=value", ChunkSizeVerdict::ok, 5},
        {"5 ; q=\"a;b\"", ChunkSizeVerdict::ok, 5},
        {"5\t;x", ChunkSizeVerdict::ok, 5},
        {"5 ;a = b", ChunkSizeVerdict::ok, 5},
        {"5;a=\"x\\\"; y\";b", ChunkSizeVerdict::ok, 5},
        {"5  ", ChunkSizeVerdict::not_hex, 0},
        {"2;", ChunkSizeVerdict::not_hex, 0},
        {"5;a=", ChunkSizeVerdict::not_hex, 0},
        {"5;a=\"def; ghi", ChunkSizeVerdict::not_hex, 0},
        {"5;a b", ChunkSizeVerdict::not_hex, 0},
        {"0", ChunkSizeVerdict::ok, 0},
        {std::string(98, '0') + "5", ChunkSizeVerdict::ok, 5},
        {std::string(99, '0') + "5", ChunkSizeVerdict::no_size, 0},
        {"5;" + std::string(98, 'x'), ChunkSizeVerdict::ok, 5},
        {"5;" + std::string(99, 'x'), ChunkSizeVerdict::no_size, 0},
        {"5;a\x01", ChunkSizeVerdict::not_hex, 0},
        {"", ChunkSizeVerdict::no_size, 0},
        {" 5", ChunkSizeVerdict::no_size, 0},
        {"zz", ChunkSizeVerdict::not_hex, 0},
        {"-5", ChunkSizeVerdict::not_hex, 0},
        {"0x5", ChunkSizeVerdict::not_hex, 0},
        {"5 junk", ChunkSizeVerdict::not_hex, 0},
        {"3[x]", ChunkSizeVerdict::not_hex, 0},
        {"10000000000000000", ChunkSizeVerdict::too_large, 0},
        {"7fffffffffffffff", ChunkSizeVerdict::ok, 0x7fffffffffffffffLL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Starts at a value that no case expects, so an ok verdict that forgot to store the size
        // fails even where the size is 0.
        long long size = -1;
        const ChunkSizeVerdict verdict =
            parse_chunk_size_line(c.line.data(), static_cast<int>(c.line.size()), &size);
        EXPECT_EQ(static_cast<int>(verdict), static_cast<int>(c.verdict));
        if (c.verdict == ChunkSizeVerdict::ok) {
            EXPECT_EQ(size, c.size);
        }
    }
}

// The reader's view of a body, as text lines: each state it passes and where the body ends.
std::string read_body(const std::string& body, const char* line_end, std::size_t piece) {
    ChunkedBodyReader reader(line_end);
    std::string seen;
    std::size_t at = 0;
    std::string data;
    while (at < body.size()) {
        const std::size_t count = std::min(piece, body.size() - at);
        // Taken before the call, because feed() may leave the data state with the last byte of a
        // chunk. The bytes it took belong to the state it started in.
        const auto before = reader.state();
        // feed() may take fewer bytes than it is offered, for example when a chunk's data ends
        // inside the piece. The rest is offered again in the next round, so the position moves by
        // what was taken and not by the size of the piece.
        const int taken = reader.feed(body.data() + at, static_cast<int>(count));
        if (before == ChunkedBodyReader::State::data) {
            data.append(body, at, static_cast<std::size_t>(taken));
        }
        at += static_cast<std::size_t>(taken);
        // Checked before the test for zero bytes taken. The position is then the length of the
        // body, and whatever follows, such as NEXT in the cases, has not been consumed.
        if (reader.state() == ChunkedBodyReader::State::done) {
            return "data=" + data + " end=" + std::to_string(at);
        }
        if (reader.state() == ChunkedBodyReader::State::broken) {
            return "broken at " + std::to_string(at) + " fault " +
                   std::to_string(static_cast<int>(reader.fault()));
        }
        // A reader that takes nothing and is neither done nor broken would keep this loop running
        // forever, so the test reports it instead.
        if (taken == 0) {
            return "stuck";
        }
    }
    return "incomplete data=" + data;
}

TEST(ChunkedBody, ReaderFindsTheEndWhateverThePieces) {
    struct Case {
        const char* name;
        std::string body;
        const char* line_end;
        std::string seen;
    };
    using Fault = ChunkedBodyReader::Fault;
    // Builds the same text as read_body, so position and fault are compared together in one
    // string.
    auto broken = [](int at, Fault fault) {
        return "broken at " + std::to_string(at) + " fault " +
               std::to_string(static_cast<int>(fault));
    };
    // The ends are plain sums: 3 + 5 + 2 for "hello", 3 + 6 + 2 for " world" and 5 for the last
    // chunk make 26. A broken position includes the byte that gave the fault away: in "helloX" the
    // X is byte 9. In an LF body a CR alone is not yet wrong, as CR LF is accepted there; only the
    // h behind it decides, at byte 3. The long trailer breaks at its first byte past
    // trailer_capacity, after the 3 bytes of the last size line.
    const Case cases[] = {
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nNEXT", "\r\n",
         "data=hello world end=26"},
        {"a trailer", "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\nNEXT", "\r\n", "data=hello end=25"},
        {"LF lines", "5\nhello\n0\n\nNEXT", "\n", "data=hello end=11"},
        {"CR LF lines in an LF body", "5\r\nhello\r\n0\r\n\r\nNEXT", "\n", "data=hello end=15"},
        {"CR lines", "5\rhello\r0\r\rNEXT", "\r", "data=hello end=11"},
        {"data not ended by a line end", "5\r\nhelloX\r\n", "\r\n", broken(9, Fault::data_end)},
        {"a bare LF in a CR LF body", "5\nhello", "\r\n", broken(2, Fault::size_line)},
        {"a bare CR in an LF body", "5\rhello\n", "\n", broken(3, Fault::size_line)},
        {"an LF in a CR body", "5\nhello\r", "\r", broken(2, Fault::size_line)},
        {"no size", "\r\nhello", "\r\n", broken(2, Fault::size_line)},
        {"a size that is no number", "x\r\n", "\r\n", broken(3, Fault::not_hex)},
        {"a trailer line that is no field", "0\r\nbad line\r\n", "\r\n",
         broken(13, Fault::trailer)},
        {"a trailer past a header's size", "0\r\nX: " + std::string(trailer_capacity, 'a'), "\r\n",
         broken(trailer_capacity + 4, Fault::trailer_too_long)},
        {"a size line of 100 bytes", "5;" + std::string(98, 'x') + "\r\nhello\r\n0\r\n\r\nNEXT",
         "\r\n", "data=hello end=114"},
        // Refused at its 101st byte: a reader that waited for the line end would hold more.
        {"a size line of 101 bytes", "5;" + std::string(99, 'x'), "\r\n",
         broken(101, Fault::size_line)},
        {"not ended yet", "5\r\nhel", "\r\n", "incomplete data=hel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole body at once, then pieces of one and of three bytes, must give the same text.
        // Single bytes split every CR LF between two calls, so the reader has to remember a CR it
        // has already taken.
        for (std::size_t piece : {c.body.size(), std::size_t{1}, std::size_t{3}}) {
            EXPECT_EQ(read_body(c.body, c.line_end, piece), c.seen) << "pieces of " << piece;
        }
    }
}

}  // namespace
}  // namespace tarnovex
