#include "http/line_ends.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/field_section.h"
#include "net/transfers.h"

namespace tarnovex {
namespace {

using namespace std::literals;

struct Rewritten {
    int result;
    std::string data;  // the whole buffer's text up to its count
    int count;
    int head_length;
};

// The bytes checked as a head first, as the handler has them, and then rewritten.
Rewritten rewrite(const std::string& bytes, MessageKind kind, int capacity = header_buffer_size) {
    std::vector<char> buffer(header_buffer_size + 1, 'x');
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    int count = static_cast<int>(bytes.size());
    const MessageHead head = check_message_head(buffer.data(), count, kind);
    EXPECT_EQ(head.verdict, HeadVerdict::ok);
    int head_length = head.head_length;
    const int result =
        write_head_with_crlf(buffer.data(), &count, &head_length, head.line_end, capacity);
    if (result == 1) {
        EXPECT_EQ(buffer[static_cast<std::size_t>(count)], '\0');
    }
    return {result, std::string(buffer.data(), static_cast<std::size_t>(count)), count,
            head_length};
}

// Only the head's line ends change: the bytes behind it are body, whatever they look like.
TEST(LineEnds, EveryLineOfTheHeadEndsWithCrLf) {
    struct Case {
        const char* name;
        std::string bytes;
        MessageKind kind;
        std::string written;
        int head_length;
    };
    const std::string crlf_head = "GET / HTTP/1.1\r\nHost: h\r\nA:\r\n\r\n";
    const Case cases[] = {
        {"CR LF is left as it is", crlf_head + "body\n\r", MessageKind::request,
         crlf_head + "body\n\r", static_cast<int>(crlf_head.size())},
        {"LF", "GET / HTTP/1.1\nHost: h\nA:\n\nbody\n\r", MessageKind::request,
         crlf_head + "body\n\r", static_cast<int>(crlf_head.size())},
        {"CR", "GET / HTTP/1.1\rHost: h\rA:\r\rbody\n\r", MessageKind::request,
         crlf_head + "body\n\r", static_cast<int>(crlf_head.size())},
        {"a status line alone, LF", "HTTP/1.1 204 No Content\n\n", MessageKind::response,
         "HTTP/1.1 204 No Content\r\n\r\n", 27},
        {"a status line alone, CR, and a body of line ends", "HTTP/1.0 200 OK\r\r\r\r\n\n"s,
         MessageKind::response, "HTTP/1.0 200 OK\r\n\r\n\r\r\n\n", 19},
        {"zero bytes behind the head", "HTTP/1.1 200 OK\nX: y\n\na\0\nb"s, MessageKind::response,
         "HTTP/1.1 200 OK\r\nX: y\r\n\r\na\0\nb"s, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rewritten got = rewrite(c.bytes, c.kind);
        ASSERT_EQ(got.result, 1);
        EXPECT_EQ(got.data, c.written);
        EXPECT_EQ(got.count, static_cast<int>(c.written.size()));
        EXPECT_EQ(got.head_length, c.head_length);
    }
}

TEST(LineEnds, ARewriteThatDoesNotFitChangesNothing) {
    const std::string bytes = "HTTP/1.1 200 OK\nA: b\n\nbody";
    const std::string written = "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody";
    const int needed = static_cast<int>(written.size()) + 1;  // and its zero
    EXPECT_EQ(rewrite(bytes, MessageKind::response, needed).result, 1);
    const Rewritten refused = rewrite(bytes, MessageKind::response, needed - 1);
    EXPECT_EQ(refused.result, -1);
    EXPECT_EQ(refused.data, bytes);
    EXPECT_EQ(refused.count, static_cast<int>(bytes.size()));
    EXPECT_EQ(refused.head_length, 22);

    char data[] = "A\n\n";
    int count = 3;
    int head_length = 3;
    EXPECT_EQ(write_head_with_crlf(data, &count, &head_length, "\r\r", 100), -1);
    EXPECT_EQ(write_head_with_crlf(data, &count, &head_length, nullptr, 100), -1);
    EXPECT_STREQ(data, "A\n\n");
}

// The densest head a peer can send: every line as short as the head check lets it be, up to
// the receive's capacity. Each line but the blank one holds at least two bytes before its
// line end, so the rewrite adds at most a third of the head and one byte, and it always fits
// the receive buffer.
TEST(LineEnds, TheDensestHeadFitsTheReceiveBuffer) {
    for (const char* line_end : {"\n", "\r"}) {
        SCOPED_TRACE(line_end[0] == '\n' ? "LF" : "CR");
        std::string head = "GET http://a HTTP/1.0"s + line_end;
        while (head.size() + 3 + 1 <= static_cast<std::size_t>(header_capacity)) {
            head += "a:"s + line_end;
        }
        head += line_end;
        ASSERT_LE(head.size(), static_cast<std::size_t>(header_capacity));
        const Rewritten got = rewrite(head, MessageKind::request);
        ASSERT_EQ(got.result, 1);
        EXPECT_LT(got.count, header_buffer_size);
        EXPECT_LE(got.count, header_capacity + header_capacity / 3 + 1);
    }
}

}  // namespace
}  // namespace tarnovex
