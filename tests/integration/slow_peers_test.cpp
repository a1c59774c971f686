// Peers that are slow or endless on purpose. The waits for a head are limits on silence, so
// a peer that sends a byte now and then, or one interim response after another, would hold
// a connection (and a handler) for ever: a head has a deadline from its first byte, and the
// interim responses before a final one are counted.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/texts.h"
#include "net/transfers.h"
#include "support/handler_fixture.h"
#include "support/scripted_peer.h"

namespace tarnovex::testing {
namespace {

using namespace std::chrono_literals;

const std::string kept_ok =
    "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok";

// A head that drips: every drip_gap_ms one byte of drip_text, each gap well inside the silence
// a receive waits, the whole far beyond the deadline.
constexpr int head_deadline_ms = 300;
constexpr int drip_gap_ms = 60;
const std::string drip_text(40, 'a');  // 2400 ms at drip_gap_ms

class SlowPeerTest : public HandlerTest {
  protected:
    SlowPeerTest() {
        TimingTable& t = timing();
        t.wait_slice_ms = 20;
        t.header_wait_ms = 1500;  // per receive: far longer than a gap of the drip
        t.keep_alive_wait_ms = 1500;
        t.head_deadline_ms = head_deadline_ms;
    }
};

TEST_F(SlowPeerTest, AHeadHasItsDeadlineFromItsFirstByte) {
    struct Case {
        const char* name;
        std::vector<ScriptStep> script;
        bool complete;
    };
    const std::string head = "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n";
    std::vector<ScriptStep> dripping = {send_step(head.substr(0, 9))};
    for (char c : drip_text) {
        dripping.push_back(pause_step(drip_gap_ms));
        dripping.push_back(send_step(std::string(1, c)));
    }
    dripping.push_back(send_step(head.substr(9)));
    const std::vector<Case> cases = {
        {"dripping past the deadline ends as a time-out", dripping, false},
        {"a head in pieces within the deadline is taken",
         {send_step(head.substr(0, 5)), pause_step(drip_gap_ms), send_step(head.substr(5, 10)),
          pause_step(drip_gap_ms), send_step(head.substr(15))},
         true},
        {"silence before the first byte is no part of the deadline",
         {pause_step(2 * head_deadline_ms), send_step(head.substr(0, 5)), pause_step(drip_gap_ms),
          send_step(head.substr(5))},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        peer.play(c.script);
        char buffer[header_capacity + 1];
        char header_end[header_end_capacity];
        int taken = 0;
        const int result = receive_header_block(peer.near_end(), buffer, header_end,
                                                header_capacity, 1500, 0, &taken);
        if (c.complete) {
            EXPECT_EQ(result, static_cast<int>(head.size()));
            EXPECT_STREQ(header_end, "\r\n\r\n");
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_GT(taken, 0);
            EXPECT_LT(taken, static_cast<int>(head.size()));
        }
        peer.wait_script();
    }
}

// Whoever drips a head, the exchange ends as a time-out, not when the head is complete.
TEST_F(SlowPeerTest, AHeadThatDripsEndsTheExchangeAsATimeOut) {
    enum class Dripper { first_request, next_request, response, response_after_interim };
    struct Case {
        const char* name;
        Dripper dripper;
        std::string before_page;  // what the client gets ahead of the page
    };
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::vector<Case> cases = {
        {"a request head", Dripper::first_request, ""},
        {"the next request on a kept connection", Dripper::next_request, ""},
        {"a response head", Dripper::response, ""},
        {"a response head behind an interim one", Dripper::response_after_interim, interim},
    };
    const std::string response_start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Drip: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.clear();
        const bool client_drips =
            c.dripper == Dripper::first_request || c.dripper == Dripper::next_request;
        // A dripped request gets no answer: it must never be forwarded.
        if (c.dripper == Dripper::next_request) {
            origin.add_reply(reply(kept_ok));
        }
        if (!client_drips) {
            std::vector<OriginPiece> pieces = {
                {0,
                 (c.dripper == Dripper::response_after_interim ? interim : "") + response_start}};
            for (char byte : drip_text) {
                pieces.push_back({drip_gap_ms, std::string(1, byte)});
            }
            pieces.push_back({0, "\r\n\r\nok"});
            origin.add_reply(slow_reply(pieces, OriginReply::After::keep));
        }
        const std::size_t requests_before = origin.requests().size();
        RawClient client(host.port());
        client.send_without_delay();
        if (c.dripper == Dripper::next_request) {
            ASSERT_TRUE(client.send(get("/first")));
            ASSERT_EQ(client.read_response(), kept_ok);
        }
        if (client_drips) {
            ASSERT_TRUE(client.send("GET " + url("/drip") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    origin.port_text() + "\r\nX-Drip: "));
            // The drip stops at the proxy's end, so that no byte of it meets a closed socket.
            bool ended = false;
            for (char byte : drip_text) {
                ended = client.closed_by_peer(std::chrono::milliseconds(drip_gap_ms));
                if (ended) {
                    break;
                }
                client.send(std::string(1, byte));
            }
            if (!ended) {
                client.send("\r\n\r\n");
            }
        } else {
            ASSERT_TRUE(client.send(get("/drip")));
        }
        const std::string received = client.read_until_close(closing_wait);
        EXPECT_EQ(received, c.before_page + error_page("Timeout\n"));
        client.close();
        wait_handlers_ended();
        EXPECT_EQ(window.control_text(1008), "Timeout\n");
        // The server, which began to answer, was asked once.
        EXPECT_EQ(origin.requests().size() - requests_before,
                  c.dripper == Dripper::first_request ? 0u : 1u);
        EXPECT_TRUE(origin.wait_all_closed());
    }
}

// The interim responses before a final one are relayed up to the limit; the one past it
// ends the exchange. The client has the interim heads, and waits for a final one: it gets
// the connection's end, since a page would be taken for the answer.
TEST_F(SlowPeerTest, InterimResponsesComeAtMostSixteenTimesBeforeTheFinalOne) {
    struct Case {
        int interims;
        bool relayed;
    };
    const Case cases[] = {{16, true}, {17, false}};
    const std::string processing = "HTTP/1.1 102 Processing\r\n\r\n";
    use_long_waits();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.interims) + " interim responses");
        window.clear();
        std::string interims;
        for (int i = 0; i < c.interims; ++i) {
            interims += processing;
        }
        origin.add_reply(reply(interims + kept_ok));
        RawClient client(host.port());
        ASSERT_TRUE(client.send(get("/")));
        if (c.relayed) {
            for (int i = 0; i < c.interims; ++i) {
                ASSERT_EQ(client.read_response(), processing) << "interim " << i + 1;
            }
            EXPECT_EQ(client.read_response(), kept_ok);
        } else {
            std::string sixteen;
            for (int i = 0; i < 16; ++i) {
                sixteen += processing;
            }
            EXPECT_EQ(client.read_until_close(closing_wait), sixteen);
            EXPECT_TRUE(client.closed_by_peer(0ms));
        }
        client.close();
        wait_handlers_ended();
        if (!c.relayed) {
            EXPECT_EQ(window.control_text(1008), text(1667));
            EXPECT_NE(access_pane().find("E127.0.0.1 - "), std::string::npos) << access_pane();
        }
    }
}

}  // namespace
}  // namespace tarnovex::testing
