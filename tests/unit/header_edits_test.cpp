#include "http/header_edits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "http/request_line.h"
#include "support/header_block.h"

namespace tarnovex {
namespace {

using testing::Block;
using testing::crlf;

TEST(HeaderEdits, EditOneField) {
    struct Case {
        const char* name;
        std::string block;
        const char* operation;
        std::vector<const char*> forms;
        const char* header_end;
        int result;
        std::string after;
    };
    const std::vector<const char*> cookie = {"Cookie", "cookie", "COOKIE", "Cookie"};
    const Case cases[] = {
        {"add becomes the last field",
         "Host: h\r\nA: 1\r\n\r\n",
         "add",
         {"X-Added", "", "", ""},
         crlf,
         1,
         "Host: h\r\nA: 1\r\nX-Added: v\r\n\r\n"},
        {"add with LF line ends",
         "Host: h\n\n",
         "add",
         {"X-Added", "", "", ""},
         "\n\n",
         1,
         "Host: h\nX-Added: v\n\n"},
        {"add to a block without fields",
         "\r\n",
         "add",
         {"X-Added", "", "", ""},
         crlf,
         1,
         "X-Added: v\r\n\r\n"},
        {"delete the first field", "Cookie: a=1\r\nHost: h\r\n\r\n", "delete", cookie, crlf, 0,
         "Host: h\r\n\r\n"},
        {"delete a later field", "Host: h\r\nCOOKIE: a=1\r\nAccept: */*\r\n\r\n", "delete", cookie,
         crlf, 0, "Host: h\r\nAccept: */*\r\n\r\n"},
        {"delete finds nothing", "Host: h\r\n\r\n", "delete", cookie, crlf, 1, "Host: h\r\n\r\n"},
        {"a letter case of its own", "Host: h\r\ncOOKIE: a\r\n\r\n", "delete", cookie, crlf, 0,
         "Host: h\r\n\r\n"},
        {"no blank after the colon", "Cookie:a\r\nHost: h\r\n\r\n", "delete", cookie, crlf, 0,
         "Host: h\r\n\r\n"},
        {"X-Cookie before Cookie: only the whole name", "X-Cookie: x\r\nCookie: a\r\n\r\n",
         "delete", cookie, crlf, 0, "X-Cookie: x\r\n\r\n"},
        {"the name as another field's value", "X-Note: Cookie: a\r\n\r\n", "delete", cookie, crlf,
         1, "X-Note: Cookie: a\r\n\r\n"},
        {"a longer name", "Cookies: a\r\n\r\n", "delete", cookie, crlf, 1, "Cookies: a\r\n\r\n"},
        {"CR line ends", "Host: h\rCOOKIE: a\rX: 1\r\r", "delete", cookie, "\r\r", 0,
         "Host: h\rX: 1\r\r"},
        {"an empty form names nothing",
         "Cookie: a\r\n\r\n",
         "delete",
         {"", "", "", ""},
         crlf,
         1,
         "Cookie: a\r\n\r\n"},
        {"a line without its line end", "Host: h\r\nCookie: a", "delete", cookie, crlf, -1,
         "Host: h\r\nCookie: a"},
        {"another word while a line matches", "Cookie: a\r\n\r\n", "frob", cookie, crlf, -1,
         "Cookie: a\r\n\r\n"},
        {"another word while none matches", "Host: h\r\n\r\n", "frob", cookie, crlf, 1,
         "Host: h\r\n\r\n"},
        {"unknown header end", "Cookie: a\r\n\r\n", "delete", cookie, "\n\r", -1,
         "Cookie: a\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Block block(c.block);
        EXPECT_EQ(edit_header_field(block.data(), c.operation, c.forms[0], c.forms[1], c.forms[2],
                                    c.forms[3], "v", c.header_end),
                  c.result);
        EXPECT_EQ(block.text(), c.after);
    }
}

TEST(HeaderEdits, AddStopsAtTheBlockBound) {
    // "X: v" + CR LF CR LF replaces the block's final CR LF: the block grows by 6.
    const std::string filler = "F: " + std::string(header_write_bound - 1 - 6 - 2 - 3 - 2, 'f');
    const std::string fits = filler + "\r\n\r\n";
    ASSERT_EQ(fits.size() + 6, static_cast<std::size_t>(header_write_bound - 1));
    Block block(fits);
    EXPECT_EQ(edit_header_field(block.data(), "add", "X", "", "", "", "v", crlf), 1);
    EXPECT_EQ(block.text(), filler + "\r\nX: v\r\n\r\n");
    EXPECT_EQ(block.text().size(), static_cast<std::size_t>(header_write_bound - 1));
    // One more character would pass the bound: refused, the block as it was.
    const std::string full = block.text();
    EXPECT_EQ(edit_header_field(block.data(), "add", "Y", "", "", "", "", crlf), -1);
    EXPECT_EQ(block.text(), full);
}

// Every line of the field goes, whatever its letter case, and nothing that only looks like
// it: the edits that carry the user's cookie, user-agent and connection settings.
TEST(HeaderEdits, RemoveFieldAnyCaseTakesEverySpellingAndOnlyTheField) {
    struct Case {
        const char* name;
        const char* field;
        std::string block;
        const char* header_end;
        std::string after;
    };
    const Case cases[] = {
        {"every spelling", "User-Agent",
         "User-Agent: a\r\nuser-AGENT: b\r\nHost: h\r\nUSER-AGENT:c\r\nuSeR-aGeNt: d\r\n\r\n", crlf,
         "Host: h\r\n\r\n"},
        {"the first and the last line", "Cookie", "cookie: a\r\nHost: h\r\nCOOKIE: b\r\n\r\n", crlf,
         "Host: h\r\n\r\n"},
        {"names that only begin or end with it", "Cookie",
         "Cookie2: a\r\nX-Cookie: b\r\nSet-Cookie: c\r\n\r\n", crlf,
         "Cookie2: a\r\nX-Cookie: b\r\nSet-Cookie: c\r\n\r\n"},
        {"LF line ends", "Accept-Encoding", "aCCEPT-eNCODING: gzip\nHost: h\n\n", "\n\n",
         "Host: h\n\n"},
        {"the only field", "Keep-Alive", "KEEP-ALIVE: 300\r\n\r\n", crlf, "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Block block(c.block);
        remove_field_any_case(block.data(), c.header_end, c.field);
        EXPECT_EQ(block.text(), c.after);
    }
}

TEST(HeaderEdits, FramingFieldsRestoredAfterEdits) {
    struct Case {
        const char* name;
        std::string block;
        Framing framing;
        int length;
        std::string result;
    };
    const Case cases[] = {
        {"already right is left alone", "A: 1\r\nContent-Length: 5\r\nB: 2\r\n\r\n",
         Framing::length, 5, "A: 1\r\nContent-Length: 5\r\nB: 2\r\n\r\n"},
        {"another spelling is written anew", "A: 1\r\ncontent-length:5\r\nB: 2\r\n\r\n",
         Framing::length, 5, "A: 1\r\nB: 2\r\nContent-Length: 5\r\n\r\n"},
        {"chunked in another letter case", "transfer-encoding:\tChunked\r\n\r\n", Framing::chunked,
         0, "Transfer-Encoding: chunked\r\n\r\n"},
        {"a deleted length comes back", "A: 1\r\n\r\n", Framing::length, 5,
         "A: 1\r\nContent-Length: 5\r\n\r\n"},
        {"a changed length is put right", "Content-Length: 7\r\nA: 1\r\n\r\n", Framing::length, 5,
         "A: 1\r\nContent-Length: 5\r\n\r\n"},
        {"an added coding goes", "A: 1\r\nTransfer-Encoding: chunked\r\n\r\n", Framing::none, 0,
         "A: 1\r\n\r\n"},
        {"a length beside chunks goes", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         Framing::chunked, 0, "Transfer-Encoding: chunked\r\n\r\n"},
        {"a second length goes", "Content-Length: 5\r\nCONTENT-LENGTH: 5\r\n\r\n", Framing::length,
         5, "Content-Length: 5\r\n\r\n"},
        {"two lines spelt alike go to one",
         "Content-Length: 5\r\nA: 1\r\nContent-Length: 5\r\n\r\n", Framing::length, 5,
         "A: 1\r\nContent-Length: 5\r\n\r\n"},
        {"a second coding goes", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         Framing::chunked, 0, "Transfer-Encoding: chunked\r\n\r\n"},
        {"LF block", "A: 1\n\n", Framing::chunked, 0, "A: 1\nTransfer-Encoding: chunked\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> block(header_block_size);
        std::copy(c.block.begin(), c.block.end(), block.begin());
        const char* header_end = c.block.find("\r\n") != std::string::npos ? "\r\n\r\n" : "\n\n";
        EXPECT_EQ(restore_framing_fields(block.data(), header_end, c.framing, c.length), 1);
        EXPECT_EQ(std::string(block.data()), c.result);
    }
}

// A framing line that no longer fits is reported, so the handler refuses the message rather
// than send it with no framing at all.
TEST(HeaderEdits, AFramingLineThatDoesNotFitIsReported) {
    std::string fill = "Content-Length:5\r\n";
    while (fill.size() < 18800) {
        fill += "X-Pad: " + std::string(100, 'p') + "\r\n";
    }
    fill += "X-Fill: " + std::string(18997 - fill.size() - 12, 'q') + "\r\n\r\n";
    ASSERT_EQ(fill.size(), 18997u);
    std::vector<char> block(header_block_size);
    std::copy(fill.begin(), fill.end(), block.begin());
    EXPECT_EQ(restore_framing_fields(block.data(), "\r\n\r\n", Framing::length, 5), -1);
}

// Exactly one Host line naming the authority leaves the proxy, however many came and which
// of them was right.
TEST(HeaderEdits, HostLineSettledToExactlyOne) {
    struct Case {
        const char* name;
        std::string block;
        std::string result;
    };
    const Case cases[] = {
        {"one right line stays as it is", "HOST: a:81\r\nX: 1\r\n\r\n",
         "HOST: a:81\r\nX: 1\r\n\r\n"},
        {"none: one is added", "X: 1\r\n\r\n", "X: 1\r\nHost: a:81\r\n\r\n"},
        {"a wrong one is replaced", "Host: b\r\nX: 1\r\n\r\n", "X: 1\r\nHost: a:81\r\n\r\n"},
        {"two, the first right", "Host: a:81\r\nX: 1\r\nhost: b\r\n\r\n",
         "X: 1\r\nHost: a:81\r\n\r\n"},
        {"two, the last right", "Host: b\r\nX: 1\r\nhost: a:81\r\n\r\n",
         "X: 1\r\nHost: a:81\r\n\r\n"},
        {"two, both right", "Host: a:81\r\nhost: a:81\r\n\r\n", "Host: a:81\r\n\r\n"},
        {"LF block", "Host: b\nHost: a:81\n\n", "Host: a:81\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> block(header_block_size);
        std::copy(c.block.begin(), c.block.end(), block.begin());
        const char* header_end = c.block.find("\r\n") != std::string::npos ? "\r\n\r\n" : "\n\n";
        set_host_field(block.data(), header_end, "a:81");
        EXPECT_EQ(std::string(block.data()), c.result);
    }
}

}  // namespace
}  // namespace tarnovex
