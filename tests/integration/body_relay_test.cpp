#include "engine/body_relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_text.h"
#include "common/timing.h"
#include "engine/counters.h"
#include "http/header_scan.h"
#include "http/tag_neutraliser.h"
#include "net/abort_flag.h"
#include "net/transfers.h"
#include "settings/settings.h"
#include "support/dechunk.h"
#include "support/scripted_peer.h"
#include "support/tug_job.h"

namespace tarnovex {
namespace {

using namespace std::literals;
using testing::dechunk;
using testing::drop_step;
using testing::half_close_step;
using testing::pause_step;
using testing::pieces_step;
using testing::ScriptedPeer;
using testing::ScriptStep;
using testing::send_step;
using testing::until_step;

using testing::TugJob;
using Clock = std::chrono::steady_clock;

// Built on the first call and kept until the program ends, so RelayRun can hold a plain pointer
// into it by default.
const TugJob& script_and_img() {
    static const TugJob job({"SCRIPT", "IMG"});
    return job;
}

// What the neutraliser makes of a whole page: a relay that cuts the page into pieces must
// come to the same text as long as the page ends with a tag's '>'.
std::string neutralised(const std::string& page, const TagSwitchList& job) {
    // The text is rewritten in place and grows, by seven bytes for each tag wrapped in "<!--" and
    // "-->", so the buffer has to hold the result and not just the page. The returned length sets
    // the string's size, which keeps NUL bytes in the text.
    std::vector<char> text(filter_output_size);
    std::memcpy(text.data(), page.data(), page.size());
    const int length = neutralise_text(text.data(), static_cast<int>(page.size()), job);
    return std::string(text.data(), static_cast<std::size_t>(length));
}

// A chunked body as a server writes it, with the chunk sizes in lower-case hexadecimal.
std::string chunked(const std::vector<std::string>& chunks, const std::string& trailer = "",
                    const std::string& line_end = "\r\n") {
    // {"hello"} gives "5", "hello" and "0", each with a line end, then the trailer and one more
    // line end as the blank line. An empty string among the chunks would be written with size 0
    // and so end the body early; callers that cut a page therefore keep both parts non-empty.
    std::string body;
    char size[32];
    for (const std::string& chunk : chunks) {
        format_bounded(size, sizeof size, "%zx", chunk.size());
        body += size + line_end + chunk + line_end;
    }
    return body + "0" + line_end + trailer + line_end;
}

// The data sizes of a relayed chunked body's chunks, the last chunk's 0 left out.
std::vector<std::size_t> chunk_sizes(const std::string& framed) {
    std::vector<std::size_t> sizes;
    std::size_t at = 0;
    for (;;) {
        const std::size_t line = framed.find("\r\n", at);
        if (line == std::string::npos) {
            return sizes;
        }
        const std::size_t size = std::stoul(framed.substr(at, line - at), nullptr, 16);
        if (size == 0) {
            return sizes;
        }
        sizes.push_back(size);
        at = line + 2 + size + 2;
    }
}

// The step of 7 shares no factor with 26, so the text runs through all the letters before it
// repeats, and lost or shifted bytes change it. It holds no '<' or '>', so the filter finds no tag
// in it.
std::string pattern(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>('a' + (i * 7) % 26);
    }
    return bytes;
}

// What is still unread in the server connection once the relay is done.
std::string unread(ScriptedPeer& server) {
    // The script has to be finished first: bytes the server had yet to send would otherwise be
    // missing from the result.
    server.wait_script();
    std::string rest;
    char block[4096];
    for (;;) {
        // The read does not block. An empty socket, a closed peer and an error all end the loop,
        // and what was gathered until then is returned.
        const ssize_t n = ::recv(server.near_end(), block, sizeof block, MSG_DONTWAIT);
        if (n <= 0) {
            return rest;
        }
        rest.append(block, static_cast<std::size_t>(n));
    }
}

// Everything a test can check after one relay. Fields that a relay does not set keep the value
// given by run(): `exactly` stays false for the relays without chunks, and `remaining` stays as
// the case gave it.
struct Outcome {
    int result;
    std::string client_got;
    std::string message;
    long counted;
    std::string left_in_server;
    int remaining;
    bool exactly;  // the chunked relays: the body ended exactly, nothing behind it in hand
};

// The relays of a response body, the plain ones of the transfers included.
enum class Relay { chunked, chunked_filtered, html_filtered, in_hand, counted, until_close };

// How the client end takes what the relay sends.
enum class Client {
    reads,
    gone,     // its sends fail
    stopped,  // its queue is full: its sends time out
};

struct RelayRun {
    Relay relay = Relay::chunked;
    std::string head;
    std::vector<ScriptStep> server;
    std::string header_end = "\r\n\r\n";
    int remaining = -1;
    Client client = Client::reads;
    // Loopback TCP with TCP_NODELAY, as a handler holds its client: there the kernel may hold
    // back what is sent with more to follow.
    bool tcp_client = false;
    const TagSwitchList* job = &script_and_img().list;
    bool hide_content = false;  // the exchange's TUG_HIDE_CONTENT
    ScriptedPeer* client_peer = nullptr;  // set while the relay runs
};

// Fills the queue towards a peer that does not read, so that the next send times out.
void fill_queue(int socket) {
    const std::string block(1 << 16, 'f');
    while (::send(socket, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
}

// Held-back bytes must reach the client well before the kernel would let them go by itself
// (about 200 ms after they were held back), and within a generous multiple of the few
// milliseconds a push takes.
constexpr int held_back_deadline_ms = 100;

// Whether each of a server's sends reached the client within a deadline, and how long it took.
class Arrivals {
  public:
    explicit Arrivals(std::size_t count) : sent_at_(count), waited_us_(count) {
        for (auto& waited : waited_us_) {
            waited = -1;
        }
    }
    // The steps that send `bytes` as send number `index` and then wait up to deadline_ms for
    // `arrived`.
    std::vector<ScriptStep> send_and_await(std::size_t index, std::string bytes,
                                           std::function<bool()> arrived, int deadline_ms) {
        return {until_step(
                    [this, index] {
                        sent_at_[index] = Clock::now();
                        return true;
                    },
                    0),
                send_step(std::move(bytes)),
                until_step(
                    [this, index, arrived = std::move(arrived)] {
                        if (!arrived()) {
                            return false;
                        }
                        waited_us_[index] = std::chrono::duration_cast<std::chrono::microseconds>(
                                                Clock::now() - sent_at_[index])
                                                .count();
                        return true;
                    },
                    deadline_ms)};
    }
    bool arrived(std::size_t index) const { return waited_us_[index] >= 0; }
    // "" when every send arrived in time; else which did not.
    std::string late() const {
        std::string late;
        for (std::size_t i = 0; i < waited_us_.size(); ++i) {
            if (waited_us_[i] < 0) {
                late += (late.empty() ? "send " : ", send ") + std::to_string(i);
            }
        }
        return late;
    }

  private:
    std::vector<Clock::time_point> sent_at_;
    std::vector<std::atomic<long>> waited_us_;
};

Outcome run(RelayRun& r) {
    ScriptedPeer client(r.tcp_client ? ScriptedPeer::Transport::tcp_loopback
                                     : ScriptedPeer::Transport::unix_pair);
    if (r.tcp_client) {
        const int on = 1;
        ::setsockopt(client.near_end(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    r.client_peer = &client;
    ScriptedPeer server;
    switch (r.client) {
        case Client::reads:
            client.record();
            break;
        case Client::gone:
            client.play({drop_step()});
            client.wait_script();
            break;
        case Client::stopped:
            fill_queue(client.near_end());
            break;
    }
    server.play(r.server);
    std::vector<char> body_head(body_head_size, '\x7f');
    std::memcpy(body_head.data(), r.head.data(), r.head.size());
    body_head[r.head.size()] = '\0';
    std::vector<char> read_buffer(body_head_size);
    char message[message_capacity] = "";
    Outcome outcome{};
    outcome.remaining = r.remaining;
    const int head_count = static_cast<int>(r.head.size());
    const long before = bytes_in_total();
    switch (r.relay) {
        case Relay::chunked:
            outcome.result =
                relay_chunked_body(client.near_end(), server.near_end(), body_head.data(),
                                   head_count, r.header_end.c_str(), message, &outcome.exactly);
            break;
        case Relay::chunked_filtered:
            outcome.result = relay_chunked_body_filtered(
                client.near_end(), server.near_end(), body_head.data(), head_count,
                r.header_end.c_str(), message, *r.job, &outcome.exactly, r.hide_content);
            break;
        case Relay::html_filtered:
            outcome.result = relay_html_body_filtered(
                client.near_end(), server.near_end(), read_buffer.data(), body_head.data(),
                head_count, &outcome.remaining, message, *r.job, r.hide_content);
            break;
        case Relay::in_hand:
            outcome.result = filter_body_in_hand(client.near_end(), body_head.data(), head_count,
                                                 message, *r.job, r.hide_content);
            break;
        case Relay::counted:
            outcome.result =
                relay_counted_body(client.near_end(), server.near_end(), read_buffer.data(),
                                   body_head.data(), head_count, &outcome.remaining, message);
            break;
        case Relay::until_close:
            outcome.result =
                relay_until_close(client.near_end(), server.near_end(), read_buffer.data(),
                                  body_head.data(), head_count, message);
            break;
    }
    outcome.counted = bytes_in_total() - before;
    outcome.message = message;
    outcome.left_in_server = unread(server);
    outcome.client_got = r.client == Client::reads ? client.finish() : "";
    r.client_peer = nullptr;
    return outcome;
}

// The timing values are global. SetUp shortens them for each test and TearDown puts them back, so
// a test may raise the limit for itself without changing the next one.
class BodyRelay : public ::testing::Test {
  protected:
    void SetUp() override {
        // One slice is 20 ms, and 15 slices without data make the 300 ms limit; tests that set
        // 1500 slices get 30 seconds instead.
        timing().wait_slice_ms = 20;
        // A silent server gives up after 300 ms: long enough for a loaded machine to send
        // what the script says, short enough for the cases where it stays silent.
        timing().transfer_slices = 15;
        // The flag is shared too, so each test starts with it at the same value whatever ran
        // before.
        set_abort_flag('0');
    }
    void TearDown() override { reset_timing(); }
};

// The plain relay keeps the size word as the server wrote it, leading zeros and letter case
// included, and drops what follows it on the line. Chunks that are cut between the head and the
// server come out with their original size.
TEST_F(BodyRelay, ChunkedBodyIsReframed) {
    const std::string big = pattern(10000);
    struct Case {
        const char* name;
        std::string head;
        std::string from_server;
        std::string client_gets;
    };
    // "1" in hand and "0" from the server join into 10, which is 16 bytes. The two long cases sit
    // on the limits: 98 zeros and a 5 are a size word of 99 characters, and "5;" with 98 more is a
    // line of 100 bytes. One more of either fails in ChunkedBodyThatCannotBeRead.
    const Case cases[] = {
        {"all in hand keeps the size words as received",
         "5\r\nhello\r\n01A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", "",
         "5\r\nhello\r\n01A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n"},
        {"all from the server", "", chunked({"hello", "world!"}), chunked({"hello", "world!"})},
        {"a chunk partly in hand keeps its size", "a\r\nhel", "lo worl\r\n0\r\n\r\n",
         "a\r\nhello worl\r\n0\r\n\r\n"},
        {"size line cut in hand", "1", "0\r\n0123456789abcdef\r\n0\r\n\r\n",
         "10\r\n0123456789abcdef\r\n0\r\n\r\n"},
        {"a large chunk from the server keeps its size", "", chunked({big}),
         "2710\r\n" + big + "\r\n0\r\n\r\n"},
        {"extension after the size", "5;name=value\r\nhello\r\n",
         "3 ; q=\"a;b\"\r\nabc\r\n0\r\n\r\n", "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"extension after a tab", "", "5\t;x\r\nhello\r\n0;last\r\n\r\n",
         "5\r\nhello\r\n0\r\n\r\n"},
        {"a size word of 99 characters", std::string(98, '0') + "5\r\nhello\r\n0\r\n\r\n", "",
         std::string(98, '0') + "5\r\nhello\r\n0\r\n\r\n"},
        {"a size line of 100 bytes", "", "5;" + std::string(98, 'x') + "\r\nhello\r\n0\r\n\r\n",
         "5\r\nhello\r\n0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayRun r;
        r.head = c.head;
        // "NEXT" stands for the following response. It arrives in the same send as the end of the
        // body, so a relay that took a full buffer from the socket would swallow it.
        r.server = {send_step(c.from_server + "NEXT")};
        const Outcome got = run(r);
        EXPECT_EQ(got.result, 1);
        EXPECT_EQ(got.client_got, c.client_gets);
        EXPECT_EQ(got.message, "");
        EXPECT_EQ(got.left_in_server, "NEXT") << "the connection starts clean at the next response";
        EXPECT_EQ(got.counted, 0) << "the plain chunked relay counts nothing";
    }
}

// The server's line end is what its body is read with; what the relay frames goes on with
// CR LF, as the head did.
TEST_F(BodyRelay, ChunkedBodyWithBareLineFeedsGoesOnWithCrLf) {
    RelayRun r;
    r.header_end = "\n\n";
    r.head = "5\nhello\n";
    r.server = {send_step("3\nabc\n0\nX-T: 1\n\nNEXT")};
    const Outcome got = run(r);
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.client_got, "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(got.left_in_server, "NEXT");
}

// Whatever stands behind the last chunk, up to and including its blank line, belongs to this
// body and must be read, wherever it happens to be when the last chunk is seen.
TEST_F(BodyRelay, TrailerIsReadButNotRelayed) {
    const std::string body = chunked({"hello"}, "Expires: never\r\nX-Sum: 12\r\n");
    // Moves the border between head and server over every byte, both ends included: at 0 all comes
    // from the server, and at body.size() the server sends nothing but the next response.
    for (std::size_t in_hand = 0; in_hand <= body.size(); ++in_hand) {
        SCOPED_TRACE("in hand: " + std::to_string(in_hand));
        RelayRun r;
        r.head = body.substr(0, in_hand);
        r.server = {send_step(body.substr(in_hand) + "HTTP/1.1 200 OK\r\n")};
        const Outcome got = run(r);
        EXPECT_EQ(got.result, 1);
        std::string error;
        EXPECT_EQ(dechunk(got.client_got, &error), "hello");
        EXPECT_EQ(error, "");
        EXPECT_EQ(got.left_in_server, "HTTP/1.1 200 OK\r\n");
    }
    {
        SCOPED_TRACE("a trailer that never ends is given up on");
        RelayRun r;
        r.head = "5\r\nhello\r\n0\r\n";
        // The bytes hold no line end, so no blank line can be found before the limit is passed.
        // The result is still 1, because the client already has every chunk and gets the closing
        // lines whatever the trailer does.
        r.server = {send_step(std::string(header_capacity + 100, 'x'))};
        const Outcome got = run(r);
        EXPECT_EQ(got.result, 1);
        EXPECT_EQ(got.client_got, "5\r\nhello\r\n0\r\n\r\n");
    }
    {
        SCOPED_TRACE("server closes inside the trailer");
        RelayRun r;
        r.head = "5\r\nhello\r\n0\r\nX-Sum: 1";
        // Closing while the trailer is still being read is no error either: no content is missing,
        // so the client's copy is finished in the normal way.
        r.server = {half_close_step()};
        const Outcome got = run(r);
        EXPECT_EQ(got.result, 1);
        EXPECT_EQ(got.client_got, "5\r\nhello\r\n0\r\n\r\n");
    }
}

// Each case ends in -1, and the chunks that were complete before the bad spot have already gone to
// the client. No last chunk is sent after them, so the client can tell that the body is not whole.
TEST_F(BodyRelay, ChunkedBodyThatCannotBeRead) {
    struct Case {
        const char* name;
        std::string head;
        std::vector<ScriptStep> server;
        std::string message;
        std::string client_gets;
    };
    const std::string chunked_error = "chunked error\n";
    // The message separates two kinds of failure. A size word that was read but is not a valid
    // size, such as "zz", "-5" or 2 to the power 64, leaves it empty; a line that cannot be read
    // to its end, is too long or has no word, and data without its line end, give "chunked error".
    // The data in "helloX" has gone out before its line end is checked, so the client gets "5", a
    // line end and "hello".
    const Case cases[] = {
        {"size word not hexadecimal", "5\r\nhello\r\nzz\r\n", {}, "", "5\r\nhello\r\n"},
        {"negative size", "-5\r\nhello\r\n", {}, "", ""},
        {"a prefix is not a size", "0x5\r\nhello\r\n", {}, "", ""},
        {"a word after a blank is not an extension", "5 junk\r\nhello\r\n", {}, "", ""},
        {"a bracket after the size", "3[x]\r\nabc\r\n", {}, "", ""},
        {"data not followed by its line end",
         "5\r\nhelloX\r\n0\r\n\r\n",
         {},
         chunked_error,
         "5\r\nhello"},
        {"a bare LF in a CR LF body", "5\nhello\r\n", {}, chunked_error, ""},
        {"size too large for the type", "10000000000000000\r\n", {}, "", ""},
        {"size word of 100 characters",
         std::string(99, '0') + "5\r\nhello\r\n",
         {},
         chunked_error,
         ""},
        {"no size word", " \r\nhello\r\n", {}, chunked_error, ""},
        {"a size line of 101 bytes",
         "5\r\nhello\r\n",
         {send_step("5;" + std::string(99, 'x') + "\r\nworld\r\n0\r\n\r\n")},
         chunked_error,
         "5\r\nhello\r\n"},
        {"size line past 100 bytes", "", {send_step(std::string(101, '1'))}, chunked_error, ""},
        {"server closes inside the size line",
         "5\r\nhello\r\n",
         {send_step("1"), half_close_step()},
         chunked_error,
         "5\r\nhello\r\n"},
        {"server silent inside the size line", "", {send_step("1")}, chunked_error, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayRun r;
        r.head = c.head;
        r.server = c.server;
        const Outcome got = run(r);
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.message, c.message);
        EXPECT_EQ(got.client_got, c.client_gets);
    }
}

TEST_F(BodyRelay, ChunkedBodyCutShort) {
    {
        SCOPED_TRACE("server closes inside a chunk");
        RelayRun r;
        r.head = "5\r\nhello\r\n";
        r.server = {send_step("a\r\n01234"), half_close_step()};
        const Outcome got = run(r);
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.message, "The error occurred when TARNOVEX received it from the server.\n");
        EXPECT_EQ(got.client_got, "5\r\nhello\r\na\r\n01234")
            << "the chunk keeps its size, so the client sees the cut";
    }
    {
        SCOPED_TRACE("server silent inside a chunk: what came has gone on");
        RelayRun r;
        r.server = {send_step("a\r\n01234")};
        const Outcome got = run(r);
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.message, "The error occurred when TARNOVEX received it from the server.\n");
        EXPECT_EQ(got.client_got, "a\r\n01234");
    }
    {
        SCOPED_TRACE("client has gone");
        RelayRun r;
        r.head = "5\r\nhello\r\n0\r\n\r\n";
        r.client = Client::gone;
        const Outcome got = run(r);
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.message, "The error occurred when TARNOVEX sent it to client.\n");
    }
}

// A chunked body cut into body head and server pieces at every pair of offsets: the client
// always gets the same bytes for the same body head, a well-formed body with the same
// content, and the connection is left at the next response.
TEST_F(BodyRelay, ChunkedBodySplitEverywhere) {
    // Two chunks of 5 and 26 bytes, an extension and a trailer, so the cuts fall inside each kind
    // of line as well as inside data.
    const std::string body =
        "5\r\nhello\r\n1a;x=y\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nT: v\r\n\r\n";
    const std::string content = "helloabcdefghijklmnopqrstuvwxyz";
    for (std::size_t in_hand = 0; in_hand <= body.size(); ++in_hand) {
        // This run gets everything from the server in one piece and is the reference for all cuts
        // with the same head. dechunk() checks the reference itself first, or the runs below could
        // agree on a wrong result.
        RelayRun whole;
        whole.head = body.substr(0, in_hand);
        whole.server = {send_step(body.substr(in_hand) + "NEXT")};
        const Outcome expected = run(whole);
        std::string error;
        ASSERT_EQ(dechunk(expected.client_got, &error), content) << "in hand " << in_hand;
        ASSERT_EQ(error, "");
        // The first piece has at least one byte and the second holds at least the last byte of the
        // body. Cuts count from the start of the body, while pieces_step() gets offsets into what
        // the server sends, hence the subtraction.
        for (std::size_t cut = in_hand + 1; cut < body.size(); ++cut) {
            SCOPED_TRACE("in hand " + std::to_string(in_hand) + ", cut at " + std::to_string(cut));
            RelayRun split = whole;
            split.server = pieces_step(body.substr(in_hand) + "NEXT", {cut - in_hand});
            const Outcome got = run(split);
            ASSERT_EQ(got.result, 1);
            ASSERT_EQ(got.client_got, expected.client_got);
            ASSERT_EQ(got.left_in_server, "NEXT");
        }
    }
}

// Size lines, data ends and trailers are read from a look at what the server sent, and only
// what the reader took is taken out: whatever stands behind the body in the same read, even
// text that looks like chunks, stays for the next response, by both relays.
TEST_F(BodyRelay, LinesFromALookTakeNothingBehindTheBody) {
    std::vector<std::string> small;
    for (int i = 0; i < 1000; ++i) {
        small.push_back(std::string(1, static_cast<char>('a' + i % 26)));
    }
    const std::string long_trailer = "X-Long: " + std::string(5000, 'v') + "\r\n";
    struct Case {
        const char* name;
        std::string body;
        std::string behind;
        std::string plain_gets;
        std::string header_end = "\r\n\r\n";
    };
    const std::vector<std::string> mixed = {"a", "bc", "def", pattern(300)};
    const std::vector<std::string> large = {pattern(5000), "x", pattern(counted_block_size)};
    const Case cases[] = {
        {"many chunks and a trailer in one read", chunked(mixed, "T: 1\r\n"),
         "HTTP/1.1 200 OK\r\n\r\n", chunked(mixed)},
        {"text behind that looks like the body's end", chunked({"hello"}), "0\r\n\r\n",
         chunked({"hello"})},
        {"chunks longer than a read between the lines", chunked(large), "NEXT", chunked(large)},
        {"more size lines and trailer than one look holds", chunked(small, long_trailer), "NEXT",
         chunked(small)},
        {"a size line of 100 bytes", "5;" + std::string(98, 'x') + "\r\nhello\r\n0\r\n\r\n", "NEXT",
         "5\r\nhello\r\n0\r\n\r\n"},
        {"bare line feeds", chunked({"ab", "c"}, "X: 1\n", "\n"), "\nNEXT", chunked({"ab", "c"}),
         "\n\n"},
        {"nothing behind", chunked({"hello", "world"}), "", chunked({"hello", "world"})},
    };
    for (const Case& c : cases) {
        for (const Relay relay : {Relay::chunked, Relay::chunked_filtered}) {
            SCOPED_TRACE(std::string(c.name) +
                         (relay == Relay::chunked ? ", plain" : ", filtered"));
            RelayRun r;
            r.relay = relay;
            r.header_end = c.header_end;
            r.server = {send_step(c.body + c.behind)};
            const Outcome got = run(r);
            EXPECT_EQ(got.result, 1);
            EXPECT_EQ(got.left_in_server, c.behind);
            EXPECT_TRUE(got.exactly);
            if (relay == Relay::chunked) {
                EXPECT_EQ(got.client_got, c.plain_gets);
                EXPECT_EQ(got.counted, 0);
            } else {
                EXPECT_EQ(got.counted, static_cast<long>(c.body.size()))
                    << "the filtered relay counts the body and nothing behind it";
                // Whatever line end the server used, the relay frames with CR LF.
                std::string error;
                std::string plain_error;
                EXPECT_EQ(dechunk(got.client_got, &error), dechunk(c.plain_gets, &plain_error));
                EXPECT_EQ(error, "");
            }
        }
    }
}

// A body cut into two reads at every byte, the next response behind it in the second: the
// body is taken to its last byte and not one further, however the cut falls on its lines.
TEST_F(BodyRelay, ChunkedBodyEndsExactlyWhereverTheReadsAreCut) {
    // 29 bytes that carry "abcd" in chunks of 3 and 1. The cuts run from 1 to 28; at 28 the second
    // read starts with the LF that ends the blank line, followed at once by the next response.
    const std::string body = "3\r\nabc\r\n1;e=1\r\nd\r\n0\r\nT: v\r\n\r\n";
    const std::string behind = "HTTP/1.1 204 No Content\r\n\r\n";
    const std::string sent = body + behind;
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
        for (const Relay relay : {Relay::chunked, Relay::chunked_filtered}) {
            SCOPED_TRACE("cut at " + std::to_string(cut) +
                         (relay == Relay::chunked ? ", plain" : ", filtered"));
            RelayRun r;
            r.relay = relay;
            r.server = pieces_step(sent, {cut});
            const Outcome got = run(r);
            ASSERT_EQ(got.result, 1);
            ASSERT_EQ(got.left_in_server, behind);
            ASSERT_TRUE(got.exactly);
            std::string error;
            ASSERT_EQ(dechunk(got.client_got, &error), "abcd");
            ASSERT_EQ(error, "");
            // The head is empty, so the filtered relay has to count all 29 bytes, size lines,
            // extension and trailer included.
            ASSERT_EQ(got.counted, relay == Relay::chunked ? 0 : static_cast<long>(body.size()));
        }
    }
}

// What the plain chunked relay has relayed reaches the client while it waits for the server,
// and at once: a server that sends one chunk and waits until the client has it is served
// well before the kernel would have let held-back bytes go by itself.
TEST_F(BodyRelay, RelayedChunksReachTheClientBeforeTheRelayWaits) {
    timing().transfer_slices = 1500;  // the relay outwaits the server's wait
    const std::string data = pattern(2 * counted_block_size + 100);
    const std::string whole = chunked({data});
    const std::string first = whole.substr(0, whole.size() - 5);  // up to the data's line end
    ScriptedPeer client(ScriptedPeer::Transport::tcp_loopback);
    ScriptedPeer server;
    const int on = 1;
    ::setsockopt(client.near_end(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    client.record();
    std::atomic<bool> had_first{false};
    server.play({send_step(first),
                 until_step([&] { return had_first = client.recorded().size() >= first.size(); },
                            held_back_deadline_ms),
                 send_step("0\r\n\r\n")});
    std::vector<char> body_head(body_head_size);
    char message[message_capacity] = "";
    bool exactly = false;
    EXPECT_EQ(relay_chunked_body(client.near_end(), server.near_end(), body_head.data(), 0,
                                 "\r\n\r\n", message, &exactly),
              1);
    server.wait_script();
    EXPECT_TRUE(had_first) << "the chunk did not reach the client within " << held_back_deadline_ms
                           << " ms while the relay waited";
    EXPECT_TRUE(exactly);
    EXPECT_EQ(client.finish(), first + "0\r\n\r\n");
}

// The same for the filtered relays, whose pieces are held back for the next as well: the
// server sends part of a page, two whole blocks, and waits until the client has its last tag.
TEST_F(BodyRelay, FilteredPiecesReachTheClientBeforeTheRelayWaits) {
    timing().transfer_slices = 1500;  // the relay outwaits the server's wait
    const std::string first = pattern(2 * counted_block_size - 7) + "<img a>";
    const std::string last_tag = "<!--<img a>-->";
    const std::string rest = "<p>b</p>";
    for (const Relay relay : {Relay::html_filtered, Relay::chunked_filtered}) {
        const bool framed = relay == Relay::chunked_filtered;
        SCOPED_TRACE(framed ? "chunked" : "known length");
        ScriptedPeer client(ScriptedPeer::Transport::tcp_loopback);
        ScriptedPeer server;
        const int on = 1;
        ::setsockopt(client.near_end(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        client.record();
        std::atomic<bool> had_first{false};
        std::string first_sent = first;
        std::string rest_sent = rest;
        if (framed) {
            const std::string whole = chunked({first, rest});
            first_sent = whole.substr(0, whole.find(rest) - 4);  // through the first chunk
            rest_sent = whole.substr(first_sent.size());
        }
        server.play(
            {send_step(first_sent),
             until_step(
                 [&] { return had_first = client.recorded().find(last_tag) != std::string::npos; },
                 held_back_deadline_ms),
             send_step(rest_sent)});
        std::vector<char> body_head(body_head_size);
        std::vector<char> read_buffer(body_head_size);
        char message[message_capacity] = "";
        int remaining = static_cast<int>(first.size() + rest.size());
        if (framed) {
            EXPECT_EQ(
                relay_chunked_body_filtered(client.near_end(), server.near_end(), body_head.data(),
                                            0, "\r\n\r\n", message, script_and_img().list),
                1);
        } else {
            EXPECT_EQ(relay_html_body_filtered(client.near_end(), server.near_end(),
                                               read_buffer.data(), body_head.data(), 0, &remaining,
                                               message, script_and_img().list),
                      0);
        }
        server.wait_script();
        EXPECT_TRUE(had_first) << "the pieces did not reach the client within "
                               << held_back_deadline_ms << " ms while the relay waited";
        std::string error;
        const std::string got = client.finish();
        EXPECT_EQ(framed ? dechunk(got, &error) : got,
                  neutralised(first + rest, script_and_img().list));
        EXPECT_EQ(error, "");
    }
}

// The filter sends text up to the last '>' of a piece as one chunk. What follows goes at once if
// it has no '<'; otherwise it waits in the carry and is joined with the next piece, so a tag cut
// in two is still recognised.
TEST_F(BodyRelay, FilteredChunkedBody) {
    struct Case {
        const char* name;
        std::string head;
        std::string from_server;
        std::string client_gets;
    };
    // In the first case "<p>" goes out and "ab<scr" waits; with the next chunk it becomes
    // "ab<script src=x>code</script>", which ends in '>' and leaves as one chunk. When the body
    // ends, a carry such as "x<img" is sent unchanged before the last chunk.
    const Case cases[] = {
        {"tag split across chunks waits in the carry", "",
         chunked({"<p>ab<scr", "ipt src=x>code</script>"}),
         chunked({"<p>", "ab<!--<script src=x>-->code<!--</script>-->"})},
        {"text with no '<' after the last '>' goes at once", "", chunked({"<img a>text", "more"}),
         chunked({"<!--<img a>-->", "text", "more"})},
        {"held-back text goes out before the last chunk", "8\r\n<b>x<img\r\n0\r\n\r\n", "",
         chunked({"<b>", "x<img"})},
        {"NUL bytes pass unchanged", "", chunked({"a\0b<img\0x>c\0"s}),
         chunked({"a\0b<!--<img\0x>-->"s, "c\0"s})},
        {"NUL bytes in the body head pass unchanged", chunked({"\0<img>\0"s}), "",
         chunked({"\0<!--<img>-->"s, "\0"s})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayRun r;
        r.relay = Relay::chunked_filtered;
        r.head = c.head;
        r.server = {send_step(c.from_server + "NEXT")};
        const Outcome got = run(r);
        EXPECT_EQ(got.result, 1);
        EXPECT_EQ(got.client_got, c.client_gets);
        EXPECT_EQ(got.left_in_server, "NEXT");
        // The head's bytes were taken from the server before the relay began, so a body that is
        // entirely in hand adds 0. "NEXT" is left in the connection and not counted.
        EXPECT_EQ(got.counted, static_cast<long>(c.from_server.size()))
            << "every byte taken from the server is counted, size lines included";
    }
}

// The filtered relay frames what the neutraliser gives for each read: chunk data goes on as
// it arrives, in reads of at most 4094 bytes, whether it comes behind its size line in one
// segment or in pieces; text without tags goes out one chunk per read, and a chunk that came
// whole in one segment in whole reads.
TEST_F(BodyRelay, FilteredChunkDataComesInReadsOfAtMostABlock) {
    const std::string text = pattern(10000);
    const std::string body = chunked({"ab", text});
    for (const std::size_t cut : {std::size_t{0}, std::size_t{7}, std::size_t{12}, std::size_t{100},
                                  std::size_t{4101}, std::size_t{4200}}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        RelayRun r;
        r.relay = Relay::chunked_filtered;
        r.server = cut == 0 ? std::vector<ScriptStep>{send_step(body + "NEXT")}
                            : pieces_step(body + "NEXT", {cut});
        const Outcome got = run(r);
        EXPECT_EQ(got.result, 1);
        EXPECT_EQ(got.left_in_server, "NEXT");
        std::string error;
        EXPECT_EQ(dechunk(got.client_got, &error), "ab" + text);
        EXPECT_EQ(error, "");
        for (const std::size_t size : chunk_sizes(got.client_got)) {
            EXPECT_GE(size, 1u);
            EXPECT_LE(size, static_cast<std::size_t>(counted_block_size));
        }
        if (cut == 0) {
            EXPECT_EQ(got.client_got, chunked({"ab", text.substr(0, 4094), text.substr(4094, 4094),
                                               text.substr(8188)}));
        }
    }
}

TEST_F(BodyRelay, FilteredChunkedBodyLimits) {
    {
        SCOPED_TRACE("held-back text past 10001 bytes goes out unneutralised");
        const std::string page = "<script" + std::string(16000, 'x') + ">";
        RelayRun r;
        r.relay = Relay::chunked_filtered;
        r.server = {send_step(chunked({page}))};
        const Outcome got = run(r);
        EXPECT_EQ(got.result, 1);
        std::string error;
        const std::string content = dechunk(got.client_got, &error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(content, page);
    }
    {
        SCOPED_TRACE("server closes inside a chunk: the body is not finished for it");
        RelayRun r;
        r.relay = Relay::chunked_filtered;
        r.server = {send_step("20\r\n<b>x<im"), half_close_step()};
        const Outcome got = run(r);
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.client_got, "3\r\n<b>\r\n");
    }
    {
        SCOPED_TRACE("client has gone");
        RelayRun r;
        r.relay = Relay::chunked_filtered;
        r.head = chunked({"<b>x</b>"});
        r.client = Client::gone;
        const Outcome got = run(r);
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.message, "The error occurred when TARNOVEX sent it to client.\n");
    }
}

// A held-back tag opener is kept while the carry is at most 10001 bytes, and sent as it is
// once it is longer. The reads are 4094 bytes, so a carry of exactly 10001 or 10002 bytes
// stands at a flush check after two full reads and the rest (a chunk of that size, or a
// body head of 1813 or 1814 bytes before two reads).
TEST_F(BodyRelay, FilteredBodiesHoldTheCarryUpToExactly10001Bytes) {
    struct Case {
        const char* name;
        std::size_t held;  // the opener and the bytes behind it, before the '>'
        bool neutralised;
    };
    const Case cases[] = {
        {"a carry of 10001 bytes waits for the tag's end", 10001, true},
        {"a carry of 10002 bytes goes out as it is", 10002, false},
    };
    for (const Case& c : cases) {
        // "<script" is 7 bytes, so the opener is exactly `held` bytes long and its '>' is the
        // first byte after it.
        const std::string opener = "<script" + std::string(c.held - 7, 'x');
        const std::string page = opener + ">after";
        const std::string expected =
            c.neutralised ? neutralised(page, script_and_img().list) : page;
        // Makes sure that the filter would change this page. If it did not, both cases would
        // expect the same text and the limit would not be tested.
        ASSERT_NE(neutralised(page, script_and_img().list), page);
        {
            SCOPED_TRACE(std::string(c.name) + ", chunked");
            RelayRun r;
            r.relay = Relay::chunked_filtered;
            // With the opener in a chunk of its own, the reads are 4094, 4094 and 1813 or 1814
            // bytes. The carry is checked at full length before the next chunk brings the '>'.
            r.server = {send_step(chunked({opener, ">after"}))};
            const Outcome got = run(r);
            EXPECT_EQ(got.result, 1);
            std::string error;
            EXPECT_EQ(dechunk(got.client_got, &error), expected);
            EXPECT_EQ(error, "");
        }
        {
            SCOPED_TRACE(std::string(c.name) + ", with a length");
            // Here the odd part comes first, in the head: 1813 and two reads of 4094 make 10001.
            // The 6 bytes of ">after" remain for a third read.
            const std::size_t head = c.held - 2 * static_cast<std::size_t>(counted_block_size);
            ASSERT_EQ(head, c.held == 10001 ? 1813u : 1814u);
            RelayRun r;
            r.relay = Relay::html_filtered;
            r.head = page.substr(0, head);
            r.server = {send_step(page.substr(head))};
            r.remaining = static_cast<int>(page.size() - head);
            const Outcome got = run(r);
            EXPECT_EQ(got.result, 0);
            EXPECT_EQ(got.client_got, expected);
        }
    }
}

// However a page is cut into chunks, body head and reads, the client gets what the
// neutraliser makes of the whole page. (With All at Dele that holds for pages whose every '<'
// has a '>' of its own: a stray '<' looks for the next '>' only within its piece.)
TEST_F(BodyRelay, FilteredChunkedBodySplitEverywhere) {
    // Has a '>' inside quotes, upper and lower case tags and a NUL byte. It ends in '>', which
    // neutralised() needs to match a page relayed in pieces.
    const std::string page = "<p>a<script>x</script><IMG src=\"a>b\"><img>\0<b>"s;
    const TugJob all({"SCRIPT", "IMG", "All"});
    for (const TagSwitchList* job : {&script_and_img().list, &all.list}) {
        const std::string expected = neutralised(page, *job);
        // Runs from 1 to the last byte but one, so both chunks have content; an empty one would be
        // written as the end of the body.
        for (std::size_t cut = 1; cut < page.size(); ++cut) {
            const std::string body = chunked({page.substr(0, cut), page.substr(cut)});
            // A step of 3 bytes moves the head's end over the framing and the data alike, with a
            // third of the runs.
            for (std::size_t in_hand = 0; in_hand <= body.size(); in_hand += 3) {
                SCOPED_TRACE("chunk cut " + std::to_string(cut) + ", in hand " +
                             std::to_string(in_hand));
                RelayRun r;
                r.relay = Relay::chunked_filtered;
                r.job = job;
                r.head = body.substr(0, in_hand);
                r.server = {send_step(body.substr(in_hand))};
                const Outcome got = run(r);
                ASSERT_EQ(got.result, 1);
                std::string error;
                ASSERT_EQ(dechunk(got.client_got, &error), expected);
                ASSERT_EQ(error, "");
            }
        }
    }
}

// With the content switch on, every filtered relay leaves the content of SCRIPT and STYLE out,
// wherever the chunks and reads cut the page, a closing tag's name and a string that looks
// like one included; with it off, the page is neutralised as ever.
TEST_F(BodyRelay, FilteredBodiesHideScriptAndStyleContentWhereverTheyAreCut) {
    const std::string page = "<p>a<script>if(a<b)x(\"</scr\")</SCRIPT>t<style>p{}</style >u</p>";
    const std::string hidden = "<p>a<!--<script>--><!--</SCRIPT>-->t<!--<style>--><!--</style >-->u</p>";
    const TugJob job({"SCRIPT", "STYLE"});
    for (const bool hide : {true, false}) {
        const std::string expected = hide ? hidden : neutralised(page, job);
        for (std::size_t cut = 1; cut < page.size(); ++cut) {
            SCOPED_TRACE((hide ? "hidden, cut " : "shown, cut ") + std::to_string(cut));
            const std::string body = chunked({page.substr(0, cut), page.substr(cut)});
            RelayRun chunks;
            chunks.relay = Relay::chunked_filtered;
            chunks.job = &job.list;
            chunks.hide_content = hide;
            chunks.head = body.substr(0, cut);
            chunks.server = {send_step(body.substr(cut))};
            const Outcome chunked_got = run(chunks);
            ASSERT_EQ(chunked_got.result, 1);
            std::string error;
            ASSERT_EQ(dechunk(chunked_got.client_got, &error), expected);
            ASSERT_EQ(error, "");

            RelayRun counted;
            counted.relay = Relay::html_filtered;
            counted.job = &job.list;
            counted.hide_content = hide;
            counted.head = page.substr(0, cut);
            counted.remaining = static_cast<int>(page.size() - cut);
            counted.server = {send_step(page.substr(cut))};
            const Outcome counted_got = run(counted);
            ASSERT_NE(counted_got.result, -1);
            ASSERT_EQ(counted_got.client_got, expected);
        }
        RelayRun in_hand;
        in_hand.relay = Relay::in_hand;
        in_hand.job = &job.list;
        in_hand.hide_content = hide;
        in_hand.head = page;
        in_hand.remaining = 0;
        const Outcome got = run(in_hand);
        EXPECT_EQ(got.result, 1);
        EXPECT_EQ(got.client_got, expected);
    }
}

TEST_F(BodyRelay, FilteredHtmlBody) {
    const std::string page = "<html><script>x</script><img src=a><p>text</p></html>";
    const std::string done = neutralised(page, script_and_img().list);
    struct Case {
        const char* name;
        std::string head;
        std::vector<ScriptStep> server;
        int remaining;
        int result;
        int left_after;
        std::string client_gets;
        std::string left_in_server;
    };
    const Case cases[] = {
        {"known length",
         page.substr(0, 10),
         {send_step(page.substr(10) + "NEXT")},
         static_cast<int>(page.size() - 10),
         0,
         0,
         done,
         "NEXT"},
        {"no length, ends by close",
         page.substr(0, 10),
         {send_step(page.substr(10) + "<b>held"), half_close_step()},
         -1,
         1,
         -1,
         done + "<b>held",
         ""},
        {"no length, ends by silence: what came goes on, held-back text with it",
         page.substr(0, 10),
         {send_step(page.substr(10) + "<b>")},
         -1,
         0,
         -1,
         done + "<b>",
         ""},
        {"whole body in the head", page, {send_step("NEXT")}, 0, 0, 0, done, "NEXT"},
        {"NUL bytes pass unchanged",
         "a\0<img\0>"s,
         {send_step("\0b\0<p>"s), half_close_step()},
         -1,
         1,
         -1,
         "a\0<!--<img\0>-->\0b\0<p>"s,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayRun r;
        r.relay = Relay::html_filtered;
        r.head = c.head;
        r.server = c.server;
        r.remaining = c.remaining;
        const Outcome got = run(r);
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.remaining, c.left_after);
        EXPECT_EQ(got.client_got, c.client_gets);
        EXPECT_EQ(got.left_in_server, c.left_in_server);
    }
}

TEST_F(BodyRelay, FilteredHtmlBodyCountsWhatTheServerSent) {
    // 9014 bytes with 100 in hand, so 8914 have to be counted, over more than two reads.
    const std::string page = "<p>" + pattern(9000) + "<img x></p>";
    RelayRun r;
    r.relay = Relay::html_filtered;
    r.head = page.substr(0, 100);
    r.server = {send_step(page.substr(100))};
    r.remaining = static_cast<int>(page.size() - 100);
    const Outcome got = run(r);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.client_got, neutralised(page, script_and_img().list));
    EXPECT_EQ(got.counted, static_cast<long>(page.size() - 100)) << "not the body head";
}

// Tags that straddle the boundary between one read and the next, at every offset.
TEST_F(BodyRelay, FilteredHtmlBodySplitEverywhere) {
    // With nothing in hand the first read ends at 4094, so a shift of 4070 puts the border inside
    // "</script>", 4094 puts it right before the first '<', and 4100 puts it in the plain text.
    const std::string tail = "<script type=x>y</script><IMG a><b>";
    for (std::size_t shift = 4070; shift <= 4100; ++shift) {
        const std::string page = std::string(shift, 'p') + tail;
        // One byte in hand moves the read border by one. The last two values end the head 5 bytes
        // before the script tag and 3 bytes into it, after "<sc". The length is unknown in these
        // runs, so the close ends the body.
        for (std::size_t in_hand : {std::size_t{0}, std::size_t{1}, shift - 5, shift + 3}) {
            SCOPED_TRACE("shift " + std::to_string(shift) + ", in hand " + std::to_string(in_hand));
            RelayRun r;
            r.relay = Relay::html_filtered;
            r.head = page.substr(0, in_hand);
            r.server = {send_step(page.substr(in_hand)), half_close_step()};
            const Outcome got = run(r);
            ASSERT_EQ(got.result, 1);
            ASSERT_EQ(got.client_got, neutralised(page, script_and_img().list));
        }
    }
    // Unlike the page in the chunked test this one has a stray '<' in "x<y". That is allowed here
    // because the list holds SCRIPT and IMG alone, without All.
    const std::string small = "<p>a<script>x<y</script><IMG src=\"a>b\"><img>\0<b>"s;
    for (std::size_t in_hand = 0; in_hand <= small.size(); ++in_hand) {
        SCOPED_TRACE("in hand " + std::to_string(in_hand));
        RelayRun r;
        r.relay = Relay::html_filtered;
        r.head = small.substr(0, in_hand);
        r.server = {send_step(small.substr(in_hand))};
        r.remaining = static_cast<int>(small.size() - in_hand);
        const Outcome got = run(r);
        ASSERT_EQ(got.result, 0);
        ASSERT_EQ(got.client_got, neutralised(small, script_and_img().list));
    }
}

// A send to the client that does not go whole, because the client has gone or because it
// stopped reading and the send timed out, ends every relay at once with its message: a piece
// it never got is not taken as sent, and nothing behind it follows.
TEST_F(BodyRelay, EveryRelayEndsWhenASendDoesNotGoWhole) {
    const std::string sent_to_client = "The error occurred when TARNOVEX sent it to client.\n";
    struct Case {
        const char* name;
        Relay relay;
        std::string head;
        std::string from_server;
        int remaining;
        std::string message;
    };
    const Case cases[] = {
        {"chunks in hand", Relay::chunked, "5\r\nhello\r\n0\r\n\r\n", "", -1, sent_to_client},
        {"chunks from the server", Relay::chunked, "", chunked({"hello", "world"}), -1,
         sent_to_client},
        {"filtered chunks in hand", Relay::chunked_filtered, chunked({"<b>x</b>"}), "", -1,
         sent_to_client},
        {"filtered chunks from the server", Relay::chunked_filtered, "", chunked({"plain"}), -1,
         sent_to_client},
        {"filtered page, neutralised text", Relay::html_filtered, "", "<b>x", -1, "no3"},
        {"filtered page, text without a tag", Relay::html_filtered, "", "plain", -1, "no4a"},
        {"filtered page, held-back text at the end", Relay::html_filtered, "", "<x", -1, "no4b"},
        {"filtered page in hand", Relay::in_hand, "<b>", "", 0, "no3"},
        {"known length", Relay::counted, "HEAD", "BODY", 4, sent_to_client},
        {"until close", Relay::until_close, "HEAD", "BODY", -1, sent_to_client},
    };
    for (const Case& c : cases) {
        for (const Client client : {Client::gone, Client::stopped}) {
            SCOPED_TRACE(std::string(c.name) +
                         (client == Client::gone ? ", client gone" : ", client stopped reading"));
            RelayRun r;
            r.relay = c.relay;
            r.head = c.head;
            r.server = {send_step(c.from_server), half_close_step()};
            r.remaining = c.remaining;
            r.client = client;
            const Outcome got = run(r);
            EXPECT_EQ(got.result, -1);
            EXPECT_EQ(got.message, c.message);
        }
    }
}

// Bytes go on as they arrive: a server that sends one byte and then nothing for a while has
// that byte reach the client within a few milliseconds, by every relay, while the relay
// waits for the next; and it is not held back for more of the body either.
TEST_F(BodyRelay, EachByteReachesTheClientAsItArrives) {
    timing().transfer_slices = 1500;  // the pauses are far within a silence
    // Longer than the kernel's own release of held-back bytes, so that each byte is on its
    // own; letters that no chunk size holds.
    constexpr int pause_ms = 250;
    const std::string bytes = "ghijklmnop";
    struct Case {
        const char* name;
        Relay relay;
        std::string head;   // came with the response head
        std::string after;  // sent behind the bytes
        int remaining;
    };
    const Case cases[] = {
        {"known length", Relay::counted, "<p>", "", static_cast<int>(bytes.size())},
        {"until close", Relay::until_close, "<p>", "", -1},
        {"filtered, known length", Relay::html_filtered, "<p>", "", static_cast<int>(bytes.size())},
        {"filtered, until close", Relay::html_filtered, "<p>", "", -1},
        {"chunked", Relay::chunked, "a\r\n", "\r\n0\r\n\r\n", -1},
        {"chunked, filtered", Relay::chunked_filtered, "a\r\n", "\r\n0\r\n\r\n", -1},
    };
    struct Row {
        RelayRun run;
        Outcome outcome;
        Arrivals arrivals{10};
    };
    ASSERT_EQ(bytes.size(), 10u);
    std::vector<Row> rows(std::size(cases));
    std::vector<std::thread> relays;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Case& c = cases[i];
        Row& row = rows[i];
        row.run.relay = c.relay;
        row.run.head = c.head;
        row.run.remaining = c.remaining;
        row.run.tcp_client = true;
        std::vector<ScriptStep> script = {pause_step(pause_ms)};
        for (std::size_t b = 0; b < bytes.size(); ++b) {
            const char byte = bytes[b];
            for (ScriptStep& step : row.arrivals.send_and_await(
                     b, std::string(1, byte),
                     [&row, byte] {
                         return row.run.client_peer != nullptr &&
                                row.run.client_peer->recorded().find(byte) != std::string::npos;
                     },
                     held_back_deadline_ms)) {
                script.push_back(std::move(step));
            }
            script.push_back(pause_step(pause_ms));
        }
        if (!c.after.empty()) {
            script.push_back(send_step(c.after));
        }
        script.push_back(half_close_step());
        row.run.server = std::move(script);
        relays.emplace_back([&row] { row.outcome = run(row.run); });
    }
    for (std::thread& relay : relays) {
        relay.join();
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_GE(rows[i].outcome.result, 0);
        EXPECT_EQ(rows[i].arrivals.late(), "")
            << "bytes that did not reach the client within " << held_back_deadline_ms << " ms";
    }
}

// The filter's buffers are kept from one body to the next and lent again: a table of bodies
// through the same thread, each after one that left a long output or a carry behind (one
// of them cut off by a client that went), gets only its own bytes.
TEST_F(BodyRelay, FilteredBodiesThroughOneThreadGetOnlyTheirOwnBytes) {
    std::string long_page;
    while (long_page.size() < 30000) {
        long_page += "<p>" + pattern(301) + "<img src=x><script>a</script>";
    }
    struct Case {
        const char* name;
        Relay relay;
        std::string head;
        std::vector<ScriptStep> server;
        int remaining;
        bool client_gone;
        int result;
        std::string client_gets;
    };
    const Case cases[] = {
        {"a long page that ends holding a tag back",
         Relay::html_filtered,
         "",
         {send_step(long_page + "<b>held"), half_close_step()},
         -1,
         false,
         1,
         neutralised(long_page, script_and_img().list) + "<b>held"},
        {"a short page of known length",
         Relay::html_filtered,
         "<p>",
         {send_step("a<img>b")},
         7,
         false,
         0,
         "<p>a<!--<img>-->b"},
        {"a client that goes while a tag is held back",
         Relay::html_filtered,
         "",
         {send_step("<b>x<scri"), half_close_step()},
         -1,
         true,
         -1,
         ""},
        {"a chunked page after it",
         Relay::chunked_filtered,
         "",
         {send_step(chunked({"pt>y<img", " z>w"}))},
         -1,
         false,
         1,
         chunked({"pt>", "y<!--<img z>-->", "w"})},
        {"a long body in hand",
         Relay::in_hand,
         long_page.substr(0, 9000),
         {},
         0,
         false,
         1,
         neutralised(long_page.substr(0, 9000), script_and_img().list)},
        {"a short body in hand after it", Relay::in_hand, "<img>", {}, 0, false, 1, "<!--<img>-->"},
        {"a page that sends nothing but its head",
         Relay::html_filtered,
         "x",
         {half_close_step()},
         -1,
         false,
         1,
         "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayRun r;
        r.relay = c.relay;
        r.head = c.head;
        r.server = c.server;
        r.remaining = c.remaining;
        r.client = c.client_gone ? Client::gone : Client::reads;
        const Outcome got = run(r);
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.client_got, c.client_gets);
    }
}

TEST_F(BodyRelay, BodyInHand) {
    struct Case {
        const char* name;
        std::string head;
        std::string client_gets;
    };
    const Case cases[] = {
        {"whole page", "<html><script>x</script><img src=a></html>",
         "<html><!--<script>-->x<!--</script>--><!--<img src=a>--></html>"},
        {"an opener without '>' stays open", "<p><img src=", "<p><!--<img src="},
        {"NUL bytes pass unchanged", "\0<img>\0"s, "\0<!--<img>-->\0"s},
        {"empty body sends nothing", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayRun r;
        r.relay = Relay::in_hand;
        r.head = c.head;
        const Outcome got = run(r);
        EXPECT_EQ(got.result, 1);
        EXPECT_EQ(got.client_got, c.client_gets);
    }
    {
        SCOPED_TRACE("a body longer than a body head is cut behind tags, never lost");
        std::string page;
        while (page.size() < 40000) {
            page += "<p>" + pattern(997) + "<img src=x><script>a</script>";
        }
        ScriptedPeer client;
        client.record();
        char message[message_capacity] = "";
        EXPECT_EQ(filter_body_in_hand(client.near_end(), page.data(), static_cast<int>(page.size()),
                                      message, script_and_img().list),
                  1);
        EXPECT_EQ(client.finish(), neutralised(page, script_and_img().list));
    }
    RelayRun gone;
    gone.relay = Relay::in_hand;
    gone.head = "<b>";
    gone.client = Client::gone;
    const Outcome got = run(gone);
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.message, "no3");
}

}  // namespace
}  // namespace tarnovex
