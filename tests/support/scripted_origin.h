#pragma once
// A scripted origin server on 127.0.0.1 or ::1 (an ephemeral port), and a raw client for the
// proxy port.
//
// The origin accepts any number of connections. On each it reads one request at a time (its
// header block, then the body by Content-Length or by chunks), records the bytes exactly as
// they arrived, and answers with the next reply of its script: pieces of bytes, each after a
// pause, then the connection is kept for the next request or closed. Replies are taken in the
// order they were added, whatever connection the request came on; a request that finds the
// script empty gets no answer and its connection is closed.
//
// Replies are raw bytes, so a test says exactly what the proxy receives: keep-alive,
// chunked, close-delimited, slow, closing in the middle of a body, 100 then 200, 304, HEAD.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnovex::testing {

struct OriginPiece {
    int pause_ms = 0;  // slept before the bytes go out
    std::string bytes;
};

struct OriginReply {
    enum class After {
        keep,   // wait for the next request on this connection
        close,  // close the connection once the pieces are out
    };
    std::vector<OriginPiece> pieces;
    After after = After::keep;
};

// The usual shapes of a reply.
OriginReply reply(std::string bytes);
OriginReply reply_then_close(std::string bytes);
OriginReply close_without_reply();
OriginReply slow_reply(std::vector<OriginPiece> pieces, OriginReply::After after);

struct RecordedRequest {
    int connection;     // 0 for the first connection the origin accepted, then 1, ...
    std::string bytes;  // header block and body as received
    bool complete;      // false when the connection ended before the request did
};

enum class OriginFamily { ipv4, ipv6 };

class ScriptedOrigin {
  public:
    // Listens on the loopback address of the family; port() is 0 when that address cannot be
    // bound (a machine without ::1).
    explicit ScriptedOrigin(OriginFamily family = OriginFamily::ipv4);
    ~ScriptedOrigin();
    ScriptedOrigin(const ScriptedOrigin&) = delete;
    ScriptedOrigin& operator=(const ScriptedOrigin&) = delete;

    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }

    void add_reply(OriginReply reply);

    // Raw mode, for tests that judge the bytes a connection carried rather than the requests
    // this origin would read from them: `framer` says where the first request in the bytes
    // not yet answered ends (0 while it is incomplete), `answer` gives the reply to it, and
    // the script is not used. Set it before the first connection.
    void use_raw_mode(std::function<std::size_t(std::string_view pending)> framer,
                      std::function<OriginReply(std::string_view request)> answer);
    // Every byte each connection received, in the order the connections were accepted.
    std::vector<std::string> streams() const;

    std::vector<RecordedRequest> requests() const;
    int connections() const;
    // Waits until `count` requests have been recorded; false on time-out.
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Waits until every connection made to the origin, accepted or still in its listen
    // queue, has been closed by either side.
    bool wait_all_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  private:
    void accept_loop();
    void serve(int socket, int connection);
    bool next_reply(OriginReply* out);

    int listen_socket_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::deque<OriginReply> script_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::string> streams_;
    std::function<std::size_t(std::string_view)> framer_;
    std::function<OriginReply(std::string_view)> answer_;
    std::vector<std::thread> servers_;
    std::vector<int> open_sockets_;
    int accepted_ = 0;
};

// Where the first message of `bytes` ends: its length once it is complete, 0 while it is not.
// A request's body is framed by Content-Length or chunks; a response's likewise, except that
// 1xx, 204 and 304 responses and answers to HEAD (`no_body`) have none and a response with
// neither length nor chunks ends only at close (`closed`).
std::size_t complete_message_length(const std::string& bytes, bool is_response, bool no_body,
                                    bool closed);

// A client connection to a port on 127.0.0.1, for talking to the proxy byte by byte.
class RawClient {
  public:
    explicit RawClient(int port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return socket_ >= 0; }
    bool send(std::string_view bytes);
    // One whole response (see complete_message_length); what arrived so far when the time
    // runs out or the connection ends first.
    std::string read_response(bool no_body = false,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Everything until the other side closes, or until the time runs out.
    std::string read_until_close(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when the other side has closed (after any bytes still unread, which are kept).
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // How the connection ended once the other side closed: 0 for its orderly end, else the
    // receive's error (ECONNRESET for a reset); ETIMEDOUT while it has not ended.
    int end_error() const { return peer_closed_ ? end_error_ : ETIMEDOUT; }
    // Sends every write at once instead of gathering small ones (TCP_NODELAY).
    void send_without_delay();
    void close();
    // Closes with a reset instead of the orderly end: the other side's next send fails.
    void reset();

  private:
    // Reads what is there within the time left; false once the peer has closed.
    bool read_some(std::chrono::steady_clock::time_point deadline);

    int socket_ = -1;
    std::string pending_;
    bool peer_closed_ = false;
    int end_error_ = 0;
};

// A port on 127.0.0.1 that refuses connections (bound, then closed, a moment ago).
int refused_loopback_port();

}  // namespace tarnovex::testing
