#include "net/transfers.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/timing.h"
#include "engine/counters.h"
#include "net/abort_flag.h"
#include "support/short_transfer_timings.h"
#include "support/scripted_peer.h"

namespace tarnovex {
namespace {

using testing::drain_step;
using testing::drop_step;
using testing::half_close_step;
using testing::pause_step;
using testing::pieces_step;
using testing::ScriptedPeer;
using testing::ScriptStep;
using testing::send_step;
using testing::until_step;
using Clock = std::chrono::steady_clock;

class Transfers : public testing::ShortTransferTimings {};

// Holds copies of everything a header receive leaves behind, so the tests can look at it after the
// buffers and the connection are gone. The data stays empty when the count is not positive.
struct HeaderOutcome {
    int result;
    int count;
    std::string header_end;
    std::string message;
    std::string data;
};

// Plays the script at the far end of a new connection and runs one header receive on the near end.
// The keep_alive switch selects the entry point that waits for a further request on a kept
// connection; both take the same arguments.
HeaderOutcome receive_header_from(std::vector<ScriptStep> script, const char* label = "client",
                                  bool keep_alive = false) {
    ScriptedPeer peer;
    peer.play(std::move(script));
    // The filler is not zero, so the terminator check below can pass only if the receive wrote the
    // zero itself. The end marker and the count likewise start with values no test expects.
    std::vector<char> buffer(header_buffer_size, '\x7f');
    char header_end[header_end_capacity] = "junk";
    char message[message_capacity] = "";
    int count = -99;
    HeaderOutcome outcome;
    outcome.result =
        keep_alive
            ? await_next_request(peer.near_end(), buffer.data(), &count, header_end, message, label)
            : receive_header(peer.near_end(), buffer.data(), &count, header_end, message, label);
    outcome.count = count;
    outcome.header_end = header_end;
    outcome.message = message;
    // A failed receive leaves a negative count, which would turn into a huge size in the cast
    // below.
    if (count > 0) {
        outcome.data.assign(buffer.data(), static_cast<std::size_t>(count));
        // The terminator sits one past the data, so the buffer has to be larger than the largest
        // block a receive may return.
        EXPECT_EQ(buffer[static_cast<std::size_t>(count)], '\0') << "data is zero-terminated";
    }
    return outcome;
}

// The form of the blank line decides, not its position: CR LF CR LF is looked for first, then LF
// LF, then CR CR. In "GET / HTTP/1.0\n\nbody\r\n\r\n" the LF LF lies at offset 14, yet the
// reported ending is the CR LF pair at the end.
TEST_F(Transfers, HeaderBlockEndsAtTheFirstBlankLineFormInPreferenceOrder) {
    struct Case {
        const char* name;
        std::string sent;
        std::string header_end;
    };
    const Case cases[] = {
        {"CR LF", "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", "\r\n\r\n"},
        {"bare LF", "GET http://a/ HTTP/1.0\nHost: a\n\n", "\n\n"},
        {"bare CR", "GET http://a/ HTTP/1.0\rHost: a\r\r", "\r\r"},
        {"CR LF anywhere wins over an earlier LF LF", "GET / HTTP/1.0\n\nbody\r\n\r\n", "\r\n\r\n"},
        {"LF LF wins over an earlier CR CR", "GET / HTTP/1.0\r\rbody\n\n", "\n\n"},
        {"body bytes come along", "POST / HTTP/1.0\r\n\r\nname=value", "\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HeaderOutcome got = receive_header_from({send_step(c.sent)});
        EXPECT_EQ(got.result, 1);
        // The count covers all bytes received, not just the header. The POST case has 19 bytes up
        // to the end of its blank line and 10 of body, so the count is 29 and the caller finds the
        // body start in its buffer.
        EXPECT_EQ(got.count, static_cast<int>(c.sent.size()));
        EXPECT_EQ(got.header_end, c.header_end);
        EXPECT_EQ(got.data, c.sent);
    }
}

// The blank line may be cut anywhere by the network; the search runs over everything received
// so far, not just the newest piece.
TEST_F(Transfers, HeaderBlockSplitEverywhereGivesTheSameBlock) {
    const std::string header = "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n";
    // The header has 35 bytes and its blank line takes the last four. The first cut visits every
    // inner position, including the three inside the blank line. The second starts on the same
    // spot and moves on in steps of three, which keeps the run to 210 pairs.
    for (std::size_t first = 1; first < header.size(); ++first) {
        for (std::size_t second = first; second < header.size(); second += 3) {
            SCOPED_TRACE("cut at " + std::to_string(first) + " and " + std::to_string(second));
            const HeaderOutcome got = receive_header_from(pieces_step(header, {first, second}));
            // ASSERT ends the test at the first bad cut, so a broken search does not report the
            // same failure for hundreds of pairs.
            ASSERT_EQ(got.result, 1);
            ASSERT_EQ(got.data, header);
            ASSERT_EQ(got.header_end, "\r\n\r\n");
        }
    }
}

// The limit counts the blank line too: a header is accepted only if its ending lies wholly within
// the first 9994 bytes.
TEST_F(Transfers, HeaderBlockAtTheCapacity) {
    struct Case {
        const char* name;
        std::string sent;
        int result;
        int count;
    };
    const std::string ending = "\r\n\r\n";
    // Written out rather than taken from the constant, which a test could not see move.
    constexpr std::size_t capacity = 9994;
    // In the first case 9990 letters and 4 bytes of ending make exactly 9994. In the last, 9991
    // letters leave room for only three bytes of the ending, so no complete blank line is found
    // before the buffer is full.
    const Case cases[] = {
        {"exactly the capacity with its blank line",
         std::string(capacity - ending.size(), 'a') + ending, 1, static_cast<int>(capacity)},
        {"capacity filled without a blank line", std::string(capacity + 500, 'a'), -1, -1},
        {"blank line one byte past the capacity",
         std::string(capacity - ending.size() + 1, 'a') + ending, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HeaderOutcome got = receive_header_from({send_step(c.sent)});
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.count, c.count);
        // A full buffer is reported with the same text as a client that closes too early, so the
        // message alone does not tell the two apart.
        if (c.result < 0) {
            EXPECT_EQ(got.message, "There was an error when receiving it from the client. \n");
        }
    }
}

// The label selects the wording by a case-sensitive comparison of its first six characters.
// Whatever does not match "client" there gets the server text, as "Client" does. Time-outs read
// the same for both sides, and only the kept-alive wait has a time-out text of its own.
TEST_F(Transfers, HeaderFailureMessagesFollowTheLabel) {
    struct Case {
        const char* name;
        const char* label;
        bool keep_alive;
        std::vector<ScriptStep> script;
        std::string message;
    };
    // Half-closing ends the stream after one header line, so the receive sees an end of data and
    // not silence.
    const std::vector<ScriptStep> closes_early = {send_step("GET / HTTP/1.1\r\n"),
                                                  half_close_step()};
    // The same bytes without a close: the connection stays open and only the time limit can end
    // the receive.
    const std::vector<ScriptStep> silent = {send_step("GET / HTTP/1.1\r\n")};
    const Case cases[] = {
        {"client closes before the blank line", "client", false, closes_early,
         "There was an error when receiving it from the client. \n"},
        {"server closes before the blank line", "server", false, closes_early,
         "The error occurred when TARNOVEX received it from the server.\n"},
        {"label is read on six characters", "clientside", false, closes_early,
         "There was an error when receiving it from the client. \n"},
        {"only the lower-case label selects the client", "Client", false, closes_early,
         "The error occurred when TARNOVEX received it from the server.\n"},
        {"silent client", "client", false, silent, "Timeout\n"},
        {"silent server", "server", false, silent, "Timeout\n"},
        {"kept-alive client says nothing", "client", true, {}, "Timeout of Keep-Alive.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HeaderOutcome got = receive_header_from(c.script, c.label, c.keep_alive);
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.message, c.message);
    }
}

// Socket calls on a pipe fail at once, which gives a failure before any byte is received. The
// return value is -1 as for other failures; the difference shows in the count and the text.
TEST_F(Transfers, HeaderReceiveThatCannotStartGivesTheInvalidHeaderText) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);  // a descriptor that is no socket
    for (const char* label : {"client", "server"}) {
        std::vector<char> buffer(header_buffer_size);
        char header_end[header_end_capacity];
        char message[message_capacity] = "";
        int count = 0;
        EXPECT_EQ(receive_header(ends[0], buffer.data(), &count, header_end, message, label), -1);
        // Minus two marks a receive that failed on the descriptor itself, where an early close or
        // a full buffer gives -1.
        EXPECT_EQ(count, -2);
        EXPECT_EQ(std::string(message),
                  std::string(label) == "client"
                      ? "An invalid header for TARNOVEX was sent from the cleint. "
                      : "An invalid header for TARNOVEX was received from the server. ");
    }
    ::close(ends[0]);
    ::close(ends[1]);
    char header_end[header_end_capacity];
    char buffer[8];
    EXPECT_EQ(receive_header_block(ends[0], buffer, header_end, 0, 100), -1) << "no capacity";
}

// The limit is a time of silence: a client that trickles its header is served however long
// the whole takes, and one pause longer than the limit ends it.
TEST_F(Transfers, TricklingClientIsServedAndOneLongPauseIsNot) {
    timing().wait_slice_ms = 50;
    timing().header_wait_ms = 250;  // five slices
    const std::string header = "GET / HTTP/1.0\n\n";
    std::vector<ScriptStep> trickle;
    for (char c : header) {
        trickle.push_back(send_step(std::string(1, c)));
        // The pause is two slices, well under the limit of 250 ms. The 16 bytes together take
        // about 1.6 seconds, more than six times the limit, so a limit on the total time would
        // fail here.
        trickle.push_back(pause_step(100));
    }
    const HeaderOutcome served = receive_header_from(trickle);
    EXPECT_EQ(served.result, 1);
    EXPECT_EQ(served.data, header);

    // The late bytes would complete the blank line, but they come after 600 ms of silence and the
    // receive has given up after 250 ms.
    const HeaderOutcome stalled =
        receive_header_from({send_step("GET / HTTP/1.0\r\n"), pause_step(600), send_step("\r\n")});
    EXPECT_EQ(stalled.result, -1);
    EXPECT_EQ(stalled.message, "Timeout\n");
}

// Clear must end any wait within one slice, however far off its limit is. The limits are
// six seconds here: far off, and yet a wait that missed the Clear ends soon enough to fail
// the case rather than hang the suite.
TEST_F(Transfers, ClearEndsEveryWaitWithinOneSlice) {
    timing().wait_slice_ms = 50;
    timing().transfer_slices = 120;
    timing().header_wait_ms = 120 * 50;
    struct Case {
        const char* name;
        // Starts one blocking operation on the given socket and returns its result. The peer
        // neither sends nor reads, so the operation has nothing to do but wait.
        std::function<int(int)> wait;
        int quiet_result;
    };
    const Case cases[] = {
        {"header receive",
         [](int s) {
             char buffer[header_capacity + 1];
             char header_end[header_end_capacity];
             return receive_header_block(s, buffer, header_end, header_capacity,
                                         timing().header_wait_ms);
         },
         0},
        {"block receive",
         [](int s) {
             char buffer[counted_block_size + 1];
             bool closed = false;
             return receive_block(s, buffer, counted_block_size, &closed);
         },
         0},
        {"send to a reader that has stopped",
         [](int s) {
             // Eight megabytes are more than the socket queues take, so the send has to stop and
             // wait for a reader that never reads.
             std::string big(8 << 20, 'x');
             return send_all(s, big.data(), static_cast<int>(big.size()));
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left the flag at '1', which would end this wait before it began.
        set_abort_flag('0');
        ScriptedPeer peer;
        // The flag is raised from a second thread, because this one is inside the wait. The delay
        // lets the wait get going first.
        std::thread clear([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            set_abort_flag('1');
        });
        const auto start = Clock::now();
        const int result = c.wait(peer.near_end());
        const auto waited = Clock::now() - start;
        // Joined before the next round resets the flag; a clearing thread still running then could
        // raise it in the wrong case.
        clear.join();
        // A block receive or a send that merely times out gives 0 as well, so the result does not
        // prove that the Clear ended the wait. The elapsed time does: two seconds is far below the
        // six-second limit.
        EXPECT_EQ(result, c.quiet_result);
        // 150 ms until the Clear, then at most one slice and some scheduling.
        EXPECT_LT(waited, std::chrono::milliseconds(2000));
    }
}

// The flag is read again after an operation completes: data that arrives while a Clear is in
// force is not taken.
TEST_F(Transfers, ClearInForceWinsOverACompletedOperation) {
    ScriptedPeer peer;
    peer.play({send_step("GET / HTTP/1.0\r\n\r\n0123456789")});
    // The flag may go up only after the bytes have been sent. Otherwise the zeros below could come
    // from an empty connection and not from the flag.
    peer.wait_script();
    set_abort_flag('1');
    char buffer[header_capacity + 1];
    char header_end[header_end_capacity];
    EXPECT_EQ(receive_header_block(peer.near_end(), buffer, header_end, header_capacity, 100), 0);
    // Starts as true so that the check below shows the receive storing false: a Clear must not
    // look like a peer that closed.
    bool closed = true;
    EXPECT_EQ(receive_block(peer.near_end(), buffer, 4, &closed), 0);
    EXPECT_FALSE(closed);
    // There is room in the queue and the peer is still connected, so only the flag keeps these
    // sends from succeeding.
    EXPECT_EQ(send_all(peer.near_end(), "abc", 3), 0);
    EXPECT_EQ(send_counted(peer.near_end(), "abc", 3), 0);
}

// A block receive hands on what has come, at most the wanted count, as soon as something has
// come: it waits only for the first byte.
TEST_F(Transfers, BlockReceive) {
    struct Case {
        const char* name;
        std::vector<ScriptStep> script;
        bool settled;  // the script has ended before the receive
        int wanted;
        int result;
        std::string data;
        bool closed;
    };
    const Case cases[] = {
        {"what has come, short of the wanted count",
         {send_step("01234")},
         true,
         10,
         5,
         "01234",
         false},
        {"never more than wanted", {send_step("0123456789abc")}, true, 10, 10, "0123456789", false},
        {"peer closes behind the bytes",
         {send_step("01234"), half_close_step()},
         true,
         10,
         5,
         "01234",
         true},
        {"peer closes at once", {half_close_step()}, false, 10, 0, "", true},
        {"nothing wanted", {}, false, 0, 0, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        peer.play(c.script);
        if (c.settled) {
            peer.wait_script();
        }
        std::vector<char> buffer(static_cast<std::size_t>(c.wanted) + 1, '\x7f');
        bool closed = !c.closed;
        const int got = receive_block(peer.near_end(), buffer.data(), c.wanted, &closed);
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(closed, c.closed);
        if (got > 0) {
            EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(got)), c.data);
            EXPECT_EQ(buffer[static_cast<std::size_t>(got)], '\0');
        }
    }
}

// Bytes that came before a silence, or before a Clear, are never lost with it: the call that
// has them returns them at once, and the silence or the Clear is the next call's result.
TEST_F(Transfers, BytesBeforeASilenceOrAClearAreHandedOn) {
    for (const bool clear : {false, true}) {
        SCOPED_TRACE(clear ? "Clear" : "silence");
        ScriptedPeer peer;
        peer.play({send_step("01234")});
        peer.wait_script();
        char buffer[counted_block_size + 1];
        bool closed = true;
        const auto start = Clock::now();
        EXPECT_EQ(receive_block(peer.near_end(), buffer, counted_block_size, &closed), 5);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(90))
            << "it waited for more than what had come";
        EXPECT_EQ(std::string(buffer), "01234");
        EXPECT_FALSE(closed);
        if (clear) {
            set_abort_flag('1');
        }
        EXPECT_EQ(receive_block(peer.near_end(), buffer, counted_block_size, &closed), 0);
        EXPECT_FALSE(closed) << "a silent or cleared peer is not a closed one";
        set_abort_flag('0');
    }
}

// The two functions report differently. send_all gives 1 for everything sent, 0 for a time-out and
// -1 for a failure, while send_counted gives the number of bytes. For send_counted a peer that has
// gone is 0 and only an unusable descriptor is -1.
TEST_F(Transfers, SendAllAndSendCounted) {
    const std::string big(3 << 20, 'b');  // far more than a socket buffer takes at once
    {
        SCOPED_TRACE("reader keeps up");
        ScriptedPeer peer(ScriptedPeer::Transport::tcp_loopback);
        peer.record();
        EXPECT_EQ(send_all(peer.near_end(), big.data(), static_cast<int>(big.size())), 1);
        EXPECT_EQ(peer.finish(), big);
    }
    {
        SCOPED_TRACE("counted send tells how much went");
        ScriptedPeer peer;
        peer.record();
        EXPECT_EQ(send_counted(peer.near_end(), big.data(), static_cast<int>(big.size())),
                  static_cast<int>(big.size()));
        EXPECT_EQ(peer.finish().size(), big.size());
    }
    {
        SCOPED_TRACE("reader has stopped");
        // No script and no recording, so nobody empties the queue. The first send fills it and
        // times out, and the second finds it still full.
        ScriptedPeer peer;
        EXPECT_EQ(send_all(peer.near_end(), big.data(), static_cast<int>(big.size())), 0);
        // Part of the data did enter the queue during the first send, yet a time-out is reported
        // as 0 and not as a partial count.
        EXPECT_EQ(send_counted(peer.near_end(), big.data(), static_cast<int>(big.size())), 0);
    }
    {
        SCOPED_TRACE("reader has gone");
        ScriptedPeer peer;
        peer.play({drop_step()});
        // The connection must be down before the first send; otherwise the send could still
        // succeed into the queue.
        peer.wait_script();
        EXPECT_EQ(send_all(peer.near_end(), "abc", 3), -1);
        EXPECT_EQ(send_counted(peer.near_end(), "abc", 3), 0) << "nothing went";
    }
    {
        SCOPED_TRACE("nothing to send");
        ScriptedPeer peer;
        EXPECT_EQ(send_all(peer.near_end(), "", 0), 1);
        // Zero is the full count here and not a failure, so a caller with nothing to send cannot
        // judge by the value alone.
        EXPECT_EQ(send_counted(peer.near_end(), "", 0), 0);
    }
    {
        SCOPED_TRACE("not a socket");
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        EXPECT_EQ(send_all(ends[1], "abc", 3), -1);
        EXPECT_EQ(send_counted(ends[1], "abc", 3), -1);
        ::close(ends[0]);
        ::close(ends[1]);
    }
}

// A head and the body bytes behind it go out in one send, and every piece gets the result it
// would have had from send_all after the pieces before it: the response side reads from
// these which message to write and whether the relay goes on, the request side what it
// counts.
TEST_F(Transfers, PiecesGoTogetherWithTheResultsEachWouldHaveAlone) {
    const std::string big(3 << 20, 'b');  // far more than a socket buffer takes at once
    // The state of the far end during a send. The lambda below turns each value into a connection,
    // a raised flag or a pipe.
    enum class Reader { keeps_up, stopped, gone, clear_in_force, not_a_socket };
    struct Case {
        const char* name;
        Reader reader;
        std::vector<std::string> pieces;
        // An index into the pieces; when everything went it equals their number, as in the first
        // two cases.
        int piece;   // where it stops
        int result;  // there
    };
    const Case cases[] = {
        {"reader keeps up", Reader::keeps_up, {"HTTP/1.1 200 OK\r\n", "A: b\r\n\r\n", big}, 3, 1},
        {"empty pieces count as sent", Reader::keeps_up, {"", "abc", ""}, 3, 1},
        {"stopped reader: the head goes, the body times out",
         Reader::stopped,
         {"HTTP/1.1 200 OK\r\n", "A: b\r\n\r\n", big},
         2,
         0},
        {"stopped reader: the first piece times out", Reader::stopped, {big, "abc"}, 0, 0},
        {"reader has gone", Reader::gone, {"HTTP/1.1 200 OK\r\n", "A: b\r\n\r\n"}, 0, -1},
        {"Clear in force", Reader::clear_in_force, {"abc", "def"}, 0, 0},
        {"not a socket", Reader::not_a_socket, {"abc", "def"}, 0, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pieces only point into the strings of the case, which have to stay alive and
        // unchanged until the last send.
        std::vector<SendPiece> pieces;
        std::string whole;
        for (const std::string& piece : c.pieces) {
            pieces.push_back({piece.data(), static_cast<int>(piece.size())});
            whole += piece;
        }
        const int count = static_cast<int>(pieces.size());
        // The same pieces through send_all and send_counted one by one, on a reader alike.
        struct Alone {
            // The index of the first piece that send_all did not send whole, or the number of
            // pieces if there was none.
            int stopped_at;
            int all_result;
            int counted_result;
        };
        // Sets up the reader from scratch for each way of sending, so the runs start from equal
        // conditions and a queue filled by one does not affect the next.
        auto run = [&](const std::function<void(int)>& send, bool judge_arrival) {
            if (c.reader == Reader::not_a_socket) {
                int ends[2];
                // A failed ASSERT leaves only this lambda, which must therefore return nothing;
                // the rest of the case still runs.
                ASSERT_EQ(::pipe(ends), 0);
                send(ends[1]);
                ::close(ends[0]);
                ::close(ends[1]);
                return;
            }
            ScriptedPeer peer;
            if (c.reader == Reader::keeps_up) {
                peer.record();
            }
            if (c.reader == Reader::gone) {
                peer.play({drop_step()});
                peer.wait_script();
            }
            // Raised only around the send and lowered straight after it, so that the flag does not
            // reach the next run.
            set_abort_flag(c.reader == Reader::clear_in_force ? '1' : '0');
            send(peer.near_end());
            set_abort_flag('0');
            if (c.reader == Reader::keeps_up && judge_arrival) {
                EXPECT_EQ(peer.finish(), whole);
            }
        };
        // Stands for complete success and is overwritten only if a piece stops.
        Alone alone{count, 1, 0};
        run(
            [&](int socket) {
                for (int i = 0; i < count; ++i) {
                    const int result = send_all(socket, pieces[i].data, pieces[i].count);
                    if (result != 1) {
                        alone = {i, result, 0};
                        return;
                    }
                }
            },
            true);
        // Repeats just the piece that stopped, on a new peer, to learn what send_counted says of
        // it. What arrives is not compared, because the pieces before it are not sent here.
        run(
            [&](int socket) {
                if (alone.stopped_at < count) {
                    const SendPiece& piece = pieces[static_cast<std::size_t>(alone.stopped_at)];
                    alone.counted_result = send_counted(socket, piece.data, piece.count);
                }
            },
            false);
        PiecesSent went{};
        run([&](int socket) { went = send_pieces(socket, pieces.data(), count); }, true);

        EXPECT_EQ(went.piece, c.piece);
        EXPECT_EQ(went.result, c.result);
        EXPECT_EQ(went.piece, alone.stopped_at);
        // send_pieces keeps an unusable descriptor (-2) apart from a lost peer (-1), whereas
        // send_all gives -1 for both, so the two are folded together before comparing.
        EXPECT_EQ(went.result == -2 ? -1 : went.result, alone.all_result);
        // Pieces before the stop went whole and those behind it not at all. The piece at the stop
        // is left out, since part of it may have gone.
        for (int i = 0; i < count; ++i) {
            if (i < went.piece) {
                EXPECT_EQ(went.sent[i], pieces[static_cast<std::size_t>(i)].count) << i;
            } else if (i > went.piece) {
                EXPECT_EQ(went.sent[i], 0) << i;
            }
        }
        if (went.piece < count && c.reader != Reader::stopped) {
            // What send_counted says of the piece where the pieces stopped.
            const int counted = went.result == -1   ? went.sent[went.piece]
                                : went.result == -2 ? -1
                                                    : 0;
            EXPECT_EQ(counted, alone.counted_result);
        }
    }
}

// Makes a body in which a lost or repeated stretch shows. The letters run a, h, o, v, c and on
// through all 26 before repeating, so a shift shows unless it is a multiple of 26; a block of 4094
// bytes shifts the pattern by 12.
std::string pattern(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>('a' + (i * 7) % 26);
    }
    return bytes;
}

TEST_F(Transfers, RequestBodyRelay) {
    const std::string body = pattern(10000);
    struct Case {
        const char* name;
        std::vector<ScriptStep> client;
        int remaining;
        int left_after;
        std::string forwarded;
    };
    const Case cases[] = {
        {"whole body in pieces", pieces_step(body, {1, 4094, 5000, 9999}), 10000, 0, body},
        {"nothing more is read than announced", {send_step(body)}, 6000, 0, body.substr(0, 6000)},
        {"client closes early",
         {send_step(body.substr(0, 5000)), half_close_step()},
         10000,
         5000,
         body.substr(0, 5000)},
        {"client falls silent: what came has gone on",
         {send_step(body.substr(0, 5000))},
         10000,
         5000,
         body.substr(0, 5000)},
        {"nothing to relay", {send_step(body)}, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer client;
        ScriptedPeer server;
        client.play(c.client);
        server.record();
        char buffer[counted_block_size + 1];
        char message[message_capacity] = "";
        int remaining = c.remaining;
        EXPECT_EQ(
            relay_request_body(client.near_end(), server.near_end(), buffer, &remaining, message),
            1);
        EXPECT_EQ(remaining, c.left_after);
        EXPECT_EQ(server.finish(), c.forwarded);
        EXPECT_STREQ(message, "");
    }
    {
        SCOPED_TRACE("server has gone");
        ScriptedPeer client;
        ScriptedPeer server;
        client.play({send_step(body)});
        server.play({drop_step()});
        server.wait_script();
        char buffer[counted_block_size + 1];
        char message[message_capacity] = "";
        int remaining = 10000;
        EXPECT_EQ(
            relay_request_body(client.near_end(), server.near_end(), buffer, &remaining, message),
            -1);
        EXPECT_STREQ(message, "The error occurred when TARNOVEX sent it to client.\n");
    }
}

// What a response relay leaves behind. The counted field is the growth of the global byte total
// during the relay, and remaining means something only for a body of known length.
struct ResponseOutcome {
    int result;
    int remaining;
    std::string client_got;
    long counted;
    std::string message;
};

// remaining < 0 selects the relay until close.
ResponseOutcome relay_response(const std::string& head, std::vector<ScriptStep> server_script,
                               int remaining, bool client_gone = false) {
    // Connects two peers through one relay call: the server plays its script, and the client
    // either records what it gets or is gone before the relay starts.
    ScriptedPeer client;
    ScriptedPeer server;
    server.play(std::move(server_script));
    if (client_gone) {
        client.play({drop_step()});
        client.wait_script();
    } else {
        client.record();
    }
    // One buffer serves both relays, so it is sized for the larger block, with one byte more for
    // the terminator.
    std::vector<char> buffer(close_block_size + 1);
    char message[message_capacity] = "";
    // The total runs on across tests in the same process, so only the difference belongs to this
    // relay.
    const long before = bytes_in_total();
    ResponseOutcome outcome;
    outcome.remaining = remaining;
    outcome.result =
        remaining < 0
            ? relay_until_close(client.near_end(), server.near_end(), buffer.data(), head.data(),
                                static_cast<int>(head.size()), message)
            : relay_counted_body(client.near_end(), server.near_end(), buffer.data(), head.data(),
                                 static_cast<int>(head.size()), &outcome.remaining, message);
    outcome.counted = bytes_in_total() - before;
    outcome.message = message;
    outcome.client_got = client_gone ? "" : client.finish();
    return outcome;
}

TEST_F(Transfers, ResponseBodyUntilClose) {
    const std::string body = pattern(10000);
    {
        SCOPED_TRACE("server closes at the end");
        const ResponseOutcome got =
            relay_response("HEAD", {send_step(body), half_close_step()}, -1);
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(got.client_got, "HEAD" + body);
        EXPECT_EQ(got.counted, 10000) << "the body head was counted with the header";
    }
    {
        SCOPED_TRACE("server falls silent: what came has gone on");
        const ResponseOutcome got =
            relay_response("HEAD", {send_step(body.substr(0, 4096 + 100))}, -1);
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(got.client_got, "HEAD" + body.substr(0, 4096 + 100));
        EXPECT_EQ(got.counted, 4096 + 100);
    }
    {
        SCOPED_TRACE("client has gone");
        const ResponseOutcome got =
            relay_response("HEAD", {send_step(body), half_close_step()}, -1, true);
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.message, "The error occurred when TARNOVEX sent it to client.\n");
    }
}

TEST_F(Transfers, ResponseBodyOfKnownLength) {
    const std::string body = pattern(9000);
    struct Case {
        const char* name;
        std::vector<ScriptStep> server;
        int remaining;
        int result;
        int left_after;
        std::size_t forwarded;
    };
    const Case cases[] = {
        {"whole body, connection kept", {send_step(body)}, 9000, 0, 0, 9000},
        {"bytes past the length stay in the connection",
         {send_step(body + "NEXT")},
         9000,
         0,
         0,
         9000},
        {"server closes early",
         {send_step(body.substr(0, 5000)), half_close_step()},
         9000,
         1,
         4000,
         5000},
        {"server falls silent: what came has gone on",
         {send_step(body.substr(0, 5000))},
         9000,
         0,
         4000,
         5000},
        {"nothing left to read", {}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ResponseOutcome got = relay_response("HEAD", c.server, c.remaining);
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.remaining, c.left_after);
        EXPECT_EQ(got.client_got, "HEAD" + body.substr(0, c.forwarded));
        EXPECT_EQ(got.counted, static_cast<long>(c.forwarded));
    }
    {
        SCOPED_TRACE("client has gone");
        const ResponseOutcome got = relay_response("HEAD", {send_step(body)}, 9000, true);
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.message, "The error occurred when TARNOVEX sent it to client.\n");
    }
}

// Fills the queue towards a peer that does not read, so that the next send times out.
void fill_queue(int socket) {
    const std::string block(1 << 16, 'f');
    while (::send(socket, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
}

// What the sender has sent and the relay has not read, once the relay is done.
std::string unread(ScriptedPeer& sender) {
    sender.wait_script();
    std::string rest;
    char block[4096];
    for (;;) {
        const ssize_t n = ::recv(sender.near_end(), block, sizeof block, MSG_DONTWAIT);
        if (n <= 0) {
            return rest;
        }
        rest.append(block, static_cast<std::size_t>(n));
    }
}

// A send that does not go whole, because the receiving peer has gone or because it stopped
// reading and the send timed out, ends the relay there: nothing behind it is read from the
// sender or sent, so the peer cannot take a later block for the missing one.
TEST_F(Transfers, ASendThatDoesNotGoWholeEndsTheRelayAtOnce) {
    enum class Kind { counted, until_close, request };
    struct Case {
        const char* name;
        Kind kind;
        std::string head;
        int remaining;           // bytes the sender still owes
        std::size_t first_read;  // bytes the relay reads before the send that fails
    };
    const std::string body = pattern(3 * counted_block_size);
    const int all = static_cast<int>(body.size());
    const Case cases[] = {
        {"known length, the body head does not go", Kind::counted, "HEAD", all, 0},
        {"known length, the whole body in the head", Kind::counted, "HEAD", 0, 0},
        {"known length, a block does not go", Kind::counted, "", all, counted_block_size},
        {"until close, the body head does not go", Kind::until_close, "HEAD", all, 0},
        {"until close, a block does not go", Kind::until_close, "", all, close_block_size},
        {"request body, a block does not go", Kind::request, "", all, counted_block_size},
    };
    for (const Case& c : cases) {
        for (const bool gone : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (gone ? ", peer gone" : ", peer stopped reading"));
            ScriptedPeer sender;
            ScriptedPeer receiver;
            sender.play({send_step(c.remaining > 0 ? body : std::string())});
            sender.wait_script();
            if (gone) {
                receiver.play({drop_step()});
                receiver.wait_script();
            } else {
                fill_queue(receiver.near_end());
            }
            std::vector<char> buffer(close_block_size + 1);
            char message[message_capacity] = "";
            int remaining = c.remaining;
            const int head_count = static_cast<int>(c.head.size());
            int result = 0;
            switch (c.kind) {
                case Kind::counted:
                    result =
                        relay_counted_body(receiver.near_end(), sender.near_end(), buffer.data(),
                                           c.head.data(), head_count, &remaining, message);
                    break;
                case Kind::until_close:
                    result = relay_until_close(receiver.near_end(), sender.near_end(),
                                               buffer.data(), c.head.data(), head_count, message);
                    break;
                case Kind::request:
                    result = relay_request_body(sender.near_end(), receiver.near_end(),
                                                buffer.data(), &remaining, message);
                    break;
            }
            EXPECT_EQ(result, -1);
            EXPECT_STREQ(message, "The error occurred when TARNOVEX sent it to client.\n");
            if (c.remaining > 0) {
                EXPECT_EQ(unread(sender).size(), body.size() - c.first_read)
                    << "the relay read on behind a send that did not go";
            }
        }
    }
}

// Held-back bytes must reach the peer well before the kernel would let them go by itself
// (about 200 ms after they were held back), and within a generous multiple of the few
// milliseconds a push takes.
constexpr int held_back_deadline_ms = 100;

// A relay may let the kernel hold a block back to join it to the next, but never while it
// waits for the sender: a sender that sends part of a body and then waits until the other
// peer has it must still be served. The sender here sends the rest only once the receiving
// peer, on loopback TCP as a handler holds it, has the first blocks.
TEST_F(Transfers, HeldBackBlocksReachThePeerBeforeTheRelayWaits) {
    // The relay outwaits the sender's wait, so only bytes that never come can fail the case.
    timing().transfer_slices = 1500;
    enum class Kind { counted, until_close, request };
    struct Case {
        const char* name;
        Kind kind;
        int block;
        std::string head;
    };
    const Case cases[] = {
        {"response of known length", Kind::counted, counted_block_size, "HEAD"},
        {"response of known length, no body head", Kind::counted, counted_block_size, ""},
        {"response until close", Kind::until_close, close_block_size, "HEAD"},
        {"request body", Kind::request, counted_block_size, ""},
    };
    const std::string body = pattern(5 * close_block_size + 17);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t first = c.head.size() + 3 * static_cast<std::size_t>(c.block);
        ScriptedPeer sender;
        ScriptedPeer receiver(ScriptedPeer::Transport::tcp_loopback);
        const int on = 1;
        ::setsockopt(receiver.near_end(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        receiver.record();
        std::atomic<bool> had_first{false};
        std::atomic<long> waited_us{0};
        Clock::time_point sent_at;
        sender.play({send_step(body.substr(0, first - c.head.size())), until_step([&] {
                         sent_at = Clock::now();
                         return true;
                     }),
                     until_step(
                         [&] {
                             had_first = receiver.recorded().size() >= first;
                             waited_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                             Clock::now() - sent_at)
                                             .count();
                             return had_first.load();
                         },
                         held_back_deadline_ms),
                     send_step(body.substr(first - c.head.size())), half_close_step()});
        std::vector<char> buffer(close_block_size + 1);
        char message[message_capacity] = "";
        int remaining = static_cast<int>(body.size());
        const int head_count = static_cast<int>(c.head.size());
        switch (c.kind) {
            case Kind::counted:
                EXPECT_EQ(relay_counted_body(receiver.near_end(), sender.near_end(), buffer.data(),
                                             c.head.data(), head_count, &remaining, message),
                          0);
                EXPECT_EQ(remaining, 0);
                break;
            case Kind::until_close:
                EXPECT_EQ(relay_until_close(receiver.near_end(), sender.near_end(), buffer.data(),
                                            c.head.data(), head_count, message),
                          0);
                break;
            case Kind::request:
                EXPECT_EQ(relay_request_body(sender.near_end(), receiver.near_end(), buffer.data(),
                                             &remaining, message),
                          1);
                EXPECT_EQ(remaining, 0);
                break;
        }
        sender.wait_script();
        EXPECT_TRUE(had_first) << "the first blocks did not reach the peer within "
                               << held_back_deadline_ms << " ms while the relay waited ("
                               << waited_us / 1000 << " ms)";
        EXPECT_EQ(receiver.finish(), c.head + body);
        EXPECT_STREQ(message, "");
    }
}

// Parts sent from where they lie reach the peer as one run of bytes in order, also when the
// peer's queue fills inside a part and the send goes on from the middle of it, and an empty
// part is passed over.
TEST_F(Transfers, GatheredSendsKeepTheOrderAcrossPartialSends) {
    timing().transfer_slices = 1500;  // a slow recorder is not a silent one
    // At 256 KiB this part is many times the queue set below, so the send stops inside it again
    // and again.
    const std::string big = pattern(256 << 10);
    const std::string small = "4000\r\n";
    for (const bool more : {true, false}) {
        SCOPED_TRACE(more ? "held back" : "pushed");
        ScriptedPeer peer(ScriptedPeer::Transport::tcp_loopback);
        // A small queue, so that sends stop inside the parts.
        const int queue = 16384;
        ::setsockopt(peer.near_end(), SOL_SOCKET, SO_SNDBUF, &queue, sizeof queue);
        peer.record();
        // The structure takes pointers to non-const data although sending only reads it, hence the
        // casts. The null part has length zero and must be skipped without ending the run.
        iovec parts[] = {{const_cast<char*>(small.data()), small.size()},
                         {nullptr, 0},
                         {const_cast<char*>(big.data()), big.size()},
                         {const_cast<char*>(small.data()), small.size()}};
        HeldSends sends(peer.near_end());
        EXPECT_EQ(sends.send_gathered(parts, 4, more), 1);
        // With more set, the last bytes may still be held back in the kernel; the push lets them
        // go before the recording is compared.
        sends.push();
        EXPECT_EQ(peer.finish(), small + big + small);
    }
    {
        SCOPED_TRACE("a peer that has gone");
        ScriptedPeer peer;
        peer.play({drop_step()});
        peer.wait_script();
        iovec parts[] = {{const_cast<char*>(big.data()), big.size()}};
        HeldSends sends(peer.near_end());
        // The failure has to show at once even though more data is announced, so holding back does
        // not hide a lost peer.
        EXPECT_EQ(sends.send_gathered(parts, 1, true), -1);
    }
}

}  // namespace
}  // namespace tarnovex
