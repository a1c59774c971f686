// The response side of one exchange: the response header read (with one reconnect), its
// rewrite, the body relay chosen from the header, and the keep-alive decision.
#include <openssl/ssl.h>

#include <cstring>

#include "common/bounded_text.h"
#include "common/texts.h"
#include "common/timing.h"
#include "engine/body_relay.h"
#include "engine/client_connection.h"
#include "engine/upstream.h"
#include "http/field_section.h"
#include "http/header_edits.h"
#include "http/header_rules.h"
#include "http/header_scan.h"
#include "http/line_ends.h"
#include "logging/logs.h"
#include "net/abort_flag.h"
#include "net/byte_counters.h"
#include "settings/settings.h"

namespace tarnovex {
namespace {

constexpr int status_code_capacity = 4;

// The response header. After an interim response its first `carried` bytes came behind the
// interim header and are already at the start of the receive buffer (and counted with it).
// *taken: the bytes in hand at the end, 0 when the server sent nothing.
int receive_response_header(ClientConnection& c, int carried, int* taken) {
    const int result = receive_header(upstream_stream(c), c.receive_buffer, &c.received_count,
                                      c.header_end, c.message, c.label, carried, taken);
    if (result == 1) {
        add_bytes_in(c.received_count - carried);
    } else if (carried > 0) {
        add_bytes_in(*taken - carried);
    }
    return result;
}

bool send_again(ClientConnection& c, const char* data, int count) {
    if (send_all(upstream_stream(c), data, count) == -1) {
        format_bounded(c.message, message_capacity, text(1664), c.host, c.port);
        return false;
    }
    return true;
}

// The kept upstream connection was closed by its server as the request went: open a new one
// and send the request once more (what the body relay forwarded is not sent again, and the
// resent bytes are not counted as outgoing).
bool reconnect_and_resend(ClientConnection& c) {
    if (c.inspecting) {
        if (!reopen_upstream(c)) {
            return false;
        }
    } else {
        close_socket(c.upstream_socket);
        c.upstream_reused = false;
        c.upstream_socket = connect_upstream(c.host, c.port, c.upstream_address);
        if (c.upstream_socket == invalid_socket) {
            format_bounded(c.message, message_capacity, "%s", text(1668));
            return false;
        }
    }
    if (!send_again(c, c.request_line, static_cast<int>(std::strlen(c.request_line))) ||
        !send_again(c, c.request_headers, static_cast<int>(std::strlen(c.request_headers))) ||
        (c.resend_body_count > 0 && !send_again(c, c.body_head, c.resend_body_count))) {
        return false;
    }
    int taken = 0;
    return receive_response_header(c, 0, &taken) == 1;
}

// A response that could not be read is asked for once more only in the race of a server
// that closes an idle kept connection just as the request goes out on it: the connection
// came from an exchange before and ended before a byte of a response came. Any other
// failure may follow a server that has read the request and acted on it (a fresh
// connection, a time-out, a head begun), so the request goes once. And only when sending it
// again cannot do anything twice: never for a POST or a body that was streamed, never after
// an interim response, and never when Clear was what ended the read.
bool read_response_header(ClientConnection& c, int carried, bool after_interim) {
    int taken = 0;
    if (receive_response_header(c, carried, &taken) == 1) {
        return true;
    }
    const bool closed_unanswered = c.received_count == -1 && taken == 0;
    if (after_interim || !c.upstream_reused || !closed_unanswered || !c.may_send_again ||
        abort_requested()) {
        return false;
    }
    return reconnect_and_resend(c);
}

// The three digits behind the protocol version; the status line has been checked.
void status_code(const char* status_line, char (&code)[status_code_capacity]) {
    std::memcpy(code, status_line + 9, 3);
    code[3] = '\0';
}

// Both connections carry another exchange only when both messages went exactly as framed:
// a request whose body was cut off leaves the upstream waiting for the rest, which the
// client's next bytes would become, and one framed by both a length and chunks may have been
// read otherwise by a hop along the way.
ExchangeStep keep_alive_decision(const ClientConnection& c) {
    if (std::strcmp(c.http_version, "1.0") == 0 || (c.html_body && !c.chunked_body) ||
        !c.server_keep_alive || !c.request_body_whole || c.framed_twice) {
        return ExchangeStep::normal_end;
    }
    return ExchangeStep::keep_alive;
}

void fail(ClientConnection& c, const char* format, const char* message) {
    format_bounded(c.message, message_capacity, format, message);
}

// The head as it came from the server, read once, and put in the standard form it goes on
// in; false with the message written. The body is still read as the server frames it.
bool check_response_head(ClientConnection& c, MessageHead* head) {
    *head = check_message_head(c.receive_buffer, c.received_count, MessageKind::response);
    switch (head->verdict) {
        case HeadVerdict::ok:
            if (write_head_with_crlf(c.receive_buffer, &c.received_count, &head->head_length,
                                     head->line_end, header_buffer_size) != 1) {
                fail(c, "%s", text(1667));
                return false;
            }
            copy_text(c.header_end, standard_header_end);
            copy_text(c.response_header_end, head->header_end);
            return true;
        case HeadVerdict::bad_length:
            fail(c, "%s", text(1658));
            return false;
        default:
            fail(c, "%s", text(1667));
            return false;
    }
}

// A body that only the origin's end frames is whole when that end came as its session's
// close_notify; a bare end (or silence) may have cut it, and the client must learn it the
// same way, from an end of its own session without close_notify.
void note_how_the_body_ended(ClientConnection& c) {
    c.end_unvouched = c.upstream_tls != nullptr &&
                      (SSL_get_shutdown(c.upstream_tls) & SSL_RECEIVED_SHUTDOWN) == 0;
}

// A body that ended before its length, or a relay that stopped inside it: the client has
// the head already, so it can only learn of the cut from the connection's end.
ExchangeStep body_cut_short(ClientConnection& c) {
    if (c.message[0] == '\0') {
        fail(c, "%s\n", text(1668));
    }
    return ExchangeStep::error_end;
}

// The head read (retrying once where that is safe), checked and its status line split off;
// false with the message written.
bool read_response_head(ClientConnection& c, int carried, bool after_interim, MessageHead* head) {
    copy_text(c.label, "server");
    if (!read_response_header(c, carried, after_interim)) {
        return false;
    }
    if (!check_response_head(c, head) ||
        split_first_line(c.receive_buffer, c.header_end, c.status_line, c.response_headers,
                         c.received_count) != 1) {
        if (c.message[0] == '\0') {
            fail(c, "%s", text(1667));
        }
        return false;
    }
    return true;
}

// What a response head says of the body behind it.
struct ResponseShape {
    int content_length;  // -1 without one; chunks win over a length beside them
    char code[status_code_capacity];
    bool interim;  // a 1xx head: another head follows
    bool no_body;
};

// The body bytes split off, the receive rules applied, and the shape of the body read.
ResponseShape take_response_head(ClientConnection& c, const MessageHead& head) {
    c.body_head[0] = '\0';
    split_body_head(c.header_end, c.response_headers, c.body_head, c.received_count);
    c.body_head_count = c.received_count - head.head_length;
    // The request's body head is gone now; a reconnect can only send line and header.
    c.resend_body_count = 0;
    apply_header_rules(c.response_headers, settings().RECV_HEADER_LIST, c.header_end);
    c.server_keep_alive = asks_keep_alive(c.response_headers, c.header_end, "Connection");
    if (std::strcmp(c.snapshot.set_cookie, "1") == 0) {
        // In any letter case: the browser takes a cookie spelt any way.
        remove_field_any_case(c.response_headers, c.header_end, "Set-Cookie");
    }
    ResponseShape shape{};
    // The length line itself goes when the framing lines are written anew.
    shape.content_length = head.chunked ? -1 : head.content_length;
    status_code(c.status_line, shape.code);
    // A range is a slice of the document: changing bytes inside it corrupts the whole that
    // the client puts together, so a partial response is never treated as a page.
    c.html_body =
        is_text_html(c.response_headers, c.header_end) && std::strcmp(shape.code, "206") != 0;
    c.chunked_body = head.chunked;
    shape.interim = shape.code[0] == '1';
    shape.no_body = c.head_request || shape.interim || std::strcmp(shape.code, "204") == 0 ||
                    std::strcmp(shape.code, "304") == 0;
    return shape;
}

// Bytes in hand that the body cannot hold: no request asked for them, so the connection they
// came on is not used again.
void drop_bytes_behind_body(ClientConnection& c, const ResponseShape& shape) {
    c.upstream_clean = true;
    if (shape.content_length >= 0 && !shape.no_body && c.body_head_count > shape.content_length) {
        c.body_head_count = shape.content_length;
        c.body_head[c.body_head_count] = '\0';
        c.upstream_clean = false;
    }
    if (shape.no_body && !shape.interim && c.body_head_count > 0) {
        c.body_head_count = 0;
        c.body_head[0] = '\0';
        c.upstream_clean = false;
    }
    c.remaining_body = (shape.content_length >= 0 ? shape.content_length : -1) - c.body_head_count;
    c.receive_buffer[0] = '\0';
}

// The framing lines that go to the client say how the body is relayed. False with the
// message written when rules have left no room for the framing line: no client could read
// the body by such a head.
bool restore_response_framing(ClientConnection& c, const ResponseShape& shape) {
    const bool page_ends_connection = c.html_body && !c.chunked_body && !shape.interim;
    if (page_ends_connection) {
        // The page may change length on its way: it ends with the connection. So does the
        // answer to a HEAD or a 304 for one, and its head must say so too, or the client
        // sends its next request into a connection that is about to close.
        remove_field_any_case(c.response_headers, c.header_end, "Connection");
        add_header_field(c.response_headers, "Connection", "close", c.header_end);
    }
    if (shape.no_body) {
        return true;
    }
    Framing framing = c.chunked_body              ? Framing::chunked
                      : shape.content_length >= 0 ? Framing::length
                                                  : Framing::none;
    if (page_ends_connection) {
        framing = Framing::none;
    }
    if (restore_framing_fields(c.response_headers, c.header_end, framing, shape.content_length) !=
        1) {
        fail(c, "%s", text(1667));
        return false;
    }
    return true;
}

// The body bytes in hand go out with the head where the relay would send them unchanged as
// its first send: a body of known length or one that ends with the connection, unfiltered.
bool body_head_goes_with_head(const ClientConnection& c, const ResponseShape& shape) {
    return !shape.no_body && !c.chunked_body && !(c.html_body && c.snapshot.tag_filter_active) &&
           c.body_head_count > 0;
}

// Status line, header block and, where body_head_goes_with_head says so, the body head, with
// the results each would have had sent on its own. False with the message written when the
// head did not go; *body_head_sent is send_all's result for the body head (1 when it was not
// sent here).
bool send_response_head(ClientConnection& c, const ResponseShape& shape, int* body_head_sent) {
    if (!shape.interim) {
        c.response_started = true;
    }
    const bool with_body = body_head_goes_with_head(c, shape);
    const SendPiece pieces[] = {
        {c.status_line, static_cast<int>(std::strlen(c.status_line))},
        {c.response_headers, static_cast<int>(std::strlen(c.response_headers))},
        {c.body_head, c.body_head_count},
    };
    const PiecesSent went = send_pieces(client_stream(c), pieces, with_body ? 3 : 2);
    if (went.piece == 0) {
        fail(c, "%s", short_message::status_line_unsent);
        return false;
    }
    if (went.piece == 1) {
        fail(c, "%s\n", text(1670));
        return false;
    }
    *body_head_sent = went.result == result_ok ? 1 : went.result == result_quiet ? 0 : -1;
    log_response_header(c.status_line, c.response_headers);
    log_header_pair(logged_request_line(c), c.request_headers, c.status_line, c.response_headers);
    return true;
}

// The body by the relay its framing and the tag filter call for, then the keep-alive
// decision.
ExchangeStep relay_response_body(ClientConnection& c, const ResponseShape& shape,
                                 int body_head_sent) {
    const TagSwitchList& tug_job = settings().TUG_JOB;
    const bool filtered = c.html_body && c.snapshot.tag_filter_active;
    // What the relay still has to send of the body bytes in hand.
    const int in_hand = body_head_goes_with_head(c, shape) ? 0 : c.body_head_count;
    int result;
    if (c.chunked_body) {
        c.body_head[c.body_head_count] = '\0';
        bool exactly = false;
        result =
            filtered
                ? relay_chunked_body_filtered(client_stream(c), upstream_stream(c), c.body_head,
                                              c.body_head_count, c.response_header_end, c.message,
                                              tug_job, &exactly, c.snapshot.hide_content)
                : relay_chunked_body(client_stream(c), upstream_stream(c), c.body_head,
                                     c.body_head_count, c.response_header_end, c.message, &exactly);
        c.upstream_clean = c.upstream_clean && exactly;
    } else if (filtered && c.remaining_body == 0) {
        result = filter_body_in_hand(client_stream(c), c.body_head, c.body_head_count, c.message,
                                     tug_job, c.snapshot.hide_content);
    } else if (filtered) {
        result = relay_html_body_filtered(client_stream(c), upstream_stream(c), c.receive_buffer,
                                          c.body_head, c.body_head_count, &c.remaining_body,
                                          c.message, tug_job, c.snapshot.hide_content);
        if (result != -1 && c.remaining_body > 0) {
            return body_cut_short(c);
        }
        if (result != -1 && shape.content_length < 0) {
            note_how_the_body_ended(c);
        }
    } else if (shape.content_length >= 0) {
        // Body bytes that went out with the head only in part: the client is short of them,
        // and no byte behind them may follow.
        if (body_head_sent != 1) {
            fail(c, "%s\n", text(1670));
            return ExchangeStep::error_end;
        }
        result = relay_counted_body(client_stream(c), upstream_stream(c), c.receive_buffer,
                                    c.body_head, in_hand, &c.remaining_body, c.message);
        if (result != -1 && c.remaining_body > 0) {
            return body_cut_short(c);
        }
    } else {
        // Neither length nor chunks: the body ends when the server closes.
        if (body_head_sent != 1) {
            fail(c, "%s\n", text(1670));
            return ExchangeStep::error_end;
        }
        if (relay_until_close(client_stream(c), upstream_stream(c), c.receive_buffer, c.body_head,
                              in_hand, c.message) == -1) {
            return ExchangeStep::error_end;
        }
        note_how_the_body_ended(c);
        return ExchangeStep::normal_end;
    }
    if (result == -1) {
        return ExchangeStep::error_end;
    }
    return keep_alive_decision(c);
}

}  // namespace

ExchangeStep run_response_side(ClientConnection& c) {
    int carried = 0;
    bool after_interim = false;
    int interims = 0;
    for (;;) {
        MessageHead head;
        if (!read_response_head(c, carried, after_interim, &head)) {
            return ExchangeStep::error_end;
        }
        const ResponseShape shape = take_response_head(c, head);
        if (shape.interim && ++interims > timing().interim_limit) {
            // A server that answers with interim responses without end would hold the client
            // for ever. The client has the ones before and waits for the final response: a
            // page now would be taken for it, so the connection's end is all it learns.
            c.no_page = true;
            fail(c, "%s", text(1667));
            return ExchangeStep::error_end;
        }
        drop_bytes_behind_body(c, shape);
        int body_head_sent = 1;
        if (!restore_response_framing(c, shape) || !send_response_head(c, shape, &body_head_sent)) {
            return ExchangeStep::error_end;
        }
        if (!shape.no_body) {
            return relay_response_body(c, shape, body_head_sent);
        }
        if (!shape.interim) {
            return keep_alive_decision(c);
        }
        // The connection would be another protocol from here on.
        if (std::strcmp(shape.code, "101") == 0) {
            return ExchangeStep::normal_end;
        }
        // What came behind the interim header is the start of the next one.
        std::memmove(c.receive_buffer, c.body_head, static_cast<std::size_t>(c.body_head_count));
        carried = c.body_head_count;
        after_interim = true;
    }
}

}  // namespace tarnovex
