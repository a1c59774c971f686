#pragma once
// The connection handler's own record and the pieces of one exchange, shared by the files of
// the handler only (connection_handler.cpp, request_side.cpp, response_side.cpp,
// request_framing.cpp, and handler_pool.cpp, which keeps one with each thread). Outside
// src/engine/ only the relay benchmark includes this, to drive the chunked request relay.
//
// One ClientConnection lives on the heap for the whole life of a client connection: a pooled
// handler thread makes it for its first client and keeps it for the next ones, and
// serve_client clears it before the first exchange (a connection that has none is closed).
// The buffers for reading, checking and rewriting both heads, the request line, the body
// head, the relays of known-length and close-delimited bodies and the failure message are
// here, so those steps allocate nothing. Other steps do allocate, for each exchange: the
// chunked relay its state and frame, the log records their strings, and name resolution its
// address list. The tag-filtering relays borrow their output and carry buffers from a shelf
// that keeps them between bodies (engine/body_relay.cpp).
#include "http/connect_target.h"
#include "http/field_section.h"
#include "http/header_scan.h"
#include "http/request_line.h"
#include "net/socket_layer.h"
#include "net/stream.h"
#include "net/transfers.h"

namespace tarnovex {

constexpr int client_address_capacity = 132;  // "E" + the 127 characters the listener gives
constexpr int header_end_text_capacity = 11;
constexpr int version_capacity = 5;
constexpr int label_capacity = 8;
constexpr int port_text_capacity = 10;
constexpr int upstream_address_text_capacity = 132;
constexpr int longest_forwarded_host = 512;  // longer host names end the exchange quietly
constexpr int extra_ca_capacity = 4097;      // HTTPS_EXTRA_CA

// The settings an exchange works with, taken under the settings lock when it begins, so a
// change made meanwhile applies from the next exchange.
struct SettingsSnapshot {
    char proxy_server[255];
    char user_agent[255];
    char cookie[4];
    char set_cookie[4];
    char http_version[5];
    char tarn_port[10];
    int tag_filter_active;
    bool hide_content;  // TUG_HIDE_CONTENT: SCRIPT and STYLE content left out of a filtered page
    bool tunnel_mode;   // HTTPS mode "tunnel": a CONNECT opens a tunnel instead of a page
    bool inspect_mode;  // HTTPS mode "inspect": a CONNECT is inspected unless its host passes
};

struct ClientConnection {
    socket_t client_socket;
    socket_t upstream_socket;
    char client_address[client_address_capacity];
    int exchange_count;   // exchanges completed with keep-alive; 0 during the first
    int received_count;   // bytes of the last header receive
    int body_head_count;  // body bytes that came with the header block
    int remaining_body;   // body bytes still to relay; negative without a Content-Length
    // The blank line of the heads as they go out: always the standard one once a head has
    // been checked (http/line_ends.h). What each peer wrote is kept apart below, for reading
    // its body.
    char header_end[header_end_text_capacity];
    char http_version[version_capacity];
    char label[label_capacity];
    char message[message_capacity];
    char host[host_buffer_size];
    char port[port_text_capacity];
    char upstream_address[upstream_address_text_capacity];
    char previous_host[host_buffer_size];
    char previous_port[port_text_capacity];
    char receive_buffer[header_buffer_size];
    char request_line[line_buffer_size];
    char request_headers[header_block_size];
    char body_head[body_head_size];
    char status_line[line_buffer_size];
    char response_headers[header_block_size];
    SettingsSnapshot snapshot;

    // The request's own framing and what the response side needs to know of the request.
    char request_header_end[header_end_text_capacity];  // as the client wrote it
    bool header_received;  // a request header block arrived in this exchange
    bool request_chunked;
    bool head_request;
    int content_length;     // the request's, -1 when it has none
    int resend_body_count;  // body-head bytes a reconnect may send again
    bool may_send_again;    // idempotent, and its whole body (if any) came with the header
    int head_length;        // request line, fields and blank line as received
    bool no_page;           // the client is owed no page (it asked for nothing)
    // Content-Length beside chunked: sent chunked, but a hop that took the length would read
    // this connection otherwise from here on, so neither connection carries another request.
    bool framed_twice;
    // The request's body (if it has one) reached its end as framed and went out whole. Set by
    // the body relays; without it the upstream still waits for body bytes, and the client's
    // next bytes would be read as the rest of this body, so neither connection is kept.
    bool request_body_whole;
    // The request went out on an upstream connection kept from an exchange before: only such
    // a connection may have been closed by its server just as the request went, and only
    // then is the request sent again.
    bool upstream_reused;

    // Bytes that came behind this request's body: the start of the client's next request,
    // served by the next exchange when the connection is kept.
    char pipelined[header_buffer_size];
    int pipelined_count;

    // A final response's head has gone to the client: from here on only the rest of that
    // response may follow on the client stream, never a page.
    bool response_started;
    // The last response ended exactly where its framing said, with nothing unread behind
    // it: only then may the upstream connection carry the next request.
    bool upstream_clean;

    // Results of the response header.
    char response_header_end[header_end_text_capacity];  // as the server wrote it
    bool server_keep_alive;
    bool html_body;
    bool chunked_body;
    char proxy_address[255];  // the snapshot's PROXY_SERVER, cut at its colon in place

    // A CONNECT accepted for a tunnel: its target is in host and port (the upstream proxy's
    // once one is chosen), and the bytes that came behind its head wait in `pipelined` for
    // the relay. Bytes an upstream proxy sent behind its 2xx wait in body_head.
    bool tunnel;

    // An inspected tunnel. `inspect`: the CONNECT's host is not on the pass list, so the
    // tunnel ends TLS on both sides instead of relaying bytes. `inspecting`: both sessions
    // are up, and every exchange from here on runs inside them. The sessions belong to the
    // connection and go with its sockets (close_stream).
    bool inspect;
    bool inspecting;
    bool upstream_unused;  // the origin session the CONNECT opened has carried no request yet
    SSL* client_tls;
    SSL* upstream_tls;
    // The CONNECT's target, fixed for the connection's life: every request inside goes to it,
    // whatever host and port the connect itself takes (an upstream proxy's).
    char inspect_host[longest_connect_host + 1];
    char inspect_port[port_text_capacity];
    // HTTPS_EXTRA_CA as it was at the CONNECT: every session to the origin is verified alike.
    char extra_ca[extra_ca_capacity];
    // The origin's handshake failed: the client's first request inside the tunnel gets this
    // page and the connection ends; nothing ever goes to the origin.
    char origin_failure[message_capacity];
    // The request line as the logs show it, with the https URL, while request_line holds the
    // origin form that goes out.
    char shown_line[line_buffer_size];
    // The response's body ended with the origin's connection, and its session did not vouch
    // for that end with close_notify: the client's session ends without one either.
    bool end_unvouched;
};

// The two streams of a connection: plain sockets, or the inspected tunnel's TLS sessions.
inline Stream client_stream(const ClientConnection& c) {
    return Stream(c.client_socket, c.client_tls);
}
inline Stream upstream_stream(const ClientConnection& c) {
    return Stream(c.upstream_socket, c.upstream_tls);
}

// Closes the upstream connection (its TLS session first, when it has one) and forgets it.
void close_upstream(ClientConnection& c);

// The request line the logs show: the https URL inside an inspected tunnel once the line has
// been read as one, else the line as it went.
inline char* logged_request_line(ClientConnection& c) {
    return c.inspecting && c.shown_line[0] != '\0' ? c.shown_line : c.request_line;
}

// Results of one side of an exchange.
enum class ExchangeStep {
    go_on,       // request side done: read the response
    keep_alive,  // the response is done and the connection stays for the next request
    normal_end,  // the response is done and the connection ends
    error_end,   // a failure; `message` says what (or is empty)
    quiet_end,   // the client closed its idle kept connection: no exchange took place
    tunnel,      // a CONNECT's upstream is open: answer it and relay both ways
};

// Request side: read the request, choose and open the upstream, rewrite the header, send it
// and relay the body. go_on or error_end; for a CONNECT in Tunnel mode, tunnel once its
// upstream is connected (and an upstream proxy has answered 2xx).
ExchangeStep run_request_side(ClientConnection& c);
// Response side: read (retrying once), rewrite and send the response header, relay the
// body, decide about keep-alive. keep_alive, normal_end or error_end.
ExchangeStep run_response_side(ClientConnection& c);

// A new connection to the upstream of an exchange that has to open it again (the kept one
// was closed as the request went): to host and port; inside an inspected tunnel the same
// way as the first, the upstream proxy's CONNECT and a verified TLS session included. False
// with `message` written.
bool reopen_upstream(ClientConnection& c);

// The TLS sessions of an inspected tunnel once our 200 has gone: the client's as the
// CONNECT host, then the origin's on the connected upstream, verified. True when the client's
// session is up (the origin's too, or origin_failure written); false with `message` written
// and the client owed no page.
bool open_inspected_sessions(ClientConnection& c);

// A verified TLS session to the origin on the connected upstream socket, as
// open_inspected_sessions makes it. False with `message` written (the host and the reason)
// and the upstream closed.
bool open_origin_session(ClientConnection& c);

// ---- request framing (request_framing.cpp) -------------------------------------------

// Relays a chunked request body from the client to the upstream exactly as it is framed,
// its framing lines written with CR LF line ends: first the bytes in body_head, then the rest
// read from the client, stopping at the end of the body (the last chunk and its trailer).
// Counts what it forwards in bytes_out_total and sets body_head_count to the bytes of
// body_head that belong to the body. Chunk data goes as it comes; a framing line only once
// it has ended and is valid, so a line still open when the client stops is never sent.
// 1 when done (also when the client closed or went silent first; request_body_whole tells
// the two apart); -1 with `message` written.
int relay_chunked_request_body(ClientConnection& c);

}  // namespace tarnovex
