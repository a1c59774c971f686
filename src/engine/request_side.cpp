// The request side of one exchange: from the client's header block to the request, header
// and body sent upstream.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/bounded_text.h"
#include "common/char_class.h"
#include "common/number_text.h"
#include "common/texts.h"
#include "engine/client_connection.h"
#include "engine/counters.h"
#include "engine/listener.h"
#include "engine/upstream.h"
#include "http/connect_target.h"
#include "http/field_section.h"
#include "http/header_edits.h"
#include "http/header_rules.h"
#include "http/header_scan.h"
#include "http/host_pattern.h"
#include "http/line_ends.h"
#include "logging/logs.h"
#include "net/byte_counters.h"
#include "settings/settings.h"
#include "tls/authority.h"

namespace tarnovex {
namespace {

constexpr int shown_port_capacity = 64;  // a port text quoted in a message is cut here

void fail(ClientConnection& c, int text_number) {
    format_bounded(c.message, message_capacity, "%s", text(text_number));
}

void take_settings_snapshot(ClientConnection& c) {
    std::lock_guard<std::recursive_mutex> hold(settings_lock());
    const Settings& s = settings();
    SettingsSnapshot& snap = c.snapshot;
    copy_text(snap.proxy_server, s.PROXY_SERVER);
    copy_text(snap.user_agent, s.USER_AGENT);
    copy_text(snap.cookie, s.COOKIE);
    copy_text(snap.set_cookie, s.SET_COOKIE);
    copy_text(snap.http_version, s.HTTP_VERSION);
    copy_text(snap.tarn_port, s.TARN_PORT);
    snap.tag_filter_active = s.tag_filter_active;
    snap.hide_content = s.TUG_HIDE_CONTENT[0] == '1';
    snap.tunnel_mode = std::strcmp(s.HTTPS_MODE, "tunnel") == 0;
    snap.inspect_mode = std::strcmp(s.HTTPS_MODE, "inspect") == 0;
}

constexpr long long highest_port = 65535;

// The port as a number read the way a decimal conversion reads it (leading blanks and tabs,
// a sign, digits up to the first other character); 0 when there are no digits, -1 when it
// cannot be a port at all.
int port_number(const char* text) {
    std::string_view rest(text);
    while (!rest.empty() && is_blank(rest.front())) {
        rest.remove_prefix(1);
    }
    const DecimalText number = read_signed_digits(rest, highest_port);
    if (number.above_ceiling || (number.negative && number.magnitude != 0)) {
        return -1;
    }
    return static_cast<int>(number.magnitude);
}

// By number: "0443" names the port that the list's "443" opens.
bool on_tunnel_port_list(const char* port) {
    const int wanted = port_number(port);
    std::lock_guard<std::recursive_mutex> hold(settings_lock());
    for (const auto& entry : settings().HTTPS_PORT_LIST.entries) {
        if (port_number(entry->port) == wanted) {
            return true;
        }
    }
    return false;
}

// Whether the CONNECT's host is inspected, and the extra CA its sessions to the origin trust,
// in one hold of the settings lock: the pass list and the file that go with one tunnel are
// those of one moment.
void take_inspection_settings(ClientConnection& c) {
    std::lock_guard<std::recursive_mutex> hold(settings_lock());
    bool passes = false;
    for (const auto& entry : settings().HTTPS_PASS_LIST.entries) {
        passes = passes || host_matches_pattern(c.host, entry->pattern);
    }
    c.inspect = !passes;
    copy_text(c.extra_ca, settings().HTTPS_EXTRA_CA);
}

void fail_with_port(ClientConnection& c, std::string_view port_text) {
    char shown[shown_port_capacity];
    copy_text(shown, port_text);
    format_bounded(c.message, message_capacity, text(1660), shown);
}

// The target word of a normalised request line: between the first and the second blank.
std::string_view request_target(const char* request_line) {
    const char* first = std::strchr(request_line, ' ');
    if (first == nullptr) {
        return {};
    }
    const char* second = std::strchr(first + 1, ' ');
    if (second == nullptr) {
        return {};
    }
    return std::string_view(first + 1, static_cast<std::size_t>(second - first - 1));
}

// The authority of an absolute http URI as the failure message quotes it: after the scheme,
// up to the first "/", "?" or "#".
std::string_view uri_authority(std::string_view target) {
    constexpr std::string_view scheme = "http://";
    if (!target.starts_with(scheme)) {
        return {};
    }
    target.remove_prefix(scheme.size());
    return target.substr(0, target.find_first_of("/?#"));
}

std::string_view port_of_authority(std::string_view authority) {
    // The colon of an IPv6 literal's port stands behind its closing bracket.
    const std::size_t close = authority.starts_with('[') ? authority.find(']') : 0;
    const std::size_t colon =
        authority.find(':', close == std::string_view::npos ? authority.size() : close);
    return colon == std::string_view::npos ? std::string_view("80") : authority.substr(colon + 1);
}

// A user name and password in the URI (http://user:pass@host/) are refused: they would go
// to the server and into every log in the clear. The line that the access log keeps has
// them replaced, so the password is written nowhere.
bool refuse_credentials(ClientConnection& c) {
    const std::string_view target = request_target(c.request_line);
    constexpr std::string_view scheme = "http://";
    if (!target.starts_with(scheme)) {
        return true;
    }
    const std::string_view rest = target.substr(scheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return true;
    }
    const std::size_t from =
        static_cast<std::size_t>(target.data() - c.request_line) + scheme.size();
    char hidden[line_buffer_size];
    copy_text(hidden, std::string_view(c.request_line, from));
    append_text(hidden, "****");
    append_text(hidden, c.request_line + from + at);
    copy_text(c.request_line, hidden);
    fail(c, 1658);
    return false;
}

// Only a request that may be sent twice is sent again when its response cannot be read:
// the methods that mean the same done twice, with every byte of their body in hand.
bool may_send_again(const ClientConnection& c) {
    static constexpr std::string_view methods[] = {"GET ", "HEAD ", "PUT ", "DELETE "};
    bool idempotent = false;
    for (std::string_view method : methods) {
        idempotent = idempotent || starts_with(c.request_line, method);
    }
    return idempotent && !c.request_chunked && c.content_length <= c.body_head_count;
}

// How reading the request header ended.
enum class RequestRead { received, failed, left };

RequestRead receive_request_header(ClientConnection& c) {
    copy_text(c.label, "client");
    int result;
    int taken = 0;
    if (c.exchange_count == 0) {
        count_connection_event("++c");
        result = receive_header(client_stream(c), c.receive_buffer, &c.received_count, c.header_end,
                                c.message, c.label);
    } else {
        count_connection_event("++k");
        // A request that came behind the previous one is already in hand.
        const int already = c.pipelined_count;
        if (already > 0) {
            std::memcpy(c.receive_buffer, c.pipelined, static_cast<std::size_t>(already));
            c.pipelined_count = 0;
        }
        result = await_next_request(client_stream(c), c.receive_buffer, &c.received_count,
                                    c.header_end, c.message, c.label, already, &taken);
    }
    if (result != 1) {
        c.header_end[0] = '\0';
        if (c.exchange_count > 0 && taken == 0) {
            // Nothing of a new request came: a browser closing its idle connection is no
            // failure, and a connection that stayed idle is answered by no page, since no
            // request is waiting for one.
            if (c.received_count == -1) {
                c.message[0] = '\0';
                return RequestRead::left;
            }
            c.no_page = true;
        }
        return RequestRead::failed;
    }
    c.header_received = true;
    return RequestRead::received;
}

// The head as it came, read once: the line end it chose, where it ends, its framing.
bool check_request_head(ClientConnection& c) {
    const MessageHead head =
        check_message_head(c.receive_buffer, c.received_count, MessageKind::request);
    if (head.verdict != HeadVerdict::ok) {
        fail(c, 1658);
        return false;
    }
    // The head goes on in the standard form; the body is still read as the client frames it.
    int head_length = head.head_length;
    if (write_head_with_crlf(c.receive_buffer, &c.received_count, &head_length, head.line_end,
                             header_buffer_size) != 1) {
        fail(c, 1658);
        return false;
    }
    copy_text(c.header_end, standard_header_end);
    copy_text(c.request_header_end, head.header_end);
    c.head_length = head_length;
    c.content_length = head.chunked ? -1 : head.content_length;
    c.request_chunked = head.chunked;
    c.framed_twice = head.chunked && head.content_length >= 0;
    return true;
}

void settle_version(ClientConnection& c) {
    const char* line_end = line_end_of(c.header_end);
    const std::size_t length = std::strlen(c.request_line);
    const std::size_t end_length = std::strlen(line_end);
    const bool asks_for_10 =
        length >= end_length + 8 &&
        std::memcmp(c.request_line + length - end_length - 8, "HTTP/1.0", 8) == 0;
    if (asks_for_10 || std::strcmp(c.snapshot.http_version, "1.0") == 0) {
        copy_text(c.http_version, "1.0");
        force_http10_request_line(c.header_end, c.request_line);
    } else {
        copy_text(c.http_version, "1.1");
    }
}

// The checks a host and port pass before anything goes their way. False with the message
// written (none for an overlong host: no resolver takes such a name).
bool usable_host_and_port(ClientConnection& c, const char* host, const char* port) {
    if (port_number(port) < 1) {
        fail_with_port(c, port);
        return false;
    }
    if (host[0] == '\0') {
        format_bounded(c.message, message_capacity, text(1663), host, port);
        return false;
    }
    if (std::strlen(host) > static_cast<std::size_t>(longest_forwarded_host)) {
        c.message[0] = '\0';
        return false;
    }
    return true;
}

// The URI read once and checked the same way whichever way the request goes, its Host line
// made to name the authority as read, and the request line in the form its upstream expects:
// the path form for the origin, the absolute form, rebuilt from what was read, for an
// upstream proxy. In direct mode the URI's host and port are the ones to connect to.
bool take_target(ClientConnection& c, bool direct) {
    char target_host[host_buffer_size];
    char target_port[port_text_capacity];
    char authority[authority_buffer_size];
    const int read =
        direct
            ? to_origin_form(c.request_line, target_host, target_port, c.header_end, authority)
            : to_absolute_form(c.request_line, target_host, target_port, c.header_end, authority);
    if (read == -2) {
        fail(c, 1658);
        return false;
    }
    if (read != 1) {
        fail_with_port(c, port_of_authority(uri_authority(request_target(c.request_line))));
        return false;
    }
    if (!usable_host_and_port(c, target_host, target_port)) {
        return false;
    }
    set_host_field(c.request_headers, c.header_end, authority);
    if (direct) {
        copy_text(c.host, target_host);
        copy_text(c.port, target_port);
    }
    return true;
}

// Host and port of the upstream proxy, from the snapshot's PROXY_SERVER.
bool take_proxy_address(ClientConnection& c) {
    copy_text(c.proxy_address, c.snapshot.proxy_server);
    const char* colon = std::strchr(c.proxy_address, ':');
    if (split_host_port(c.host, c.port, c.proxy_address) != 1) {
        if (colon == nullptr) {
            format_bounded(c.message, message_capacity, text(1659), c.snapshot.proxy_server);
        } else {
            fail_with_port(c, colon + 1);
        }
        return false;
    }
    return usable_host_and_port(c, c.host, c.port);
}

// An idle kept connection has nothing to read. When it has, the server has closed or reset
// it (or sent bytes no request asked for): sending on it would fail half-way, so it is not
// used again.
bool idle_and_open(socket_t socket) {
    pollfd watch{socket, POLLIN, 0};
    return poll(&watch, 1, 0) == 0;
}

bool open_upstream(ClientConnection& c) {
    if (c.upstream_socket != invalid_socket && std::strcmp(c.host, c.previous_host) == 0 &&
        std::strcmp(c.port, c.previous_port) == 0 && idle_and_open(c.upstream_socket)) {
        c.upstream_reused = true;
        return true;
    }
    c.upstream_reused = false;
    close_upstream(c);
    c.upstream_address[0] = '\0';
    // A request for the proxy itself would come back in through the listener, again and
    // again.
    const int own_port =
        listening_port() > 0 ? listening_port() : port_number(c.snapshot.tarn_port);
    bool this_proxy = false;
    c.upstream_socket = connect_upstream(c.host, c.port, c.upstream_address, own_port, &this_proxy);
    if (c.upstream_socket == invalid_socket) {
        if (this_proxy) {
            format_bounded(c.message, message_capacity, text(1661), "\"127.0.0.1\"", c.port);
        } else {
            format_bounded(c.message, message_capacity, text(1663), c.host, c.port);
        }
        return false;
    }
    return true;
}

// False when the rules have filled the block so that its framing line no longer fits: sent
// without it, the body would be read as the next request. Every field is found in any letter
// case, as the server reads it: a User-Agent, Cookie or connection field spelt otherwise
// would go out past the user's settings.
bool edit_request_header(ClientConnection& c) {
    char* block = c.request_headers;
    const char* end = c.header_end;
    apply_header_rules(block, settings().SEND_HEADER_LIST, end);
    if (std::strlen(c.snapshot.user_agent) >= 2) {
        remove_field_any_case(block, end, "User-Agent");
        add_header_field(block, "User-Agent", c.snapshot.user_agent, end);
    }
    if (c.snapshot.tag_filter_active) {
        // A compressed page would pass the neutraliser unread.
        remove_field_any_case(block, end, "Accept-Encoding");
    }
    if (std::strcmp(c.http_version, "1.0") == 0) {
        remove_field_any_case(block, end, "Proxy-Connection");
        remove_field_any_case(block, end, "Keep-Alive");
        remove_field_any_case(block, end, "Connection");
        add_header_field(block, "Connection", "close", end);
    } else if (asks_keep_alive(block, end, "Proxy-Connection")) {
        remove_field_any_case(block, end, "Keep-Alive");
        add_header_field(block, "Keep-Alive", "300", end);
    }
    if (std::strcmp(c.snapshot.cookie, "1") == 0) {
        remove_field_any_case(block, end, "Cookie");
    }
    // The body goes as it was framed when it came; whatever the rules did to its framing
    // fields, the server must read it the same way. (A length beside chunks goes too.)
    const Framing framing = c.request_chunked       ? Framing::chunked
                            : c.content_length >= 0 ? Framing::length
                                                    : Framing::none;
    return restore_framing_fields(block, end, framing, c.content_length) == 1;
}

void keep_pipelined(ClientConnection& c, int from, int count) {
    const int room = static_cast<int>(sizeof c.pipelined);
    c.pipelined_count = count < room ? count : room;
    std::memcpy(c.pipelined, c.body_head + from, static_cast<std::size_t>(c.pipelined_count));
}

// The pieces go out together; what went of them is counted whether or not all went. A piece
// that did not go whole ends the exchange: the server would read a cut request, and the
// next piece behind the gap as part of it.
bool send_counted_parts(ClientConnection& c, const SendPiece* pieces, int count) {
    const PiecesSent went = send_pieces(upstream_stream(c), pieces, count);
    for (int i = 0; i < count; ++i) {
        add_bytes_out(went.sent[i]);
    }
    if (went.result != result_ok) {
        format_bounded(c.message, message_capacity, text(1664), c.host, c.port);
        return false;
    }
    return true;
}

// A CONNECT in Tunnel mode: its line read strictly, its port one the user opened to
// tunnels. A CONNECT carries no body; one framed as having one is no tunnel request.
bool take_connect_line(ClientConnection& c) {
    char host[longest_connect_host + 1];
    char port[port_buffer_size];
    switch (read_connect_line(c.request_line, line_end_of(c.header_end), host, sizeof host, port)) {
        case ConnectLine::tunnel:
            break;
        case ConnectLine::userinfo:
            hide_connect_userinfo(c.request_line, line_buffer_size);
            fail(c, 1658);
            return false;
        case ConnectLine::malformed:
            fail(c, 1658);
            return false;
    }
    if (c.request_chunked || c.content_length > 0) {
        fail(c, 1658);
        return false;
    }
    if (!on_tunnel_port_list(port)) {
        format_bounded(c.message, message_capacity, text(1671), port);
        return false;
    }
    copy_text(c.host, host);
    copy_text(c.port, port);
    copy_text(c.http_version, "1.1");
    c.tunnel = true;
    if (c.snapshot.inspect_mode) {
        take_inspection_settings(c);
    }
    if (c.inspect) {
        copy_text(c.inspect_host, host);
        copy_text(c.inspect_port, port);
        // Without an authority no leaf can be made: the client learns so before any 200,
        // in the plain page it can still read.
        if (!authority_ready()) {
            format_bounded(c.message, message_capacity, text(1679), host);
            return false;
        }
    }
    return true;
}

// The authority of the inspected host as a Host line and the logs write it: the port only
// when it is not https's own, an IPv6 address in brackets.
void inspected_authority(const ClientConnection& c, char* out, std::size_t capacity) {
    const bool literal = std::strchr(c.inspect_host, ':') != nullptr;
    const bool default_port = std::strcmp(c.inspect_port, "443") == 0;
    format_bounded(out, capacity, literal ? "[%s]%s%s" : "%s%s%s", c.inspect_host,
                   default_port ? "" : ":", default_port ? "" : c.inspect_port);
}

// A request inside an inspected tunnel: its target is the tunnel's host, in the origin form
// that goes out, or the tunnel's own https URL, which is put in that form.
bool take_inspected_target(ClientConnection& c) {
    return normalize_inspected_request_line(c.header_end, c.request_line) == 1 &&
           read_inspected_target(c.request_line, c.inspect_host, c.inspect_port) !=
               InspectedTarget::other;
}

// The logs show the https URL of the line that goes out.
void write_shown_line(ClientConnection& c) {
    const std::string_view line(c.request_line);
    const std::size_t blank = line.find(' ');
    char authority[authority_buffer_size];
    inspected_authority(c, authority, sizeof authority);
    char shown[line_buffer_size];
    copy_text(shown, line.substr(0, blank + 1));
    append_text(shown, "https://");
    append_text(shown, authority);
    append_text(shown, line.substr(blank + 1));
    copy_text(c.shown_line, shown);
}

// The request line split off and made ready: normalised, without credentials, its version
// settled. False with the message written.
bool take_request_line(ClientConnection& c) {
    // An exchange inside an inspected tunnel goes out on the session that the one before it
    // used (the CONNECT's at first): its record and messages name that session's server, the
    // host or the upstream proxy, as a plain exchange names the one it connected to. A new
    // session names its own when it is opened.
    if (c.inspecting) {
        copy_text(c.host, c.previous_host);
        copy_text(c.port, c.previous_port);
    }
    if (split_first_line(c.receive_buffer, c.header_end, c.request_line, c.request_headers,
                         c.received_count) != 1) {
        fail(c, 1658);
        return false;
    }
    if (is_connect_line(c.request_line)) {
        // Inside an inspected tunnel the target is fixed: a tunnel in it would lead elsewhere.
        if (c.inspecting) {
            fail(c, 1658);
            return false;
        }
        if (c.snapshot.tunnel_mode || c.snapshot.inspect_mode) {
            return take_connect_line(c);
        }
        // Refused as any unknown method is, but a password in its target is written to no log.
        hide_connect_userinfo(c.request_line, line_buffer_size);
    }
    if (c.inspecting) {
        if (!take_inspected_target(c)) {
            fail(c, 1658);
            return false;
        }
    } else {
        if (normalize_request_line(c.header_end, c.request_line) != 1) {
            fail(c, 1658);
            return false;
        }
        if (!refuse_credentials(c)) {
            return false;
        }
    }
    settle_version(c);
    // A 1.0 reader knows no chunks: it would take the chunk data for the next request.
    if (c.request_chunked && std::strcmp(c.http_version, "1.0") == 0) {
        fail(c, 1658);
        return false;
    }
    if (c.inspecting) {
        write_shown_line(c);
    }
    return true;
}

// The body bytes that came with the header. Bytes behind the body are not this request's
// (without a length there is no body): they are the client's next request, kept for the
// next exchange.
void take_body_head(ClientConnection& c) {
    split_body_head(c.header_end, c.request_headers, c.body_head, c.received_count);
    c.body_head_count = c.received_count - c.head_length;
    if (!c.request_chunked) {
        const int body = c.content_length > 0 ? c.content_length : 0;
        if (c.body_head_count > body) {
            keep_pipelined(c, body, c.body_head_count - body);
            c.body_head_count = body;
        }
    }
    c.head_request = starts_with(c.request_line, "HEAD ");
    c.may_send_again = may_send_again(c);
}

// The request read and taken apart. go_on, error_end, or quiet_end when the client left its
// idle kept connection.
ExchangeStep read_request(ClientConnection& c) {
    switch (receive_request_header(c)) {
        case RequestRead::received:
            break;
        case RequestRead::failed:
            return ExchangeStep::error_end;
        case RequestRead::left:
            return ExchangeStep::quiet_end;
    }
    take_settings_snapshot(c);
    if (!check_request_head(c) || !take_request_line(c)) {
        return ExchangeStep::error_end;
    }
    take_body_head(c);
    return ExchangeStep::go_on;
}

// The status of an upstream proxy's answer to our CONNECT, read strictly: only a head that
// passes the same check as every response, and only a 2xx, opens the tunnel. What the proxy
// sent behind its head is the origin's already, kept in body_head for the client. The
// proxy's own body is never shown: a page that names its status stands in for it.
bool read_proxy_answer(ClientConnection& c) {
    copy_text(c.label, "server");
    if (receive_header(upstream_stream(c), c.receive_buffer, &c.received_count, c.header_end,
                       c.message, c.label) != 1) {
        return false;
    }
    const MessageHead head =
        check_message_head(c.receive_buffer, c.received_count, MessageKind::response);
    if (head.verdict != HeadVerdict::ok) {
        fail(c, 1667);
        return false;
    }
    char status[4];
    std::memcpy(status, c.receive_buffer + 9, 3);
    status[3] = '\0';
    copy_bounded(
        c.status_line, line_write_bound,
        std::string_view(c.receive_buffer, static_cast<std::size_t>(head.first_line_length)));
    if (status[0] != '2') {
        format_bounded(c.message, message_capacity, text(1672), status);
        return false;
    }
    c.body_head_count = c.received_count - head.head_length;
    std::memcpy(c.body_head, c.receive_buffer + head.head_length,
                static_cast<std::size_t>(c.body_head_count));
    return true;
}

// Our own CONNECT to the upstream proxy, made of the target as read.
bool send_proxy_connect(ClientConnection& c, const char* host, const char* port) {
    const bool literal = std::strchr(host, ':') != nullptr;
    char authority[longest_connect_host + 16];
    format_bounded(authority, sizeof authority, literal ? "[%s]:%s" : "%s:%s", host, port);
    char head[2 * sizeof authority + 64];
    const int length = static_cast<int>(format_bounded(
        head, sizeof head, "CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n", authority, authority));
    const SendPiece pieces[] = {{head, length}};
    return send_counted_parts(c, pieces, 1);
}

// A tunnel's upstream: the target itself, or the upstream proxy once it has agreed. Never a
// connection kept from an exchange before: its server awaits HTTP, not a tunnel's bytes.
bool reach_tunnel_target(ClientConnection& c) {
    close_upstream(c);
    c.previous_host[0] = '\0';
    if (!usable_host_and_port(c, c.host, c.port)) {
        return false;
    }
    const bool direct = std::strcmp(c.snapshot.proxy_server, "0") == 0;
    if (direct) {
        return open_upstream(c);
    }
    char target_host[longest_connect_host + 1];
    char target_port[port_buffer_size];
    copy_text(target_host, c.host);
    copy_text(target_port, c.port);
    return take_proxy_address(c) && open_upstream(c) &&
           send_proxy_connect(c, target_host, target_port) && read_proxy_answer(c);
}

ExchangeStep open_tunnel(ClientConnection& c) {
    // An inspected tunnel's client speaks TLS to our session, which reads the socket: bytes
    // it sent before our answer cannot reach that session, and are never dropped unread.
    if (c.inspect && c.pipelined_count > 0) {
        fail(c, 1658);
        return ExchangeStep::error_end;
    }
    if (!reach_tunnel_target(c)) {
        return ExchangeStep::error_end;
    }
    // In TLS the client speaks first: an origin that spoke before our hello is no TLS server
    // we can verify.
    if (c.inspect && c.body_head_count > 0) {
        fail(c, 1667);
        return ExchangeStep::error_end;
    }
    log_request_header(c.request_line, c.request_headers);
    return ExchangeStep::tunnel;
}

// The upstream of an inspected tunnel, opened as the CONNECT opened it: TCP to the host, or
// to the upstream proxy and through its CONNECT, then a verified TLS session. The answer of
// the proxy is read here for nothing but its status: the request in progress keeps its own
// line end, status line and body bytes.
bool connect_inspected_origin(ClientConnection& c) {
    c.previous_host[0] = '\0';
    close_upstream(c);
    copy_text(c.host, c.inspect_host);
    copy_text(c.port, c.inspect_port);
    const bool direct = std::strcmp(c.snapshot.proxy_server, "0") == 0;
    if (direct) {
        if (!open_upstream(c)) {
            return false;
        }
    } else {
        char kept_end[header_end_text_capacity];
        char kept_status[line_buffer_size];
        char kept_body[body_head_size];
        const int kept_count = c.body_head_count;
        copy_text(kept_end, c.header_end);
        copy_text(kept_status, c.status_line);
        std::memcpy(kept_body, c.body_head, static_cast<std::size_t>(kept_count));
        const bool reached = take_proxy_address(c) && open_upstream(c) &&
                             send_proxy_connect(c, c.inspect_host, c.inspect_port) &&
                             read_proxy_answer(c);
        const bool spoke_first = reached && c.body_head_count > 0;
        copy_text(c.header_end, kept_end);
        copy_text(c.status_line, kept_status);
        std::memcpy(c.body_head, kept_body, static_cast<std::size_t>(kept_count));
        c.body_head_count = kept_count;
        if (spoke_first) {
            fail(c, 1667);
        }
        if (!reached || spoke_first) {
            close_upstream(c);
            return false;
        }
    }
    return open_origin_session(c);
}

// A kept TLS session to the origin is idle when no application bytes wait in it and it has
// not ended. Records that carry none (the session tickets a TLS 1.3 server sends after its
// handshake) make the socket readable, or wait read ahead in the session, and are taken
// here, so they do not count against it; a close_notify read ahead with the last answer does.
bool inspected_upstream_idle(ClientConnection& c) {
    if (idle_and_open(c.upstream_socket) && SSL_has_pending(c.upstream_tls) == 0) {
        return true;
    }
    char byte;
    std::size_t got = 0;
    if (SSL_peek_ex(c.upstream_tls, &byte, 1, &got) == 1) {
        return false;
    }
    const int error = SSL_get_error(c.upstream_tls, 0);
    ERR_clear_error();
    return error == SSL_ERROR_WANT_READ && idle_and_open(c.upstream_socket);
}

// A request inside an inspected tunnel: the tunnel's host and port are its target, whatever
// the request names; a Host line that names another is refused, and the one that goes out
// names the tunnel's authority.
bool reach_inspected_target(ClientConnection& c) {
    FieldWalk walk(c.request_headers, c.header_end);
    BlockField field;
    while (walk.next(&field)) {
        if (equal_ignoring_case(field.name, "Host") &&
            !host_field_names(field.value, c.inspect_host, c.inspect_port)) {
            fail(c, 1658);
            return false;
        }
    }
    char tunnel_authority[authority_buffer_size];
    inspected_authority(c, tunnel_authority, sizeof tunnel_authority);
    set_host_field(c.request_headers, c.header_end, tunnel_authority);
    if (c.upstream_unused) {
        // The session the CONNECT opened carries its first request.
        c.upstream_unused = false;
        c.upstream_reused = false;
        return true;
    }
    if (c.upstream_socket != invalid_socket && c.upstream_tls != nullptr &&
        inspected_upstream_idle(c)) {
        c.upstream_reused = true;
        return true;
    }
    c.upstream_reused = false;
    return connect_inspected_origin(c);
}

// The target chosen, checked, and connected to (or the kept connection to it reused).
bool reach_target(ClientConnection& c) {
    if (c.inspecting) {
        return reach_inspected_target(c);
    }
    const bool direct = std::strcmp(c.snapshot.proxy_server, "0") == 0;
    if (!take_target(c, direct) || (!direct && !take_proxy_address(c))) {
        return false;
    }
    return open_upstream(c);
}

// The rewritten request line and header, and the body bytes in hand unless the body is
// chunked (the chunked relay sends those as it reads them).
bool send_request_head(ClientConnection& c) {
    if (!edit_request_header(c)) {
        fail(c, 1658);
        return false;
    }
    const SendPiece pieces[] = {
        {c.request_line, static_cast<int>(std::strlen(c.request_line))},
        {c.request_headers, static_cast<int>(std::strlen(c.request_headers))},
        {c.body_head, c.body_head_count},
    };
    const bool with_body = !c.request_chunked && c.body_head_count > 0;
    if (!send_counted_parts(c, pieces, with_body ? 3 : 2)) {
        return false;
    }
    log_request_header(logged_request_line(c), c.request_headers);
    return true;
}

// The rest of the body, read from the client as it is framed. A client that closes or goes
// silent before the body's end is no failure yet (its response may still come), but
// request_body_whole stays false and the exchange is the connection's last.
bool forward_request_body(ClientConnection& c) {
    c.receive_buffer[0] = '\0';
    c.request_body_whole = false;
    if (c.request_chunked) {
        c.remaining_body = -1;
        const int in_hand = c.body_head_count;
        if (relay_chunked_request_body(c) != 1) {
            return false;
        }
        if (in_hand > c.body_head_count) {
            keep_pipelined(c, c.body_head_count, in_hand - c.body_head_count);
        }
        return true;
    }
    c.remaining_body = c.content_length >= 0 ? c.content_length - c.body_head_count : -1;
    if (c.remaining_body > 0) {
        const int before = c.remaining_body;
        if (relay_request_body(client_stream(c), upstream_stream(c), c.receive_buffer,
                               &c.remaining_body, c.message) == -1) {
            return false;
        }
        add_bytes_out(before - c.remaining_body);
    }
    c.request_body_whole = c.remaining_body <= 0;
    return true;
}

}  // namespace

void close_upstream(ClientConnection& c) {
    Stream stream = upstream_stream(c);
    close_stream(stream);
    c.upstream_tls = nullptr;
    c.upstream_socket = invalid_socket;
}

bool reopen_upstream(ClientConnection& c) {
    c.upstream_reused = false;
    return connect_inspected_origin(c);
}

ExchangeStep run_request_side(ClientConnection& c) {
    const ExchangeStep read = read_request(c);
    if (c.origin_failure[0] != '\0') {
        // The origin could not be verified: whatever the client asked first, and however it
        // asked, it learns that, inside its session, and nothing goes to the origin.
        copy_text(c.message, c.origin_failure);
        c.no_page = c.no_page || read == ExchangeStep::quiet_end;
        return ExchangeStep::error_end;
    }
    if (read != ExchangeStep::go_on) {
        return read;
    }
    if (c.tunnel) {
        return open_tunnel(c);
    }
    if (!reach_target(c) || !send_request_head(c) || !forward_request_body(c)) {
        return ExchangeStep::error_end;
    }
    c.resend_body_count = c.body_head_count;
    c.received_count = 0;
    return ExchangeStep::go_on;
}

}  // namespace tarnovex
