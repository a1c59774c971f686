#include "support/scripted_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarnovex::testing {
namespace {

using clock = std::chrono::steady_clock;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// A carriage return is dropped only at the end, where it is left over from a CR LF line end once
// the LF has been cut off.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// Length of the header block (first line included) up to and including its blank line, or
// 0 while none has arrived. Either line-end style counts, whichever blank line comes first.
std::size_t header_length(const std::string& bytes) {
    const std::size_t crlf = bytes.find("\r\n\r\n");
    const std::size_t lf = bytes.find("\n\n");
    std::size_t end = std::string::npos;
    if (crlf != std::string::npos) {
        end = crlf + 4;
    }
    // The earlier end wins: in "a\n\nb\r\n\r\n" the LF pair ends at 3 and the CR LF pair at 8, so
    // the header is 3 bytes long and the rest belongs to what follows.
    if (lf != std::string::npos && (end == std::string::npos || lf + 2 < end)) {
        end = lf + 2;
    }
    return end == std::string::npos ? 0 : end;
}

// Position just after the line that starts at `from`, or npos when it has not ended yet.
std::size_t after_line(const std::string& bytes, std::size_t from) {
    const std::size_t lf = bytes.find('\n', from);
    return lf == std::string::npos ? std::string::npos : lf + 1;
}

// Length of a chunked body starting at `from`, trailer included, or 0 while incomplete.
std::size_t chunked_length(const std::string& bytes, std::size_t from) {
    // Stands at the start of a size line on every turn. For "3\r\nabc\r\n0\r\n\r\n" read from 0,
    // the data starts at 3 and ends at 6, the next size line starts at 8, and the empty line after
    // the last chunk ends at 13, which is the result.
    std::size_t at = from;
    for (;;) {
        const std::size_t data = after_line(bytes, at);
        if (data == std::string::npos) {
            return 0;
        }
        // strtoul stops at the first character that is not a hexadecimal digit, so a chunk
        // extension or the carriage return does no harm: "5;x" gives 5.
        const unsigned long size = std::strtoul(bytes.c_str() + at, nullptr, 16);
        if (size == 0) {
            // Trailer lines until the empty one.
            std::size_t line = data;
            for (;;) {
                const std::size_t next = after_line(bytes, line);
                if (next == std::string::npos) {
                    return 0;
                }
                // The length leaves out the LF and trimmed drops a CR, so the trailer ends at an
                // empty line of either style.
                if (trimmed(std::string_view(bytes).substr(line, next - line - 1)).empty()) {
                    return next - from;
                }
                line = next;
            }
        }
        const std::size_t data_end = data + size;
        // Searching from the end of the data skips line feeds inside the chunk. When the data has
        // not all arrived the search starts past the end and finds nothing, which means
        // incomplete.
        const std::size_t next = after_line(bytes, data_end);
        if (next == std::string::npos) {
            return 0;
        }
        at = next;
    }
}

// send may take only part of the bytes, so the rest is offered again until none is left. After a
// false result some of the bytes may already have gone out.
bool send_whole(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace

// Returns the length of the first message in bytes, or 0 while more is needed; bytes beyond it
// belong to the next message. The checks go in order of strength: a response that cannot have a
// body, then chunked framing, then Content-Length, then the default for a message with neither.
// no_body is for answers to HEAD, whose fields may announce a body that never comes.
std::size_t complete_message_length(const std::string& bytes, bool is_response, bool no_body,
                                    bool closed) {
    const std::size_t head = header_length(bytes);
    if (head == 0) {
        return 0;
    }
    if (is_response) {
        // In "HTTP/1.1 200 OK" the status code takes the three characters from position 9. An
        // interim 1xx response ends with its header, so the final response after it is read as a
        // separate message.
        const std::string code = bytes.size() > 12 ? bytes.substr(9, 3) : std::string();
        if (no_body || (!code.empty() && code[0] == '1') || code == "204" || code == "304") {
            return head;
        }
    }
    long content_length = -1;
    bool chunked = false;
    std::size_t line = after_line(bytes, 0);
    while (line < head) {
        // Always finds a line end, since line is below head and the header block ends with a line
        // feed.
        const std::size_t next = after_line(bytes, line);
        const std::string_view text = std::string_view(bytes).substr(line, next - line);
        const std::size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view name = text.substr(0, colon);
            // Takes away the colon and the LF, and trimmed does the rest: "Content-Length: 5\r\n"
            // has 19 characters with the colon at 14, which leaves the 3 characters " 5\r" and
            // then "5".
            const std::string_view value = trimmed(text.substr(colon + 1, text.size() - colon - 2));
            if (equal_ignoring_case(name, "Content-Length")) {
                // The view has no terminating zero, so strtol gets a copy. When the field is
                // repeated, the last value counts.
                content_length = std::strtol(std::string(value).c_str(), nullptr, 10);
            } else if (equal_ignoring_case(name, "Transfer-Encoding") &&
                       equal_ignoring_case(value, "chunked")) {
                chunked = true;
            }
        }
        line = next;
    }
    // Tested before the length, so chunked framing decides when both fields are present.
    if (chunked) {
        const std::size_t body = chunked_length(bytes, head);
        return body == 0 ? 0 : head + body;
    }
    if (content_length >= 0) {
        // With a header of 40 bytes and a length of 5, 45 bytes are needed; if 60 have arrived, 45
        // is returned and 15 stay for the next message.
        const std::size_t whole = head + static_cast<std::size_t>(content_length);
        return bytes.size() >= whole ? whole : 0;
    }
    // A request without framing fields has no body, whereas such a response runs until the
    // connection closes and so is complete only when closed is true.
    if (!is_response) {
        return head;
    }
    return closed ? bytes.size() : 0;
}

OriginReply reply(std::string bytes) {
    return OriginReply{{OriginPiece{0, std::move(bytes)}}, OriginReply::After::keep};
}

OriginReply reply_then_close(std::string bytes) {
    return OriginReply{{OriginPiece{0, std::move(bytes)}}, OriginReply::After::close};
}

// With no pieces to send, the request is still read and recorded, and the connection then ends
// without a byte of answer.
OriginReply close_without_reply() {
    return OriginReply{{}, OriginReply::After::close};
}

OriginReply slow_reply(std::vector<OriginPiece> pieces, OriginReply::After after) {
    return OriginReply{std::move(pieces), after};
}

// Each early return leaves the acceptor thread unstarted, and the destructor copes with that. The
// thread is started last because it uses both the pipe and the listening socket.
ScriptedOrigin::ScriptedOrigin(OriginFamily family) {
    if (pipe(stop_pipe_) != 0) {
        return;
    }
    // Large enough for either address family. The port field stays zero, so the system picks a
    // free port, which getsockname reads back below.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == OriginFamily::ipv4) {
        auto& address = reinterpret_cast<sockaddr_in&>(storage);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof address;
    } else {
        auto& address = reinterpret_cast<sockaddr_in6&>(storage);
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        length = sizeof address;
    }
    // Non-blocking, so that the acceptor may take a connection under the lock: a connection
    // reset in the queue then makes accept fail instead of wait for the next one.
    listen_socket_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_socket_ < 0 ||
        bind(listen_socket_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        listen(listen_socket_, 16) != 0) {
        return;
    }
    getsockname(listen_socket_, reinterpret_cast<sockaddr*>(&storage), &length);
    port_ = ntohs(family == OriginFamily::ipv4
                      ? reinterpret_cast<const sockaddr_in&>(storage).sin_port
                      : reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. The acceptor is joined first, so that servers_ no longer grows and can be
// walked without the lock. The sockets are then shut down to wake threads blocked in recv or send.
// The pipe and the listening socket are closed last, because the threads poll them until they end.
ScriptedOrigin::~ScriptedOrigin() {
    if (stop_pipe_[1] >= 0) {
        const char stop = 's';
        [[maybe_unused]] ssize_t ignored = write(stop_pipe_[1], &stop, 1);
    }
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    {
        // Released again before the joins, since each server thread needs this lock to finish.
        std::lock_guard<std::mutex> hold(lock_);
        for (int socket : open_sockets_) {
            shutdown(socket, SHUT_RDWR);
        }
    }
    for (std::thread& server : servers_) {
        server.join();
    }
    if (listen_socket_ >= 0) {
        ::close(listen_socket_);
    }
    for (int end : stop_pipe_) {
        if (end >= 0) {
            ::close(end);
        }
    }
}

void ScriptedOrigin::add_reply(OriginReply reply) {
    std::lock_guard<std::mutex> hold(lock_);
    script_.push_back(std::move(reply));
}

std::vector<RecordedRequest> ScriptedOrigin::requests() const {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

// Each connection copies both functions when its thread starts, so they must be set before the
// client connects. The framer returns 0 until a request is whole, then its length. Both run
// without the lock and may be called by several connection threads at once. With an answer
// function set, the script is not used.
void ScriptedOrigin::use_raw_mode(std::function<std::size_t(std::string_view)> framer,
                                  std::function<OriginReply(std::string_view)> answer) {
    std::lock_guard<std::mutex> hold(lock_);
    framer_ = std::move(framer);
    answer_ = std::move(answer);
}

std::vector<std::string> ScriptedOrigin::streams() const {
    std::lock_guard<std::mutex> hold(lock_);
    return streams_;
}

int ScriptedOrigin::connections() const {
    std::lock_guard<std::mutex> hold(lock_);
    return accepted_;
}

bool ScriptedOrigin::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    // Requests cut short by a close count too, as they are in the same list.
    return changed_.wait_for(hold, timeout, [&] { return requests_.size() >= count; });
}

bool ScriptedOrigin::wait_all_closed(std::chrono::milliseconds timeout) const {
    // A connection the proxy has made and closed may still wait in the listen queue; it is
    // not done until it has been accepted, read and closed. The queue is looked at under the
    // lock, which the acceptor holds from taking a connection to counting it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        pollfd queue{listen_socket_, POLLIN, 0};
        // A time-out of 0 makes poll look without waiting, so the lock is not held for long.
        const bool waiting = listen_socket_ >= 0 && poll(&queue, 1, 0) > 0;
        if (open_sockets_.empty() && !waiting) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        // Waiting releases the lock, which the server threads need in order to close. The slices
        // of at most 10 ms are there because a connection that enters the listen queue notifies
        // nobody.
        changed_.wait_for(hold, std::min<std::chrono::steady_clock::duration>(
                                    deadline - now, std::chrono::milliseconds(10)));
    }
}

// All connections draw on one script, so replies are handed out in the order in which requests
// become complete, whichever connection they came on.
bool ScriptedOrigin::next_reply(OriginReply* out) {
    std::lock_guard<std::mutex> hold(lock_);
    if (script_.empty()) {
        return false;
    }
    *out = std::move(script_.front());
    script_.pop_front();
    return true;
}

void ScriptedOrigin::accept_loop() {
    for (;;) {
        pollfd watch[2] = {{listen_socket_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(watch, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Checked before accepting, so once destruction has begun no new server thread is started.
        if (watch[1].revents != 0) {
            return;
        }
        std::lock_guard<std::mutex> hold(lock_);
        const int socket = accept4(listen_socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            continue;
        }
        // This number is also the connection's index in streams_, so the counter and the list must
        // grow together.
        const int connection = accepted_++;
        streams_.emplace_back();
        open_sockets_.push_back(socket);
        servers_.emplace_back([this, socket, connection] { serve(socket, connection); });
        changed_.notify_all();
    }
}

// Reads one request, records it, answers it and starts again. The connection ends when the peer
// closes, after ten seconds of silence, on the stop signal, when a send fails, when the script has
// run out, or after a reply that asks for closing.
void ScriptedOrigin::serve(int socket, int connection) {
    std::function<std::size_t(std::string_view)> framer;
    std::function<OriginReply(std::string_view)> answer_raw;
    {
        std::lock_guard<std::mutex> hold(lock_);
        framer = framer_;
        answer_raw = answer_;
    }
    auto frame = [&](const std::string& bytes) {
        return framer ? framer(bytes) : complete_message_length(bytes, false, false, false);
    };
    std::string received;
    bool open = true;
    while (open) {
        std::size_t length = 0;
        bool closed = false;
        // Framing is tried before reading, so a further request that arrived along with the
        // previous one is answered without waiting for new bytes.
        while ((length = frame(received)) == 0) {
            pollfd watch[2] = {{socket, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            const int ready = poll(watch, 2, 10000);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0 || watch[1].revents != 0) {
                closed = true;
                break;
            }
            char block[4096];
            const ssize_t got = recv(socket, block, sizeof block, 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                closed = true;
                break;
            }
            received.append(block, static_cast<std::size_t>(got));
            // Recorded block by block, so streams() also shows a request that is still arriving.
            // The element is looked up under the lock because a new connection may move the
            // vector's storage.
            std::lock_guard<std::mutex> hold(lock_);
            streams_[static_cast<std::size_t>(connection)].append(block,
                                                                  static_cast<std::size_t>(got));
        }
        if (closed) {
            // What arrived of an unfinished request is kept and marked incomplete; a close between
            // requests leaves no record.
            if (!received.empty()) {
                std::lock_guard<std::mutex> hold(lock_);
                requests_.push_back(RecordedRequest{connection, received, false});
                changed_.notify_all();
            }
            break;
        }
        {
            // Recorded before the answer goes out, so a test that has read the answer is sure to
            // find the request.
            std::lock_guard<std::mutex> hold(lock_);
            requests_.push_back(RecordedRequest{connection, received.substr(0, length), true});
            changed_.notify_all();
        }
        OriginReply answer;
        if (answer_raw) {
            answer = answer_raw(std::string_view(received).substr(0, length));
        } else if (!next_reply(&answer)) {
            break;
        }
        // Only now, because the answer function was given a view into these bytes.
        received.erase(0, length);
        for (const OriginPiece& piece : answer.pieces) {
            if (piece.pause_ms > 0) {
                // The pause is a wait on the stop pipe, so destroying the origin does not have to
                // sit through a long scripted delay.
                pollfd stop{stop_pipe_[0], POLLIN, 0};
                if (poll(&stop, 1, piece.pause_ms) > 0) {
                    open = false;
                    break;
                }
            }
            if (!send_whole(socket, piece.bytes)) {
                open = false;
                break;
            }
        }
        if (answer.after == OriginReply::After::close) {
            open = false;
        }
    }
    std::lock_guard<std::mutex> hold(lock_);
    // Removing and closing happen under one hold of the lock. The destructor therefore cannot shut
    // down a number that has already been closed and given to another socket, and wait_all_closed
    // sees the list empty only after the close.
    open_sockets_.erase(std::find(open_sockets_.begin(), open_sockets_.end(), socket));
    ::close(socket);
    changed_.notify_all();
}

// When connecting fails socket_ is -1, and the other methods then return without touching a
// socket.
RawClient::RawClient(int port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (socket_ >= 0 &&
        connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket_);
        socket_ = -1;
    }
}

RawClient::~RawClient() {
    close();
}

void RawClient::close() {
    if (socket_ >= 0) {
        ::close(socket_);
        // Makes a second close, such as the destructor's, do nothing.
        socket_ = -1;
    }
}

void RawClient::reset() {
    if (socket_ >= 0) {
        // Lingering switched on with zero seconds makes close drop unsent data and send a reset
        // instead of an orderly end.
        const linger abort{1, 0};
        setsockopt(socket_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close();
    }
}

void RawClient::send_without_delay() {
    if (socket_ >= 0) {
        const int on = 1;
        // Small sends then leave at once instead of being held back and joined, so a test can
        // deliver a message in separate pieces.
        setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
}

bool RawClient::send(std::string_view bytes) {
    return socket_ >= 0 && send_whole(socket_, bytes);
}

bool RawClient::read_some(clock::time_point deadline) {
    if (socket_ < 0 || peer_closed_) {
        return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    pollfd watch{socket_, POLLIN, 0};
    const int ready = poll(&watch, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready <= 0) {
        return true;
    }
    char block[4096];
    const ssize_t got = recv(socket_, block, sizeof block, 0);
    if (got < 0 && errno == EINTR) {
        return true;
    }
    if (got <= 0) {
        end_error_ = got == 0 ? 0 : errno;
        peer_closed_ = true;
        return false;
    }
    pending_.append(block, static_cast<std::size_t>(got));
    return true;
}

std::string RawClient::read_response(bool no_body, std::chrono::milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    for (;;) {
        // Passing peer_closed_ lets a response without a length end: it gives 0 while the
        // connection is open, and all the bytes once the close has been seen.
        const std::size_t length = complete_message_length(pending_, true, no_body, peer_closed_);
        if (length > 0) {
            std::string response = pending_.substr(0, length);
            pending_.erase(0, length);
            return response;
        }
        // Comes after the framing, so a response already buffered is returned even when the
        // deadline has passed. Otherwise the partial bytes are handed over and the buffer is left
        // empty.
        if (peer_closed_ || socket_ < 0 || clock::now() >= deadline) {
            std::string partial;
            partial.swap(pending_);
            return partial;
        }
        read_some(deadline);
    }
}

std::string RawClient::read_until_close(std::chrono::milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    while (!peer_closed_ && socket_ >= 0 && clock::now() < deadline) {
        read_some(deadline);
    }
    // Includes bytes that an earlier read_response left over.
    std::string all;
    all.swap(pending_);
    return all;
}

bool RawClient::closed_by_peer(std::chrono::milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    while (!peer_closed_ && socket_ >= 0 && clock::now() < deadline) {
        // A close can only be noticed by reading; whatever arrives meanwhile stays in pending_ for
        // a later read.
        read_some(deadline);
    }
    return peer_closed_;
}

// The system assigns a port that is never listened on and is released again, so connecting to it
// is refused as long as nobody else takes it. Returns 0 when no port could be had.
int refused_loopback_port() {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (socket >= 0 && bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (socket >= 0) {
        ::close(socket);
    }
    return port;
}

}  // namespace tarnovex::testing
