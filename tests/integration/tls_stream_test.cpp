// The transfers over a TLS session, held to what they promise over a plain socket: where a
// case fits both, it runs over both.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/timing.h"
#include "engine/body_relay.h"
#include "net/abort_flag.h"
#include "net/stream.h"
#include "net/transfers.h"
#include "support/dechunk.h"
#include "support/short_transfer_timings.h"
#include "support/tls_test_pair.h"
#include "support/tug_job.h"

namespace tarnovex {
namespace {

using testing::FarEnd;
using testing::TlsPairOptions;
using testing::TlsTestPair;
using Clock = std::chrono::steady_clock;

class TlsStream : public testing::ShortTransferTimings {};

// The same case over a plain socket pair and over TLS.
class BothStreams : public TlsStream, public ::testing::WithParamInterface<bool> {
  protected:
    TlsPairOptions options() const {
        TlsPairOptions made;
        made.tls = GetParam();
        return made;
    }
};

std::string kind_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "tls" : "plain";
}

long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return text;
}

// A head cut into two records at every place, with body bytes behind its blank line: the
// whole head is found however the records fall, and what came behind it stays in the buffer.
TEST_P(BothStreams, HeaderBlockIsWholeAtEveryRecordCut) {
    const std::string head = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string sent = head + "BODY";
    for (std::size_t cut = 1; cut < sent.size(); ++cut) {
        TlsTestPair pair(options());
        ASSERT_TRUE(pair.ready());
        pair.play([&](FarEnd& far) {
            far.send(sent.substr(0, cut));
            far.pause(3);
            far.send(sent.substr(cut));
        });
        std::vector<char> buffer(header_buffer_size);
        char header_end[header_end_capacity];
        int taken = 0;
        const int got = receive_header_block(pair.near_end(), buffer.data(), header_end,
                                             header_capacity, 500, 0, &taken);
        ASSERT_GT(got, 0) << "cut at " << cut;
        EXPECT_EQ(std::string(header_end), "\r\n\r\n") << "cut at " << cut;
        const std::string in_hand(buffer.data(), static_cast<std::size_t>(got));
        EXPECT_EQ(in_hand.substr(0, head.size()), head) << "cut at " << cut;
        EXPECT_EQ(sent.compare(0, in_hand.size(), in_hand), 0) << "cut at " << cut;
    }
}

// A block returns what has come without waiting for more; the rest comes with the next.
TEST_P(BothStreams, ReceiveBlockReturnsBytesAsTheyCome) {
    TlsTestPair pair(options());
    ASSERT_TRUE(pair.ready());
    std::atomic<bool> first_read{false};
    pair.play([&](FarEnd& far) {
        far.send("abc");
        while (!first_read) {
            far.pause(1);
        }
        far.send("defgh");
    });
    char buffer[counted_block_size + 1];
    bool closed = true;
    EXPECT_EQ(receive_block(pair.near_end(), buffer, counted_block_size, &closed), 3);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_FALSE(closed);
    first_read = true;
    EXPECT_EQ(receive_block(pair.near_end(), buffer, counted_block_size, &closed), 5);
    EXPECT_STREQ(buffer, "defgh");
}

// A peek leaves the bytes where they are; take_peeked takes exactly as many as it is told,
// and finds them gone when fewer are there.
TEST_P(BothStreams, PeekThenTakeExactlyWhatWasPeeked) {
    TlsTestPair pair(options());
    ASSERT_TRUE(pair.ready());
    pair.play([](FarEnd& far) { far.send("0123456789"); });
    pair.wait_script();
    char buffer[64];
    bool closed = true;
    ASSERT_EQ(peek_block(pair.near_end(), buffer, 4, &closed), 4);
    EXPECT_STREQ(buffer, "0123");
    ASSERT_EQ(peek_block(pair.near_end(), buffer, 10, &closed), 10);
    EXPECT_STREQ(buffer, "0123456789");
    EXPECT_EQ(take_peeked(pair.near_end(), buffer, 3), 1);
    EXPECT_EQ(receive_block(pair.near_end(), buffer, 63, &closed), 7);
    EXPECT_STREQ(buffer, "3456789");
    EXPECT_EQ(take_peeked(pair.near_end(), buffer, 1), -1) << "nothing is left to take";
}

// 10 MiB against a reader that starts late and reads slowly: the sender waits for it, write
// by write, and the reader gets every byte in order.
TEST_P(BothStreams, SendAllWaitsForASlowReader) {
    timing().transfer_slices = 100;  // two seconds of silence at most
    TlsTestPair pair(options());
    ASSERT_TRUE(pair.ready());
    const std::string sent = pattern(10 * 1024 * 1024);
    std::string received;
    pair.play([&](FarEnd& far) {
        far.pause(150);
        received = far.receive(sent.size(), 256 * 1024, 1);
    });
    EXPECT_EQ(send_all(pair.near_end(), sent.data(), static_cast<int>(sent.size())), 1);
    pair.wait_script();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "the bytes arrived changed or out of order";
}

// A reader that never reads: the send times out, and send_pieces reports the bytes of the
// stream that went, which is exactly what the reader can then get: not the bytes of the
// records, nor nothing.
TEST_P(BothStreams, PiecesSentTellTheBytesThatWentBeforeATimeOut) {
    TlsTestPair pair(options());
    ASSERT_TRUE(pair.ready());
    const std::string sent = pattern(32 * 1024 * 1024);
    const SendPiece piece{sent.data(), static_cast<int>(sent.size())};
    const PiecesSent went = send_pieces(pair.near_end(), &piece, 1);
    EXPECT_EQ(went.result, result_quiet);
    EXPECT_EQ(went.piece, 0);
    ASSERT_GT(went.sent[0], 0);
    ASSERT_LT(went.sent[0], static_cast<int>(sent.size()));
    shutdown_stream_sending(pair.near_end());
    std::string received;
    pair.play([&](FarEnd& far) { received = far.receive(sent.size()); });
    pair.wait_script();
    EXPECT_EQ(received.size(), static_cast<std::size_t>(went.sent[0]));
    EXPECT_EQ(sent.compare(0, received.size(), received), 0);
}

// Sends held back for the next one go out at push(), and before a receive waits for the
// other peer: a peer that answers only once it has our bytes must get them within the wait.
TEST_P(BothStreams, HeldSendsGoOutBeforeAWaitAndAtPush) {
    TlsTestPair pair(options());
    ASSERT_TRUE(pair.ready());
    pair.play([](FarEnd& far) {
        if (far.receive(3) == "abc") {
            far.send("ok");
        }
        if (far.receive(3) == "def") {
            far.send("ok");
        }
    });
    HeldSends sends(pair.near_end());
    ASSERT_EQ(sends.send("abc", 3, true), 1);
    char buffer[16];
    bool closed = false;
    EXPECT_EQ(receive_block(pair.near_end(), buffer, 15, &closed, &sends), 2)
        << "the held bytes were not pushed before the wait";
    ASSERT_EQ(sends.send("def", 3, true), 1);
    sends.push();
    EXPECT_EQ(receive_block(pair.near_end(), buffer, 15, &closed), 2)
        << "push() did not send the held bytes";
}

// Held sends over TLS fill their records: a relay hands on a block at a time, and a record
// for every block cost a write and a wake-up of the peer each.
TEST_F(TlsStream, HeldSendsGoOutInFullRecords) {
    TlsTestPair pair;
    ASSERT_TRUE(pair.ready());
    const std::string sent = pattern(100 * 1024);
    std::string received;
    pair.play([&](FarEnd& far) { received = far.receive(sent.size()); });
    BIO* socket = SSL_get_wbio(pair.near_end().tls);
    const std::uint64_t before = BIO_number_written(socket);
    {
        HeldSends sends(pair.near_end());
        constexpr std::size_t piece = 256;
        for (std::size_t at = 0; at < sent.size(); at += piece) {
            ASSERT_EQ(sends.send(sent.data() + at, piece, at + piece < sent.size()), 1);
        }
    }
    const std::uint64_t records = (sent.size() + tls_record_size - 1) / tls_record_size;
    // A record's header, tag and type byte are 22 bytes with TLS 1.3's ciphers.
    EXPECT_LE(BIO_number_written(socket) - before - sent.size(), records * 32)
        << "the held sends were not gathered into full records";
    pair.wait_script();
    EXPECT_TRUE(received == sent) << "the bytes arrived changed or out of order";
}

// A record that did not go whole ends every send behind it with its result, held or not, and
// push() says so too: bytes held after a hole would reach the peer as if they followed on.
TEST_F(TlsStream, AHeldRecordThatDidNotGoFailsEverySendBehindIt) {
    TlsTestPair pair;
    ASSERT_TRUE(pair.ready());
    const int queue = 16384;
    ::setsockopt(pair.near_end().socket, SOL_SOCKET, SO_SNDBUF, &queue, sizeof queue);
    pair.play([](FarEnd& far) { far.pause(1500); });  // reads nothing
    HeldSends sends(pair.near_end());
    const std::string block = pattern(tls_record_size);
    int result = 1;
    for (int sent = 0; sent < 400 && result == 1; ++sent) {
        result = sends.send(block.data(), static_cast<int>(block.size()), true);
    }
    ASSERT_EQ(result, 0) << "the reader that reads nothing never held the sends up";
    EXPECT_EQ(sends.send("x", 1, true), 0);
    EXPECT_EQ(sends.push(), 0);
    EXPECT_EQ(sends.send("x", 1, false), 0);
}

// send_pieces and the gathered sends take parts of every size, the empty ones and those
// larger than a record included, as one run of bytes in order, and count them as sent.
TEST_P(BothStreams, PiecesAndGatheredPartsArriveInOrder) {
    TlsTestPair pair(options());
    ASSERT_TRUE(pair.ready());
    const std::string big = pattern(40000);
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    const SendPiece pieces[] = {{head.data(), static_cast<int>(head.size())},
                                {nullptr, 0},
                                {big.data(), static_cast<int>(big.size())},
                                {"tail", 4}};
    std::string small_parts;
    for (int i = 0; i < 40; ++i) {
        small_parts += std::to_string(i) + ";";
    }
    const std::string expected = head + big + "tail" + small_parts + big.substr(0, 20000) + "end";
    std::string received;
    pair.play([&](FarEnd& far) { received = far.receive(expected.size()); });

    const PiecesSent went = send_pieces(pair.near_end(), pieces, 4);
    EXPECT_EQ(went.result, result_ok);
    EXPECT_EQ(went.piece, 4);
    EXPECT_EQ(went.sent[0], static_cast<int>(head.size()));
    EXPECT_EQ(went.sent[2], static_cast<int>(big.size()));
    EXPECT_EQ(went.sent[3], 4);

    // Many small parts (a record's worth gathered at a time) and then one past a record.
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i) {
        texts.push_back(std::to_string(i) + ";");
    }
    std::vector<iovec> parts;
    for (std::string& text : texts) {
        parts.push_back({text.data(), text.size()});
    }
    HeldSends sends(pair.near_end());
    EXPECT_EQ(sends.send_gathered(parts.data(), static_cast<int>(parts.size()), true), 1);
    std::string last = big.substr(0, 20000);
    iovec tail[] = {{last.data(), last.size()}, {const_cast<char*>("end"), 3}};
    EXPECT_EQ(sends.send_gathered(tail, 2, false), 1);
    EXPECT_EQ(tail[0].iov_len + tail[1].iov_len, 0u) << "the parts are used up";
    pair.wait_script();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

// A silent peer: the receive gives up after its slices, with the peer still open.
TEST_P(BothStreams, SilentPeerTimesOut) {
    TlsTestPair pair(options());
    ASSERT_TRUE(pair.ready());
    char buffer[64];
    bool closed = true;
    EXPECT_EQ(receive_block(pair.near_end(), buffer, 63, &closed), 0);
    EXPECT_FALSE(closed);
    char header_end[header_end_capacity];
    std::vector<char> head(header_buffer_size);
    EXPECT_EQ(receive_header_block(pair.near_end(), head.data(), header_end, header_capacity,
                                   timing().header_wait_ms),
              0);
}

// A Clear ends a long wait within a slice or so, on both kinds.
TEST_P(BothStreams, ClearEndsAWait) {
    timing().transfer_slices = 1000;  // twenty seconds
    TlsTestPair pair(options());
    ASSERT_TRUE(pair.ready());
    std::thread clear([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        set_abort_flag('1');
    });
    char buffer[64];
    bool closed = true;
    const auto start = Clock::now();
    EXPECT_EQ(receive_block(pair.near_end(), buffer, 63, &closed), 0);
    clear.join();
    EXPECT_FALSE(closed);
    EXPECT_LT(elapsed_ms(start), 5000) << "the Clear did not end the wait";
}

INSTANTIATE_TEST_SUITE_P(Kinds, BothStreams, ::testing::Values(false, true), kind_name);

// How a TLS peer ends: close_notify, or an EOF without one, whichever the session's options;
// the last bytes before it arrive, and then the receive reads the peer as closed.
struct EndCase {
    const char* name;
    bool close_notify;
    bool ignore_unexpected_eof;
};

class TlsPeerEnds : public TlsStream, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TlsPeerEnds, LastBytesThenClosed) {
    TlsPairOptions options;
    options.ignore_unexpected_eof = GetParam().ignore_unexpected_eof;
    TlsTestPair pair(options);
    ASSERT_TRUE(pair.ready());
    pair.play([&](FarEnd& far) {
        far.send("tail");
        if (GetParam().close_notify) {
            far.close_notify();
        } else {
            far.bare_eof();
        }
    });
    pair.wait_script();
    char buffer[64];
    bool closed = false;
    std::string got;
    for (int i = 0; i < 3 && !closed; ++i) {
        const int n = receive_block(pair.near_end(), buffer, 63, &closed);
        got.append(buffer, static_cast<std::size_t>(n));
        if (n == 0 && !closed) {
            break;
        }
    }
    EXPECT_EQ(got, "tail");
    EXPECT_TRUE(closed) << "the end was not read as the peer's close";
    // A head that the peer's end cut short is a close, not a time-out.
    TlsTestPair second(options);
    ASSERT_TRUE(second.ready());
    second.play([&](FarEnd& far) {
        far.send("GET / HTTP/1.1\r\n");
        if (GetParam().close_notify) {
            far.close_notify();
        } else {
            far.bare_eof();
        }
    });
    std::vector<char> head(header_buffer_size);
    char header_end[header_end_capacity];
    EXPECT_EQ(receive_header_block(second.near_end(), head.data(), header_end, header_capacity,
                                   timing().header_wait_ms),
              -1);
}

INSTANTIATE_TEST_SUITE_P(Ends, TlsPeerEnds,
                         ::testing::Values(EndCase{"close_notify", true, false},
                                           EndCase{"bare_eof", false, false},
                                           EndCase{"bare_eof_ignored", false, true}),
                         [](const ::testing::TestParamInfo<EndCase>& info) {
                             return std::string(info.param.name);
                         });

// Bytes the session already holds decrypted are not seen by a poll of the socket: a receive
// that polled first would sit out its wait on a silent peer with them in hand.
TEST_F(TlsStream, BytesHeldInTheSessionAreReadWithoutAPoll) {
    TlsTestPair pair;
    ASSERT_TRUE(pair.ready());
    pair.play([](FarEnd& far) { far.send("AAAABBBBCCCC"); });  // one record
    pair.wait_script();
    char buffer[16];
    bool closed = false;
    ASSERT_EQ(receive_block(pair.near_end(), buffer, 4, &closed), 4);
    EXPECT_STREQ(buffer, "AAAA");
    pollfd watch{pair.near_end().socket, POLLIN, 0};
    ASSERT_EQ(::poll(&watch, 1, 0), 0) << "the socket itself must be empty for this case";
    ASSERT_TRUE(stream_has_pending(pair.near_end()));
    ASSERT_EQ(peek_block(pair.near_end(), buffer, 4, &closed), 4);
    EXPECT_STREQ(buffer, "BBBB");
    ASSERT_EQ(receive_block(pair.near_end(), buffer, 4, &closed), 4);
    EXPECT_STREQ(buffer, "BBBB");
    std::vector<char> head(header_buffer_size);
    char header_end[header_end_capacity];
    // Four bytes and then silence: the head times out, having read them.
    int taken = 0;
    EXPECT_EQ(receive_header_block(pair.near_end(), head.data(), header_end, header_capacity,
                                   timing().header_wait_ms, 0, &taken),
              0);
    EXPECT_EQ(taken, 4);
}

// A chunked body from a TLS server, its records cut at every place: the client gets the
// same re-framed body, and the bytes behind the body stay in the session for the next
// response.
TEST_F(TlsStream, ChunkedRelayFromTlsAtEveryRecordCut) {
    const std::string body = "5\r\nhello\r\n3;x=1\r\nabc\r\n0\r\nT: v\r\n\r\n";
    const std::string next = "HTTP/1.1 204 No Content\r\n\r\n";
    const std::string sent = body + next;
    for (std::size_t cut = 1; cut < sent.size(); ++cut) {
        TlsTestPair server;
        TlsPairOptions plain;
        plain.tls = false;
        TlsTestPair client(plain);
        ASSERT_TRUE(server.ready() && client.ready());
        server.play([&](FarEnd& far) {
            far.send(sent.substr(0, cut));
            far.pause(2);
            far.send(sent.substr(cut));
        });
        std::string relayed;
        client.play([&](FarEnd& far) { relayed = far.receive(23); });
        char body_head[15000];
        char message[message_capacity] = "";
        bool exactly = false;
        EXPECT_EQ(relay_chunked_body(client.near_end(), server.near_end(), body_head, 0, "\r\n\r\n",
                                     message, &exactly),
                  1)
            << "cut at " << cut << ": " << message;
        client.wait_script();
        EXPECT_EQ(relayed, "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n") << "cut at " << cut;
        EXPECT_TRUE(exactly) << "cut at " << cut;
        server.wait_script();
        std::vector<char> head(header_buffer_size);
        char header_end[header_end_capacity];
        const int got = receive_header_block(server.near_end(), head.data(), header_end,
                                             header_capacity, timing().header_wait_ms);
        ASSERT_GT(got, 0) << "cut at " << cut;
        EXPECT_EQ(std::string(head.data(), static_cast<std::size_t>(got)), next)
            << "cut at " << cut;
    }
}

// A plain relay from a TLS client to a plain server and back, counted: every byte, and the
// counts of the stream, not of the records.
TEST_F(TlsStream, CountedRelayCarriesTheBodyExactly) {
    TlsTestPair from;
    TlsPairOptions plain;
    plain.tls = false;
    TlsTestPair to(plain);
    ASSERT_TRUE(from.ready() && to.ready());
    const std::string body = pattern(300000);
    from.play([&](FarEnd& far) {
        for (std::size_t at = 0; at < body.size(); at += 7000) {
            far.send(body.substr(at, 7000));
        }
    });
    std::string received;
    to.play([&](FarEnd& far) { received = far.receive(body.size() + 1); });
    char buffer[counted_block_size + 1];
    char message[message_capacity] = "";
    int remaining = static_cast<int>(body.size());
    EXPECT_EQ(relay_request_body(from.near_end(), to.near_end(), buffer, &remaining, message), 1);
    EXPECT_EQ(remaining, 0);
    shutdown_stream_sending(to.near_end());
    to.wait_script();
    EXPECT_TRUE(received == body);
}

// What a filtered relay sends a client of either kind for `body`, which a plain server sends
// in pieces of 5000 bytes and then ends.
std::string relay_filtered(bool tls_client, bool chunked, const std::string& body,
                           const TagSwitchList& tug_job) {
    TlsPairOptions plain;
    plain.tls = false;
    TlsPairOptions client_options;
    client_options.tls = tls_client;
    TlsTestPair server(plain);
    TlsTestPair client(client_options);
    EXPECT_TRUE(server.ready() && client.ready());
    server.play([&](FarEnd& far) {
        for (std::size_t at = 0; at < body.size(); at += 5000) {
            far.send(body.substr(at, 5000));
        }
        far.bare_eof();
    });
    std::string received;
    client.play([&](FarEnd& far) { received = far.receive(1 << 24); });
    char message[message_capacity] = "";
    if (chunked) {
        char body_head[15000];
        EXPECT_EQ(relay_chunked_body_filtered(client.near_end(), server.near_end(), body_head, 0,
                                              "\r\n\r\n", message, tug_job),
                  1)
            << message;
    } else {
        std::vector<char> buffer(counted_block_size + 1);
        int remaining = static_cast<int>(body.size());
        EXPECT_EQ(relay_html_body_filtered(client.near_end(), server.near_end(), buffer.data(), "",
                                           0, &remaining, message, tug_job),
                  0)
            << message;
    }
    shutdown_stream_sending(client.near_end());
    client.wait_script();
    return received;
}

// The filtered relays send a TLS client what they send a plain one: the neutraliser's output
// and carries, gathered larger than a record and smaller, and our chunk framing.
TEST_F(TlsStream, FilteredRelaysSendATlsClientWhatTheySendAPlainOne) {
    const testing::TugJob tug_job({"SCRIPT"});
    std::string page;
    for (int i = 0; page.size() < 120000; ++i) {
        page += "<p>story " + std::to_string(i) + "</p><script>run(" + std::to_string(i) +
                ")</script>" + std::string(static_cast<std::size_t>(i % 97), 'x');
    }
    std::string chunked;
    char line[16];
    for (std::size_t at = 0, size = 1; at < page.size(); at += size, size = size * 3 + 1) {
        const std::string piece = page.substr(at, size);
        std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
        chunked += line + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    for (const bool is_chunked : {false, true}) {
        SCOPED_TRACE(is_chunked ? "chunked" : "counted");
        const std::string& body = is_chunked ? chunked : page;
        const std::string over_plain = relay_filtered(false, is_chunked, body, tug_job);
        const std::string over_tls = relay_filtered(true, is_chunked, body, tug_job);
        ASSERT_GT(over_plain.size(), page.size());
        EXPECT_EQ(over_plain.find("<script>run(0)"), std::string::npos) << "not neutralised";
        if (!is_chunked) {
            EXPECT_EQ(over_tls.size(), over_plain.size());
            EXPECT_TRUE(over_tls == over_plain);
            continue;
        }
        // Our chunks follow the cuts of the reads from the server, which no two runs share:
        // both must be well framed and carry the same content.
        std::string plain_error = "unset";
        std::string tls_error = "unset";
        const std::string plain_content = testing::dechunk(over_plain, &plain_error);
        const std::string tls_content = testing::dechunk(over_tls, &tls_error);
        EXPECT_EQ(plain_error, "");
        EXPECT_EQ(tls_error, "");
        EXPECT_EQ(tls_content.size(), plain_content.size());
        EXPECT_TRUE(tls_content == plain_content);
    }
}

// ---- the handshake ----

struct Peer {
    int near = -1;
    int far = -1;
    explicit Peer(testing::TestTransport transport = testing::TestTransport::tcp_loopback) {
        testing::make_socket_pair(transport, near, far);
    }
    ~Peer() {
        ::close(near);
        ::close(far);
    }
};

class TlsHandshake : public TlsStream {
  protected:
    void SetUp() override {
        TlsStream::SetUp();
        server_context_ = testing::new_test_server_context(testing::localhost_certificate());
    }
    void TearDown() override {
        SSL_CTX_free(server_context_);
        TlsStream::TearDown();
    }
    // The near end as the server, its far end a plain socket that does what `client` does.
    int serve(const std::function<void(int far)>& client, std::string* reason,
              long long* took_ms = nullptr) {
        Peer peer;
        std::thread far([&] { client(peer.far); });
        Stream stream(peer.near, testing::new_test_session(server_context_, peer.near, true));
        char text[256] = "unset";
        const auto start = Clock::now();
        const int result = tls_handshake(stream, timing().header_wait_ms, text, sizeof text);
        if (took_ms != nullptr) {
            *took_ms = elapsed_ms(start);
        }
        *reason = text;
        far.join();
        SSL_free(stream.tls);
        return result;
    }
    SSL_CTX* server_context_ = nullptr;
};

void send_text(int socket, const std::string& text) {
    ::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
}

TEST_F(TlsHandshake, ServerSideFailuresSayWhatCame) {
    struct Case {
        const char* name;
        std::function<void(int)> client;
        int result;
        const char* reason;
    };
    const Case cases[] = {
        {"plain HTTP at once", [](int s) { send_text(s, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"); }, -1,
         "not TLS"},
        {"plain HTTP later",
         [](int s) {
             std::this_thread::sleep_for(std::chrono::milliseconds(30));
             send_text(s, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
         },
         -1, "not TLS"},
        {"garbage", [](int s) { send_text(s, std::string("\x00\x01\x02\x03garbage", 11)); }, -1,
         "not TLS"},
        {"a handshake byte and then no record", [](int s) { send_text(s, "\x16garbage garbage"); },
         -1, "not TLS"},
        {"closed at once", [](int s) { ::shutdown(s, SHUT_WR); }, -1, "the peer closed"},
        {"stops half-way", [](int s) { send_text(s, std::string("\x16\x03\x01\x02\x00\x01", 6)); },
         0, ""},
        {"says nothing", [](int) {}, 0, ""},
    };
    for (const Case& c : cases) {
        std::string reason;
        long long took = 0;
        EXPECT_EQ(serve(c.client, &reason, &took), c.result) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
        EXPECT_LT(took, 5000) << c.name << ": the wait was not bounded";
    }
}

// A peer that trickles its handshake a byte at a time is never silent for long, and is
// still ended by the total deadline.
TEST_F(TlsHandshake, TricklingPeerEndsAtTheDeadline) {
    timing().head_deadline_ms = 200;
    std::string reason;
    long long took = 0;
    EXPECT_EQ(serve(
                  [](int s) {
                      const auto start = Clock::now();
                      send_text(s, std::string("\x16\x03\x01\x02\x00", 5));
                      while (elapsed_ms(start) < 800) {
                          send_text(s, "x");
                          std::this_thread::sleep_for(std::chrono::milliseconds(10));
                      }
                  },
                  &reason, &took),
              0);
    EXPECT_LT(took, 700) << "the trickle held the handshake past its deadline";
}

// A client that does not trust the server's certificate says so with its alert, and the
// server's handshake reports the alert.
TEST_F(TlsHandshake, ServerReportsTheClientsAlert) {
    Peer peer;
    SSL_CTX* distrusting = testing::new_test_client_context(nullptr, true);
    std::thread far([&] {
        SSL* client = testing::new_test_session(distrusting, peer.far, false);
        SSL_connect(client);
        ERR_clear_error();
        SSL_free(client);
    });
    Stream stream(peer.near, testing::new_test_session(server_context_, peer.near, true));
    char reason[256] = "";
    EXPECT_EQ(tls_handshake(stream, 2000, reason, sizeof reason), -1);
    far.join();
    EXPECT_STREQ(reason, "tlsv1 alert unknown ca");
    SSL_free(stream.tls);
    SSL_CTX_free(distrusting);
}

// A client session that verifies its peer names the verification's own reason, not a
// general handshake failure.
TEST_F(TlsHandshake, ClientSideNamesTheVerificationFailure) {
    const testing::TestCertificate authority({"Test CA", -1, 3650, true});
    const testing::TestCertificate expired({"localhost", -30, -1}, &authority);
    const testing::TestCertificate good({"localhost", -1, 30}, &authority);
    struct Case {
        const char* name;
        const testing::TestCertificate* presented;
        const testing::TestCertificate* trusted;
        const char* host;
        const char* reason;
    };
    const Case cases[] = {
        {"expired", &expired, &authority, "localhost", "certificate has expired"},
        {"another host", &good, &authority, "other.example", "hostname mismatch"},
        {"unknown issuer", &good, nullptr, "localhost", "unable to get local issuer certificate"},
        {"self-signed", &testing::localhost_certificate(), nullptr, "localhost",
         "self-signed certificate"},
        {"an IP the certificate does not name", &good, &authority, "127.0.0.1",
         "IP address mismatch"},
    };
    for (const Case& c : cases) {
        Peer peer;
        SSL_CTX* server = testing::new_test_server_context(*c.presented);
        SSL_CTX* client = testing::new_test_client_context(c.trusted, true);
        std::thread far([&] {
            SSL* session = testing::new_test_session(server, peer.far, true);
            SSL_accept(session);
            ERR_clear_error();
            SSL_free(session);
        });
        Stream stream(peer.near, testing::new_test_session(client, peer.near, false, c.host));
        char reason[256] = "";
        EXPECT_EQ(tls_handshake(stream, 2000, reason, sizeof reason), -1) << c.name;
        EXPECT_STREQ(reason, c.reason) << c.name;
        far.join();
        SSL_free(stream.tls);
        SSL_CTX_free(server);
        SSL_CTX_free(client);
    }
}

// Both ends done, and a Clear during a handshake is a time-out.
TEST_F(TlsHandshake, CompletesAndClearEndsIt) {
    {
        Peer peer;
        SSL_CTX* client = testing::new_test_client_context(&testing::localhost_certificate(), true);
        std::thread far([&] {
            SSL* session = testing::new_test_session(client, peer.far, false);
            SSL_connect(session);
            SSL_free(session);
        });
        Stream stream(peer.near, testing::new_test_session(server_context_, peer.near, true));
        char reason[256] = "unset";
        EXPECT_EQ(tls_handshake(stream, 2000, reason, sizeof reason), 1);
        EXPECT_STREQ(reason, "");
        far.join();
        SSL_free(stream.tls);
        SSL_CTX_free(client);
    }
    std::string reason;
    std::thread clear([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        set_abort_flag('1');
    });
    const auto start = Clock::now();
    timing().header_wait_ms = 20000;
    EXPECT_EQ(
        serve([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }, &reason),
        0);
    clear.join();
    EXPECT_LT(elapsed_ms(start), 5000);
}

// close_stream sends close_notify, so the peer reads an orderly end; abandon_stream does
// not, so the peer reads an end that may have cut its message short. Either leaves the
// stream invalid.
TEST_F(TlsStream, CloseSendsCloseNotifyAndAbandonDoesNot) {
    for (const bool orderly : {true, false}) {
        TlsTestPair pair;
        ASSERT_TRUE(pair.ready());
        int error = 0;
        unsigned long reason = 0;
        pair.play([&](FarEnd& far) {
            char byte;
            std::size_t n = 0;
            const int result = SSL_read_ex(far.session(), &byte, 1, &n);
            error = SSL_get_error(far.session(), result);
            reason = ERR_GET_REASON(ERR_peek_error());
            ERR_clear_error();
        });
        if (orderly) {
            close_stream(pair.near_end());
        } else {
            abandon_stream(pair.near_end());
        }
        EXPECT_EQ(pair.near_end().tls, nullptr);
        EXPECT_EQ(pair.near_end().socket, invalid_socket);
        pair.wait_script();
        if (orderly) {
            EXPECT_EQ(error, SSL_ERROR_ZERO_RETURN);
        } else {
            EXPECT_EQ(error, SSL_ERROR_SSL);
            EXPECT_EQ(reason, static_cast<unsigned long>(SSL_R_UNEXPECTED_EOF_WHILE_READING));
        }
    }
}

}  // namespace
}  // namespace tarnovex
