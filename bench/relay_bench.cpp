// Throughput of the body relays with real sockets: a page neutralised in hand, HTML and
// chunked bodies streamed from a server end to a client end, and a chunked request body from
// a client end to a server end. Both ends are unix socket pairs whose far sides are played by
// threads (a writer that repeats the body, a reader that drains and discards), so what is
// measured is the relay's own work plus the system calls it makes.
//
// The streaming rows measure latency instead: one byte sent by the server reaches the client
// through a relay that waits for the next, over loopback TCP as a handler holds its peers;
// the bare forwarder row is the same byte through a thread that only receives and sends.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/bounded_text.h"
#include "engine/body_relay.h"
#include "engine/client_connection.h"
#include "engine/server_state.h"
#include "engine/tunnel.h"
#include "http/header_scan.h"
#include "net/transfers.h"
#include "settings/settings.h"

namespace tarnovex {
namespace {

// Stands for 102400 bytes, the exact length make_page returns and so the number of body bytes each
// iteration relays.
constexpr std::size_t page_size = 100 * 1024;

// The order has to follow tag_position_table, because tug_job finds an entry's group by dividing
// its index by tag_group_size. A name left out would be a null pointer, which must not be made
// into a string_view.
constexpr const char* group_names[tag_switch_capacity / tag_group_size] = {
    "LINK",  "INPUT",  "BODY",   "FONT",  "A",    "IMG",    "SCRIPT",
    "STYLE", "APPLET", "OBJECT", "EMBED", "META", "IFRAME", "All"};

// Builds the list on the first call and hands out the same one afterwards, so the cost of filling
// it falls on one call only. The initialiser of the static flag runs once, and the lambda reaches
// the list without a capture because the list is static too.
const TagSwitchList& tug_job() {
    static TagSwitchList list;
    static const bool filled = [] {
        for (int i = 0; i < tag_switch_capacity; ++i) {
            auto entry = new_entry<TagSwitch>();
            copy_text(entry->tag, tag_position_table[i]);
            const std::string_view group = group_names[i / tag_group_size];
            copy_text(entry->state,
                      group == "SCRIPT" || group == "IMG" || group == "All" ? "1" : "0");
            append_entry(list, std::move(entry));
        }
        return true;
    }();
    (void)filled;
    return list;
}

// A news-like page: text, links, images and inline scripts.
std::string make_page(std::size_t size) {
    std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Front</title>\n";
    int n = 0;
    while (page.size() < size) {
        const std::string i = std::to_string(n++);
        page += "<div class=\"story\"><h2><a href=\"/story/" + i + "\">Headline number " + i +
                "</a></h2>\n<img src=\"/img/" + i +
                ".jpg\" alt=\"photo\" width=\"320\" height=\"200\">\n<p>Some forty words of "
                "text about the story, with a <strong>bold</strong> phrase and a <a href=\"/tag/" +
                i +
                "\">tag link</a>, then more text to fill the column the way a real page "
                "does.</p>\n<script>track(\"story-" +
                i + "\", {slot: 3});</script>\n</div>\n";
    }
    // The loop stops at or past size, so this only cuts, possibly in the middle of a tag. The '>'
    // added below closes such a tag and brings the length back to exactly size. The size must be
    // at least 1, or size - 1 wraps round.
    page.resize(size - 1);
    return page + ">";
}

// Frames the page as chunks with hexadecimal sizes and ends with the zero chunk and an empty
// trailer. With 102400 bytes and a chunk of 8192 this gives twelve chunks headed 2000 and a last
// one of 4096 bytes headed 1000. A chunk of 0 would never advance the loop.
std::string make_chunked(const std::string& page, std::size_t chunk) {
    std::string body;
    char size[32];
    for (std::size_t at = 0; at < page.size(); at += chunk) {
        const std::string piece = page.substr(at, chunk);
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        body += size + piece + "\r\n";
    }
    return body + "0\r\n\r\n";
}

// The near end goes to the relay and is non-blocking; the far end stays blocking, so the helper
// thread sleeps in recv or send instead of spinning. The pair owns both descriptors.
struct Pair {
    int near = -1;
    int far = -1;
    Pair() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0) {
            near = ends[0];
            far = ends[1];
            ::fcntl(near, F_SETFL, ::fcntl(near, F_GETFL, 0) | O_NONBLOCK);
        }
    }
    ~Pair() {
        ::close(near);
        ::close(far);
    }
};

// Reads and discards until the near end is shut.
struct Drain {
    Pair pair;
    // Declared after the pair because members are initialised in order and the thread uses the
    // socket as soon as it starts.
    std::thread thread;
    Drain()
        : thread([this] {
              std::vector<char> block(1 << 16);
              while (::recv(pair.far, block.data(), block.size(), 0) > 0) {
              }
          }) {}
    ~Drain() {
        ::shutdown(pair.near, SHUT_RDWR);
        // The shutdown above makes the thread's recv return 0 once the queued bytes are read.
        // Without it the join would wait for ever.
        thread.join();
    }
};

// Writes the body over and over until stopped.
struct Repeater {
    Pair pair;
    // Has to be initialised before the thread, which reads it at once.
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit Repeater(std::string body)
        : thread([this, body = std::move(body)] {
              while (!stop) {
                  std::size_t sent = 0;
                  while (sent < body.size() && !stop) {
                      // A send may take only part of the body, so the next one resumes at the
                      // count already sent. MSG_NOSIGNAL turns a write to a shut socket into an
                      // error that ends the thread, where a SIGPIPE would end the process.
                      const ssize_t n =
                          ::send(pair.far, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
                      if (n <= 0) {
                          return;
                      }
                      sent += static_cast<std::size_t>(n);
                  }
              }
          }) {}
    ~Repeater() {
        // The flag alone can't wake a send that is blocked on a full socket buffer; the shutdown
        // after it does, and then the join can finish.
        stop = true;
        ::shutdown(pair.far, SHUT_RDWR);
        thread.join();
    }
};

void BM_FilterBodyInHand(benchmark::State& state) {
    const std::string page = make_page(page_size);
    Drain client;
    char message[message_capacity] = "";
    for (auto _ : state) {
        const int result = filter_body_in_hand(client.pair.near, page.data(),
                                               static_cast<int>(page.size()), message, tug_job());
        if (result != 1) {
            state.SkipWithError("filter_body_in_hand failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_FilterBodyInHand)->Unit(benchmark::kMicrosecond);

void BM_RelayHtmlBodyFiltered(benchmark::State& state) {
    const std::string page = make_page(page_size);
    Drain client;
    Repeater server(page);
    std::vector<char> read_buffer(body_head_size);
    char message[message_capacity] = "";
    for (auto _ : state) {
        // The server stream has no gaps between copies of the page, so each relay must take
        // exactly this many bytes for the next iteration to begin at the start of a page. A failed
        // run leaves that position unknown, hence the break.
        int remaining = static_cast<int>(page.size());
        const int result =
            relay_html_body_filtered(client.pair.near, server.pair.near, read_buffer.data(), "", 0,
                                     &remaining, message, tug_job());
        if (result != 0 || remaining != 0) {
            state.SkipWithError("relay_html_body_filtered failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_RelayHtmlBodyFiltered)->Unit(benchmark::kMicrosecond);

template <bool filtered>
void BM_RelayChunkedBody(benchmark::State& state) {
    const std::string page = make_page(page_size);
    const std::string body = make_chunked(page, static_cast<std::size_t>(state.range(0)));
    Drain client;
    Repeater server(body);
    std::vector<char> body_head(body_head_size);
    char message[message_capacity] = "";
    for (auto _ : state) {
        // Each pass starts with an empty head, matching the length of 0 passed below, so the relay
        // takes the whole body from the socket.
        body_head[0] = '\0';
        const int result = filtered ? relay_chunked_body_filtered(
                                          client.pair.near, server.pair.near, body_head.data(), 0,
                                          "\r\n\r\n", message, tug_job())
                                    : relay_chunked_body(client.pair.near, server.pair.near,
                                                         body_head.data(), 0, "\r\n\r\n", message);
        if (result != 1) {
            state.SkipWithError("chunked relay failed");
            break;
        }
    }
    // Counts the framing as well as the page: 102509 bytes with chunks of 8192 and 103805 with
    // chunks of 512.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
// The two sizes split the same page into 13 and 200 chunks, which shows the cost of each chunk
// apart from that of each byte.
BENCHMARK_TEMPLATE(BM_RelayChunkedBody, false)->Arg(8192)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_RelayChunkedBody, true)->Arg(8192)->Arg(512)->Unit(benchmark::kMicrosecond);

// A connected loopback TCP pair: `near` as a handler holds it (non-blocking, no Nagle), `far`
// a blocking peer.
struct TcpPair {
    int near = -1;
    int far = -1;
    TcpPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(listener);
            return;
        }
        far = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(far, reinterpret_cast<sockaddr*>(&address), length) == 0) {
            near = ::accept(listener, nullptr, nullptr);
        }
        ::close(listener);
        const int on = 1;
        ::setsockopt(near, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(far, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::fcntl(near, F_SETFL, ::fcntl(near, F_GETFL, 0) | O_NONBLOCK);
    }
    ~TcpPair() {
        ::close(near);
        ::close(far);
    }
};

enum class Streamed { bare_forwarder, counted, until_close, html_filtered, chunked };

// From the server's send of one byte to the client's receive of it, through a relay that has
// nothing else to do: what an event stream or a slow page waits per piece.
void BM_StreamingLatency(benchmark::State& state, Streamed relay) {
    TcpPair client;
    TcpPair server;
    if (client.near < 0 || server.near < 0) {
        state.SkipWithError("no loopback pair");
        return;
    }
    std::vector<char> buffer(body_head_size);
    std::vector<char> head(body_head_size);
    // One chunk larger than any run, so that every byte streamed is chunk data.
    const char chunk_line[] = "7fffffff\r\n";
    std::memcpy(head.data(), chunk_line, sizeof chunk_line);
    std::thread relaying([&] {
        char message[message_capacity] = "";
        int remaining = INT_MAX;
        switch (relay) {
            case Streamed::bare_forwarder: {
                // The least any relay does: a blocking receive and a send of what came.
                ::fcntl(server.near, F_SETFL, ::fcntl(server.near, F_GETFL, 0) & ~O_NONBLOCK);
                ssize_t n = 0;
                while ((n = ::recv(server.near, buffer.data(), buffer.size(), 0)) > 0 &&
                       ::send(client.near, buffer.data(), static_cast<std::size_t>(n),
                              MSG_NOSIGNAL) == n) {
                }
                break;
            }
            case Streamed::counted:
                relay_counted_body(client.near, server.near, buffer.data(), "", 0, &remaining,
                                   message);
                break;
            case Streamed::until_close:
                relay_until_close(client.near, server.near, buffer.data(), "", 0, message);
                break;
            case Streamed::html_filtered:
                remaining = -1;
                relay_html_body_filtered(client.near, server.near, buffer.data(), "", 0, &remaining,
                                         message, tug_job());
                break;
            case Streamed::chunked:
                relay_chunked_body(client.near, server.near, head.data(),
                                   static_cast<int>(sizeof chunk_line - 1), "\r\n\r\n", message);
                break;
        }
    });
    if (relay == Streamed::chunked) {
        // The size line goes out ahead of the data.
        char line[sizeof chunk_line];
        ::recv(client.far, line, sizeof chunk_line - 1, MSG_WAITALL);
    }
    const char byte = 'x';
    char got = 0;
    for (auto _ : state) {
        const auto sent = std::chrono::steady_clock::now();
        if (::send(server.far, &byte, 1, MSG_NOSIGNAL) != 1 ||
            ::recv(client.far, &got, 1, MSG_WAITALL) != 1) {
            state.SkipWithError("the byte did not come through");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
    }
    ::shutdown(server.far, SHUT_WR);
    relaying.join();
}
BENCHMARK_CAPTURE(BM_StreamingLatency, bare_forwarder, Streamed::bare_forwarder)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamingLatency, counted, Streamed::counted)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamingLatency, until_close, Streamed::until_close)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamingLatency, html_filtered, Streamed::html_filtered)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamingLatency, chunked, Streamed::chunked)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The same body of many one-byte chunks (framing five times the data) both ways: as a
// response from the server, and as a request body from the client. Each iteration relays one
// body of state.range(0) chunks; their CPU per body should be alike.
std::string make_tiny_chunks(std::int64_t count) {
    std::string body;
    body.reserve(static_cast<std::size_t>(count) * 6 + 5);
    for (std::int64_t i = 0; i < count; ++i) {
        body += "1\r\nx\r\n";
    }
    return body + "0\r\n\r\n";
}

void BM_TinyChunksAsResponse(benchmark::State& state) {
    const std::string body = make_tiny_chunks(state.range(0));
    Drain client;
    Repeater server(body);
    std::vector<char> body_head(body_head_size);
    char message[message_capacity] = "";
    for (auto _ : state) {
        body_head[0] = '\0';
        if (relay_chunked_body(client.pair.near, server.pair.near, body_head.data(), 0, "\r\n\r\n",
                               message) != 1) {
            state.SkipWithError("relay_chunked_body failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_TinyChunksAsResponse)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_TinyChunksAsRequest(benchmark::State& state) {
    const std::string body = make_tiny_chunks(state.range(0));
    Repeater client(body);
    Drain server;
    const auto c = std::make_unique<ClientConnection>();
    c->client_socket = client.pair.near;
    c->upstream_socket = server.pair.near;
    copy_text(c->header_end, "\r\n\r\n");
    copy_text(c->request_header_end, "\r\n\r\n");
    copy_text(c->host, "origin");
    copy_text(c->port, "80");
    for (auto _ : state) {
        c->body_head_count = 0;
        if (relay_chunked_request_body(*c) != 1 || c->message[0] != '\0') {
            state.SkipWithError("relay_chunked_request_body failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_TinyChunksAsRequest)->Arg(100000)->Unit(benchmark::kMillisecond);

// A tunnel carrying `size` bytes each way at once between two socket pairs, the far ends
// played by threads: the relay's poll, its blocks and its system calls, per tunnel.
void BM_TunnelBothWays(benchmark::State& state) {
    set_server_state(Running);
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::vector<char> block(1 << 16, 'x');
    const auto pump = [&](int far) {
        std::size_t sent = 0;
        while (sent < size) {
            const ssize_t went =
                ::send(far, block.data(), std::min(block.size(), size - sent), MSG_NOSIGNAL);
            if (went <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(went);
        }
        ::shutdown(far, SHUT_WR);
    };
    const auto drain = [](int far) {
        std::vector<char> in(1 << 16);
        while (::recv(far, in.data(), in.size(), 0) > 0) {
        }
    };
    for (auto _ : state) {
        Pair client;
        Pair upstream;
        std::thread client_out(pump, client.far);
        std::thread upstream_out(pump, upstream.far);
        std::thread client_in(drain, client.far);
        std::thread upstream_in(drain, upstream.far);
        const TunnelResult result = relay_tunnel(client.near, upstream.near, nullptr, 0);
        client_out.join();
        upstream_out.join();
        client_in.join();
        upstream_in.join();
        if (result.end != TunnelEnd::both_done) {
            state.SkipWithError("the tunnel did not end as both sides did");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 *
                            static_cast<std::int64_t>(size));
    set_server_state(Stopped);
}
BENCHMARK(BM_TunnelBothWays)->Arg(100 * 1024)->Arg(10 * 1024 * 1024)->Unit(benchmark::kMillisecond);

// Request and answer through a tunnel, one at a time, as a browser's small requests go on a
// kept TLS connection: the cost here is the relay's wake-ups and system calls per exchange,
// not its copying. The far ends answer each `size` bytes with `size` bytes.
void BM_TunnelExchanges(benchmark::State& state) {
    set_server_state(Running);
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    constexpr int exchanges = 2000;
    Pair client;
    Pair upstream;
    std::atomic<bool> relay_failed{false};
    std::thread relay([&] {
        relay_failed =
            relay_tunnel(client.near, upstream.near, nullptr, 0).end != TunnelEnd::both_done;
    });
    // Whole messages each way; a short read is part of one.
    const auto take = [](int fd, char* into, std::size_t count) {
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::recv(fd, into + got, count - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        return true;
    };
    std::thread origin([&] {
        std::vector<char> block(size, 'o');
        while (take(upstream.far, block.data(), size)) {
            if (::send(upstream.far, block.data(), size, MSG_NOSIGNAL) !=
                static_cast<ssize_t>(size)) {
                break;
            }
        }
        ::shutdown(upstream.far, SHUT_WR);
    });
    std::vector<char> block(size, 'c');
    bool ok = true;
    for (auto _ : state) {
        for (int i = 0; i < exchanges && ok; ++i) {
            ok = ::send(client.far, block.data(), size, MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(size) &&
                 take(client.far, block.data(), size);
        }
        if (!ok) {
            state.SkipWithError("an exchange through the tunnel failed");
            break;
        }
    }
    ::shutdown(client.far, SHUT_WR);
    char rest[16];
    while (::recv(client.far, rest, sizeof rest, 0) > 0) {
    }
    origin.join();
    relay.join();
    if (relay_failed) {
        state.SkipWithError("the tunnel did not end as both sides did");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * exchanges);
    set_server_state(Stopped);
}
BENCHMARK(BM_TunnelExchanges)
    ->Arg(1024)
    ->Arg(16 * 1024)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnovex
