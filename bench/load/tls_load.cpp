// The TLS load client of the load runs: N kept TLS connections to an origin, each opened
// straight or through a proxy's CONNECT, each sending GET after GET for a fixed time, with the
// answers and bytes counted. A thread per connection with blocking sockets: the client's own
// cost per answer is a few system calls and the TLS record work, so that the proxy, not the
// client, is what a run measures. The same client drives every column of a table.
//
//   tls_load --port P [--proxy Q] [--name 127.0.0.1] --ca FILE --path /x
//            [--connections N] [--seconds S] [--new-connections] [--hold]
//   tls_load --port P [--proxy Q] [--name H] --ca FILE --path /x --fetch OUT
//
// --new-connections: every answer on a connection of its own (CONNECT, handshake, one GET,
// close_notify), for handshakes per second. --hold: once every connection is open and has had
// its first answer, prints "open" and waits for a line on standard input before the clock
// starts (the caller reads the memory of the proxy while they are all open). --fetch: one GET,
// the body (chunks undone) written to OUT, for the byte checks of the run.
//
// Printed at the end, one line: "answers A bytes B seconds T reconnects R failures F" and,
// when a connection failed, "error: <the first failure>". Exit 0 when nothing failed.
// Verification is always on: the chain against --ca, and the name or address of --name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct Options {
    int port = 0;
    int proxy = 0;
    std::string name = "127.0.0.1";
    std::string ca;
    std::string path = "/";
    int connections = 1;
    double seconds = 1.0;
    bool new_connections = false;
    bool hold = false;
    std::string fetch;
};

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A kept connection that the peer closed before any byte of the answer: a browser opens a
// new connection and asks again, and so does this client (counted as a reconnect).
struct ClosedWhileKept : Failure {
    ClosedWhileKept() : Failure("the peer closed a kept connection before answering") {}
};

std::string tls_error(const char* what) {
    char text[256] = "";
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        ERR_error_string_n(code, text, sizeof text);
    }
    ERR_clear_error();
    return std::string(what) + ": " + (code != 0 ? text : std::strerror(errno));
}

// The bytes of one TLS connection, read through a buffer so that heads and chunk lines are
// parsed without a read per byte.
class Connection {
  public:
    Connection(const Options& options, SSL_CTX* context) : options_(options) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) {
            throw Failure(std::string("socket: ") + std::strerror(errno));
        }
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A peer that stops answering must end the run with an error, not hang it.
        const timeval patience{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port =
            htons(static_cast<uint16_t>(options.proxy != 0 ? options.proxy : options.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const std::string why = std::strerror(errno);
            ::close(fd_);
            throw Failure("connect: " + why);
        }
        authority_ = options.name + ":" + std::to_string(options.port);
        try {
            if (options.proxy != 0) {
                open_tunnel();
            }
            handshake(context);
        } catch (...) {
            close();
            throw;
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    // One GET; the body goes to `sink` when one is given. Returns false when the deadline came
    // first. `bytes` grows by what was received, heads included.
    bool get(clock_type::time_point deadline, long long& bytes, std::string* sink = nullptr) {
        const std::string request =
            "GET " + options_.path + " HTTP/1.1\r\nHost: " + authority_ + "\r\n\r\n";
        write_all(request.data(), request.size());
        if (start_ == end_ && answered_ && !fill(bytes)) {
            throw ClosedWhileKept();
        }
        const std::string head = read_head(bytes);
        answered_ = true;
        if (head.compare(0, 13, "HTTP/1.1 200 ") != 0 &&
            head.compare(0, 13, "HTTP/1.0 200 ") != 0) {
            throw Failure("answer " + head.substr(0, head.find('\r')));
        }
        long long length = -1;
        bool chunked = false;
        kept_ = head.compare(0, 8, "HTTP/1.1") == 0;
        std::size_t at = head.find("\r\n") + 2;
        while (at < head.size()) {
            const std::size_t end = head.find("\r\n", at);
            const std::string line = head.substr(at, end - at);
            at = end + 2;
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            std::string name = line.substr(0, colon);
            for (char& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            std::string lower = value;
            for (char& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            if (name == "content-length") {
                length = std::stoll(value);
            } else if (name == "transfer-encoding" && lower.find("chunked") != std::string::npos) {
                chunked = true;
            } else if (name == "connection" && lower.find("close") != std::string::npos) {
                kept_ = false;
            } else if (name == "connection" && lower.find("keep-alive") != std::string::npos) {
                kept_ = true;
            }
        }
        if (chunked) {
            for (;;) {
                const std::string line = read_line(bytes);
                const long long size = std::stoll(line, nullptr, 16);
                if (size == 0) {
                    while (!read_line(bytes).empty()) {
                    }
                    return true;
                }
                if (!read_body(size, deadline, bytes, sink)) {
                    return false;
                }
                if (!read_line(bytes).empty()) {
                    throw Failure("a chunk longer than its size line");
                }
            }
        }
        if (length >= 0) {
            return read_body(length, deadline, bytes, sink);
        }
        // A body ended by the close: the connection goes with it.
        kept_ = false;
        return read_body(-1, deadline, bytes, sink);
    }

    bool kept() const { return kept_ && !ended_; }

    void close() {
        if (tls_ != nullptr) {
            if (!ended_) {
                SSL_shutdown(tls_);
            }
            SSL_free(tls_);
            tls_ = nullptr;
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    void open_tunnel() {
        const std::string ask =
            "CONNECT " + authority_ + " HTTP/1.1\r\nHost: " + authority_ + "\r\n\r\n";
        if (::send(fd_, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) {
            throw Failure("CONNECT not sent");
        }
        // The answer's head only: what follows it is the TLS stream and must stay unread.
        std::string head;
        for (;;) {
            char peek[4096];
            const ssize_t got = ::recv(fd_, peek, sizeof peek, MSG_PEEK);
            if (got <= 0) {
                throw Failure("the proxy closed instead of answering CONNECT: " + head);
            }
            const std::string seen = head + std::string(peek, static_cast<std::size_t>(got));
            const std::size_t end = seen.find("\r\n\r\n");
            const std::size_t take =
                end == std::string::npos ? static_cast<std::size_t>(got) : end + 4 - head.size();
            std::vector<char> taken(take);
            if (::recv(fd_, taken.data(), take, 0) != static_cast<ssize_t>(take)) {
                throw Failure("CONNECT answer cut");
            }
            head.append(taken.data(), take);
            if (end != std::string::npos) {
                break;
            }
            if (head.size() > 8192) {
                throw Failure("CONNECT answer too long");
            }
        }
        if (head.compare(0, 12, "HTTP/1.1 200") != 0 && head.compare(0, 12, "HTTP/1.0 200") != 0) {
            throw Failure("CONNECT answered " + head.substr(0, head.find('\r')));
        }
    }

    void handshake(SSL_CTX* context) {
        tls_ = SSL_new(context);
        if (tls_ == nullptr) {
            throw Failure(tls_error("SSL_new"));
        }
        SSL_set_fd(tls_, fd_);
        in6_addr ignored6{};
        in_addr ignored4{};
        const bool literal = inet_pton(AF_INET, options_.name.c_str(), &ignored4) == 1 ||
                             inet_pton(AF_INET6, options_.name.c_str(), &ignored6) == 1;
        X509_VERIFY_PARAM* param = SSL_get0_param(tls_);
        if (literal) {
            X509_VERIFY_PARAM_set1_ip_asc(param, options_.name.c_str());
        } else {
            SSL_set_tlsext_host_name(tls_, options_.name.c_str());
            X509_VERIFY_PARAM_set1_host(param, options_.name.c_str(), 0);
        }
        if (SSL_connect(tls_) != 1) {
            const long verified = SSL_get_verify_result(tls_);
            if (verified != X509_V_OK) {
                throw Failure(std::string("certificate: ") +
                              X509_verify_cert_error_string(verified));
            }
            throw Failure(tls_error("handshake"));
        }
    }

    void write_all(const char* data, std::size_t size) {
        std::size_t written = 0;
        if (SSL_write_ex(tls_, data, size, &written) != 1 || written != size) {
            ended_ = true;
            throw Failure(tls_error("write"));
        }
    }

    // More bytes into the buffer; false at the peer's end of the stream.
    bool fill(long long& bytes) {
        if (start_ > 0 && start_ == end_) {
            start_ = end_ = 0;
        }
        if (end_ == buffer_.size()) {
            if (start_ == 0) {
                throw Failure("a head or chunk line over the buffer");
            }
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        std::size_t got = 0;
        if (SSL_read_ex(tls_, buffer_.data() + end_, buffer_.size() - end_, &got) != 1) {
            const int why = SSL_get_error(tls_, 0);
            ended_ = true;
            if (why == SSL_ERROR_ZERO_RETURN ||
                (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
                ERR_clear_error();
                return false;
            }
            throw Failure(tls_error("read"));
        }
        end_ += got;
        bytes += static_cast<long long>(got);
        return true;
    }

    std::string read_until(const char* mark, long long& bytes) {
        const std::size_t mark_size = std::strlen(mark);
        for (;;) {
            const char* from = buffer_.data() + start_;
            const std::string_view seen(from, end_ - start_);
            const std::size_t at = seen.find(mark);
            if (at != std::string_view::npos) {
                std::string text(from, at);
                start_ += at + mark_size;
                return text;
            }
            if (!fill(bytes)) {
                throw Failure("the connection ended inside a head");
            }
        }
    }
    std::string read_head(long long& bytes) { return read_until("\r\n\r\n", bytes) + "\r\n"; }
    std::string read_line(long long& bytes) { return read_until("\r\n", bytes); }

    // `size` bytes of body, or up to the end of the stream for -1.
    bool read_body(long long size, clock_type::time_point deadline, long long& bytes,
                   std::string* sink) {
        long long left = size;
        for (;;) {
            const std::size_t have = end_ - start_;
            const std::size_t take =
                left < 0 ? have : static_cast<std::size_t>(std::min<long long>(left, have));
            if (sink != nullptr) {
                sink->append(buffer_.data() + start_, take);
            }
            start_ += take;
            if (left >= 0) {
                left -= static_cast<long long>(take);
                if (left == 0) {
                    return true;
                }
            }
            if (deadline != clock_type::time_point{} && clock_type::now() >= deadline) {
                return false;
            }
            if (!fill(bytes)) {
                if (left < 0) {
                    return true;
                }
                throw Failure("the connection ended inside a body");
            }
        }
    }

    const Options& options_;
    std::string authority_;
    int fd_ = -1;
    SSL* tls_ = nullptr;
    bool ended_ = false;
    bool kept_ = true;
    bool answered_ = false;
    std::vector<char> buffer_ = std::vector<char>(256 * 1024);
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

struct Tally {
    long long answers = 0;
    long long bytes = 0;
    long long reconnects = 0;
    std::string error;
};

// Every connection opens and has its first answer before the clock starts for all of them.
class StartLine {
  public:
    explicit StartLine(int count) : waiting_(count) {}
    void arrive() {
        std::lock_guard<std::mutex> lock(mutex_);
        --waiting_;
        changed_.notify_all();
    }
    void wait_all() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ == 0; });
    }
    void go(clock_type::time_point deadline) {
        std::lock_guard<std::mutex> lock(mutex_);
        deadline_ = deadline;
        started_ = true;
        changed_.notify_all();
    }
    clock_type::time_point wait_go() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return started_; });
        return deadline_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_;
    bool started_ = false;
    clock_type::time_point deadline_;
};

void run_connection(const Options& options, SSL_CTX* context, StartLine& line, Tally& tally) {
    bool arrived = false;
    try {
        long long ignored = 0;
        auto connection = std::make_unique<Connection>(options, context);
        connection->get({}, ignored);
        if (options.new_connections || !connection->kept()) {
            connection.reset();
        }
        arrived = true;
        line.arrive();
        const clock_type::time_point deadline = line.wait_go();
        while (clock_type::now() < deadline) {
            if (!connection) {
                connection = std::make_unique<Connection>(options, context);
                if (!options.new_connections) {
                    ++tally.reconnects;
                }
            }
            bool complete = false;
            try {
                complete = connection->get(deadline, tally.bytes);
            } catch (const ClosedWhileKept&) {
                connection = std::make_unique<Connection>(options, context);
                ++tally.reconnects;
                complete = connection->get(deadline, tally.bytes);
            }
            tally.answers += complete ? 1 : 0;
            if (options.new_connections || !connection->kept()) {
                connection.reset();
            }
        }
    } catch (const std::exception& error) {
        tally.error = error.what();
        if (!arrived) {
            line.arrive();
        }
    }
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(word + " needs a value");
            }
            return argv[++i];
        };
        if (word == "--port") {
            options.port = std::stoi(value());
        } else if (word == "--proxy") {
            options.proxy = std::stoi(value());
        } else if (word == "--name") {
            options.name = value();
        } else if (word == "--ca") {
            options.ca = value();
        } else if (word == "--path") {
            options.path = value();
        } else if (word == "--connections") {
            options.connections = std::stoi(value());
        } else if (word == "--seconds") {
            options.seconds = std::stod(value());
        } else if (word == "--new-connections") {
            options.new_connections = true;
        } else if (word == "--hold") {
            options.hold = true;
        } else if (word == "--fetch") {
            options.fetch = value();
        } else {
            throw std::invalid_argument("unknown option " + word);
        }
    }
    return options.port > 0 && !options.ca.empty() && options.connections > 0 &&
           options.connections <= 1024 && options.seconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        if (!parse(argc, argv, options)) {
            std::fprintf(stderr, "tls_load: --port and --ca are needed (see the file's head)\n");
            return 2;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tls_load: %s\n", error.what());
        return 2;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr ||
        SSL_CTX_load_verify_locations(context, options.ca.c_str(), nullptr) != 1) {
        std::fprintf(stderr, "tls_load: %s\n", tls_error("the CA file").c_str());
        return 2;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // The key exchange groups in the order browsers offer them, X25519 first: a system
    // configuration that puts P-384 first would have every handshake of the run use a group
    // that no browser leads with, and one that costs many times as much.
    if (SSL_CTX_set1_groups_list(context, "X25519:P-256:P-384") != 1) {
        std::fprintf(stderr, "tls_load: %s\n", tls_error("the key exchange groups").c_str());
        return 2;
    }
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(context, alpn, sizeof alpn);
    // Every connection makes a full handshake: a resumed one would not measure the proxy's.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);

    if (!options.fetch.empty()) {
        try {
            Connection connection(options, context);
            long long bytes = 0;
            std::string body;
            connection.get({}, bytes, &body);
            FILE* out = std::fopen(options.fetch.c_str(), "wb");
            if (out == nullptr || std::fwrite(body.data(), 1, body.size(), out) != body.size() ||
                std::fclose(out) != 0) {
                std::fprintf(stderr, "tls_load: cannot write %s\n", options.fetch.c_str());
                return 1;
            }
        } catch (const std::exception& error) {
            std::printf("error: %s\n", error.what());
            return 1;
        }
        SSL_CTX_free(context);
        return 0;
    }

    StartLine line(options.connections);
    std::vector<Tally> tallies(static_cast<std::size_t>(options.connections));
    std::vector<std::thread> threads;
    threads.reserve(tallies.size());
    for (Tally& tally : tallies) {
        threads.emplace_back(run_connection, std::cref(options), context, std::ref(line),
                             std::ref(tally));
    }
    line.wait_all();
    if (options.hold) {
        std::printf("open\n");
        std::fflush(stdout);
        std::string ignored;
        std::getline(std::cin, ignored);
    }
    const auto began = clock_type::now();
    const auto span = std::chrono::duration_cast<clock_type::duration>(
        std::chrono::duration<double>(options.seconds));
    line.go(began + span);
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double elapsed = std::chrono::duration<double>(clock_type::now() - began).count();
    Tally total;
    int failures = 0;
    for (const Tally& tally : tallies) {
        total.answers += tally.answers;
        total.bytes += tally.bytes;
        total.reconnects += tally.reconnects;
        if (!tally.error.empty()) {
            ++failures;
            if (total.error.empty()) {
                total.error = tally.error;
            }
        }
    }
    // The last answer of each connection may end a little past the deadline; the rate is
    // taken over the time the run really took.
    std::printf("answers %lld bytes %lld seconds %.4f reconnects %lld failures %d\n", total.answers,
                total.bytes, elapsed, total.reconnects, failures);
    if (!total.error.empty()) {
        std::printf("error: %s\n", total.error.c_str());
    }
    SSL_CTX_free(context);
    return failures == 0 ? 0 : 1;
}
