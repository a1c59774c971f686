// One client connection on a thread of the handler pool: the loop of exchanges, the step to
// the next exchange on a kept connection, and the two ways a connection ends.
#include "engine/connection_handler.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <type_traits>

#include "common/bounded_text.h"
#include "common/texts.h"
#include "common/timing.h"
#include "common/window_port.h"
#include "engine/client_connection.h"
#include "engine/counters.h"
#include "engine/error_page.h"
#include "engine/tunnel.h"
#include "http/line_ends.h"
#include "logging/logs.h"
#include "net/abort_flag.h"
#include "net/byte_counters.h"
#include "net/stream.h"
#include "net/transfers.h"

namespace tarnovex {
namespace {

std::atomic<int> handlers_alive{0};

// Shortest message that is worth a page to the client; "no1" and the empty message are not.
constexpr std::size_t shortest_page_message = 6;
// Most bytes read and dropped after a page: a client still uploading a large body is not
// waited for to the end of it.
constexpr int page_linger_bytes = 64 * 1024;
constexpr int page_drain_block = 4096;

void count_exchange_end(const ClientConnection& c) {
    count_connection_event(c.exchange_count == 0 ? "--c" : "--k");
}

void write_access_record(ClientConnection& c) {
    // Both lines are kept as they went out, with the standard line end, also when the
    // response header could not be read and its receive has cleared header_end.
    log_access(c.client_address, c.host, c.upstream_address, c.port, logged_request_line(c),
               c.status_line, standard_header_end);
}

void close_both(ClientConnection& c) {
    Stream client = client_stream(c);
    close_stream(client);
    c.client_tls = nullptr;
    c.client_socket = invalid_socket;
    close_upstream(c);
}

void shut_down_both(ClientConnection& c) {
    shutdown_stream_receiving(client_stream(c));
    if (c.upstream_socket != invalid_socket) {
        shutdown_stream_sending(upstream_stream(c));
    }
    close_both(c);
}


// The client closed its kept connection between requests: nothing failed and no exchange
// took place, so there is nothing to record.
void quiet_end(ClientConnection& c) {
    shut_down_both(c);
    count_exchange_end(c);
}

// After a page the client may still be sending what was refused: the rest of a head over
// the limit, or a body; after a last response it may have sent its next request already.
// Closed with those bytes unread, the connection would answer them with a reset, and a reset
// throws away what of the page or the response still waits in our send queue, and can
// destroy what waits in the client's receive queue before the client has read it. So the
// connection is ended by our side's orderly close, and what still comes is read and dropped
// until the client closes too, within bounds of time and bytes, in wait slices that watch the
// abort flag.
void drain_before_close(Stream client) {
    using clock = std::chrono::steady_clock;
    shutdown_stream_sending(client);
    const auto deadline = clock::now() + std::chrono::milliseconds(timing().page_linger_ms);
    char dropped[page_drain_block];
    int total = 0;
    // A TLS session may need to send before it can read more; what it holds already is not
    // seen by the poll, but part of a record is no byte to read until the rest has come.
    short wait = POLLIN;
    bool waited_for_more = false;
    while (total < page_linger_bytes) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            return;
        }
        if (waited_for_more || !stream_has_pending(client)) {
            pollfd watch{client.socket, wait, 0};
            const int ready = ::poll(
                &watch, 1,
                static_cast<int>(std::min<long long>(left, std::max(1, timing().wait_slice_ms))));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0 || (ready == 0 && abort_requested())) {
                return;
            }
            if (ready == 0) {
                continue;
            }
        }
        const int wanted = std::min(page_drain_block, page_linger_bytes - total);
        const StreamStep got = stream_receive_step(client, dropped, wanted, 0);
        waited_for_more = got.io == StreamIo::would_block;
        if (waited_for_more) {
            wait = got.wait;
            continue;
        }
        if (got.io != StreamIo::moved) {
            return;
        }
        wait = POLLIN;
        total += static_cast<int>(got.bytes);
    }
}

// Bytes the client has sent that no exchange will read: a request pipelined behind the last
// one. Only then is the close lingered over; a client that sent nothing more loses nothing to
// a plain close, and waits for no drain.
bool unread_bytes_waiting(Stream client) {
    if (stream_has_pending(client)) {
        return true;
    }
    pollfd watch{client.socket, POLLIN, 0};
    return ::poll(&watch, 1, 0) > 0 && (watch.revents & POLLIN) != 0;
}

void normal_end(ClientConnection& c) {
    write_access_record(c);
    const bool unvouched = c.end_unvouched && c.client_tls != nullptr;
    if (unread_bytes_waiting(client_stream(c))) {
        // An end the origin did not vouch for is passed on as the socket's own, without the
        // session's close_notify.
        drain_before_close(unvouched ? Stream(c.client_socket) : client_stream(c));
    }
    if (unvouched) {
        Stream client = client_stream(c);
        abandon_stream(client);
        c.client_tls = nullptr;
        c.client_socket = invalid_socket;
    }
    shut_down_both(c);
    count_exchange_end(c);
}

void error_end(ClientConnection& c) {
    window_port().set_control_text(control::status_box, c.message);
    char marked[client_address_capacity];
    format_bounded(marked, client_address_capacity, "E%s", c.client_address);
    copy_text(c.client_address, marked);
    // Once a response has begun, a page would be read as part of it, or as the answer to
    // the client's next request: the connection's end is all the client may learn.
    const bool page =
        std::strlen(c.message) >= shortest_page_message && !c.response_started && !c.no_page;
    if (page) {
        send_error_page(client_stream(c), c.message);
    } else {
        shutdown_stream_receiving(client_stream(c));
    }
    if (c.upstream_socket != invalid_socket) {
        shutdown_stream_sending(upstream_stream(c));
    }
    if (c.header_received) {
        write_access_record(c);
    }
    close_upstream(c);
    if (page) {
        drain_before_close(client_stream(c));
    }
    if (c.response_started && c.client_tls != nullptr) {
        // A close_notify would vouch for what the client has of the response as the whole
        // of it: a page that ends with the connection would be taken for complete.
        Stream client = client_stream(c);
        abandon_stream(client);
        c.client_tls = nullptr;
        c.client_socket = invalid_socket;
    }
    // Counted out only now: a connection that is still draining is still a client.
    count_exchange_end(c);
    close_both(c);
}

constexpr char established_line[] = "HTTP/1.1 200 Connection established\r\n";
constexpr char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";

// A CONNECT whose upstream is open: the client learns so in the one fixed answer, gets what
// an upstream proxy sent behind its own, and from then on the relay moves the bytes. The
// tunnel is one exchange, recorded once when it has ended, with the CONNECT line and our
// answer's line.
void run_tunnel(ClientConnection& c) {
    // The relay takes the bytes behind the head in one block; none may be left over.
    static_assert(sizeof c.pipelined <= static_cast<std::size_t>(tunnel_block_size));
    copy_text(c.status_line, established_line);
    // What an upstream proxy sent behind its answer goes after ours, in the order it came.
    const SendPiece pieces[] = {
        {established, static_cast<int>(sizeof established - 1)},
        {c.body_head, c.body_head_count},
    };
    const PiecesSent went = send_pieces(c.client_socket, pieces, c.body_head_count > 0 ? 2 : 1);
    if (c.body_head_count > 0) {
        add_bytes_in(went.sent[1]);
    }
    if (went.result != result_ok) {
        format_bounded(c.message, message_capacity, "%s", text(1670));
        // Part of the answer may have gone: a page now would be read as the tunnel's bytes.
        c.response_started = true;
        error_end(c);
        return;
    }
    log_response_header(c.status_line, standard_header_end + 2);
    relay_tunnel(c.client_socket, c.upstream_socket, c.pipelined, c.pipelined_count);
    write_access_record(c);
    close_both(c);
    count_exchange_end(c);
}

// An inspected CONNECT whose upstream is open: the same answer as a tunnel's, then TLS with
// the client and with the origin instead of a relay. The CONNECT is the connection's first
// exchange, recorded with our answer once the client's session is up; the requests inside
// follow as the exchanges of a kept connection. False when the connection has ended.
bool begin_inspection(ClientConnection& c) {
    copy_text(c.status_line, established_line);
    const SendPiece pieces[] = {{established, static_cast<int>(sizeof established - 1)}};
    const PiecesSent went = send_pieces(c.client_socket, pieces, 1);
    // From here on the client reads TLS: a plain page would be taken for a broken record.
    c.response_started = true;
    if (went.result != result_ok) {
        format_bounded(c.message, message_capacity, "%s", text(1670));
        error_end(c);
        return false;
    }
    log_response_header(c.status_line, standard_header_end + 2);
    if (!open_inspected_sessions(c)) {
        error_end(c);
        return false;
    }
    c.tunnel = false;
    c.upstream_clean = true;
    c.request_body_whole = true;
    return true;
}

// The connection stays: the upstream connection and its address are kept for a next request
// to the same host and port; everything of this exchange is cleared.
void next_exchange(ClientConnection& c) {
    count_exchange_end(c);
    ++c.exchange_count;
    write_access_record(c);
    if (!c.upstream_clean || !c.request_body_whole) {
        // What the server sent beyond its response must never answer the next request, and
        // the next request must never be read as the rest of a body the server still awaits.
        close_upstream(c);
        c.upstream_address[0] = '\0';
    }
    copy_text(c.previous_host, c.host);
    copy_text(c.previous_port, c.port);
    c.body_head[0] = '\0';
    c.receive_buffer[0] = '\0';
    c.request_line[0] = '\0';
    c.shown_line[0] = '\0';
    c.request_headers[0] = '\0';
    c.status_line[0] = '\0';
    c.response_headers[0] = '\0';
    c.host[0] = '\0';
    c.port[0] = '\0';
    c.header_end[0] = '\0';
    c.request_header_end[0] = '\0';
    c.message[0] = '\0';
    c.received_count = 0;
    c.remaining_body = 0;
    c.body_head_count = 0;
    c.resend_body_count = 0;
    c.header_received = false;
    c.response_started = false;
    c.no_page = false;
}

}  // namespace

void note_handler_starting() {
    handlers_alive.fetch_add(1, std::memory_order_acq_rel);
}

void note_handler_not_started() {
    handlers_alive.fetch_sub(1, std::memory_order_acq_rel);
}

int live_handlers() {
    return handlers_alive.load(std::memory_order_acquire);
}

void note_handler_ended() {
    handlers_alive.fetch_sub(1, std::memory_order_acq_rel);
}

void serve_client(ClientStart* start, ClientConnection* record) {
    const socket_t client = start->socket;
    const bool socket_ready = start->socket_ready;
    char address[client_address_capacity];
    copy_text(address, start->client_address);
    delete start;

    if (record == nullptr) {
        close_socket(client);
        return;
    }
    // Every connection starts from a zeroed record, whichever connection had it before; the
    // record owns nothing, so the one before needs no end of its own.
    static_assert(std::is_trivially_destructible_v<ClientConnection>);
    ClientConnection& c = *::new (record) ClientConnection();
    c.client_socket = client;
    c.upstream_socket = invalid_socket;
    copy_text(c.client_address, address);
    if (!socket_ready) {
        set_non_blocking(c.client_socket);
        // The body's blocks follow the head as sends of their own; without this each one
        // would wait for the client's delayed acknowledgement of the one before.
        const int on = 1;
        setsockopt(c.client_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    for (;;) {
        ExchangeStep step = run_request_side(c);
        if (step == ExchangeStep::go_on) {
            step = run_response_side(c);
        }
        switch (step) {
            case ExchangeStep::keep_alive:
                next_exchange(c);
                continue;
            case ExchangeStep::normal_end:
                normal_end(c);
                return;
            case ExchangeStep::quiet_end:
                quiet_end(c);
                return;
            case ExchangeStep::tunnel:
                if (c.inspect) {
                    if (!begin_inspection(c)) {
                        return;
                    }
                    next_exchange(c);
                    continue;
                }
                run_tunnel(c);
                return;
            default:
                error_end(c);
                return;
        }
    }
}

}  // namespace tarnovex
