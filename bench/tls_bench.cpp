// The cost of inspection's sessions. What a new inspected connection costs the proxy in CPU
// (its handshake with the browser, the leaf cached, and its own with the origin) is set
// against what one server handshake costs a plain OpenSSL server with the same kind of key,
// as a TLS origin such as nginx makes it. The proxy's origin handshake is measured in full
// and resumed, as a browser's second connection to a site makes it.
//
// Every handshake runs in this one thread over a unix socket pair, the two ends stepped in
// turn, and each end's CPU time is taken around its own steps only, so the figures are the
// ends' own work, not a scheduler's. The browser end offers X25519 and P-256, as browsers
// do, whatever the system's configuration puts first.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tls/authority.h"
#include "tls/sessions.h"

namespace tarnovex {
namespace {

constexpr int reason_size = 200;
constexpr const char* site = "www.example.test";

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct End {
    SSL* ssl = nullptr;
    double cpu = 0;
    bool done = false;
};

// Both handshakes stepped in turn until both are done; false when either fails.
bool shake(End& a, End& b) {
    for (int round = 0; round < 64 && !(a.done && b.done); ++round) {
        for (End* end : {&a, &b}) {
            if (end->done) {
                continue;
            }
            const double start = thread_cpu_seconds();
            const int result = SSL_do_handshake(end->ssl);
            end->cpu += thread_cpu_seconds() - start;
            if (result == 1) {
                end->done = true;
                continue;
            }
            const int error = SSL_get_error(end->ssl, result);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                return false;
            }
        }
    }
    return a.done && b.done;
}

// One byte from the server end, so that the client end reads what came behind the
// handshake (a TLS 1.3 server's tickets), then the client's close_notify, as a connection
// ends; each end's CPU is counted as in the handshake.
bool finish(End& client, End& server) {
    double start = thread_cpu_seconds();
    const bool wrote = SSL_write(server.ssl, "x", 1) == 1;
    server.cpu += thread_cpu_seconds() - start;
    start = thread_cpu_seconds();
    char byte = 0;
    const bool read = SSL_read(client.ssl, &byte, 1) == 1;
    SSL_shutdown(client.ssl);
    client.cpu += thread_cpu_seconds() - start;
    return wrote && read;
}

struct Pair {
    int ends[2] = {-1, -1};
    Pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends); }
    ~Pair() {
        close(ends[0]);
        close(ends[1]);
    }
};

// The authority in a folder of its own, a plain client context for the browser end and a
// plain server context with a leaf of the authority for the origin end.
struct Fixture {
    std::filesystem::path folder;
    std::string authority_file;
    SSL_CTX* browser = nullptr;
    SSL_CTX* origin = nullptr;

    Fixture() {
        char pattern[] = "/tmp/tarnovex-tls-bench-XXXXXX";
        folder = mkdtemp(pattern);
        make_authority(folder.string());
        authority_file = (folder / ca_certificate_file_name).string();
        browser = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set1_groups_list(browser, "X25519:P-256");
        origin = SSL_CTX_new(TLS_server_method());
        // The origin shows a leaf of the authority for the site, with its P-256 key.
        Pair pair;
        char reason[reason_size] = {};
        SSL* leaf_holder = new_client_session(pair.ends[0], site, reason, reason_size);
        SSL_CTX_use_certificate(origin, SSL_get_certificate(leaf_holder));
        SSL_CTX_use_PrivateKey(origin, SSL_get_privatekey(leaf_holder));
        SSL_free(leaf_holder);
    }
    ~Fixture() {
        SSL_CTX_free(browser);
        SSL_CTX_free(origin);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

Fixture& fixture() {
    static Fixture* kept = new Fixture();
    return *kept;
}

// The plain origin's own handshake with a browser: the figure the proxy is measured by.
double plain_server_handshake() {
    Pair pair;
    End browser{SSL_new(fixture().browser)};
    End origin{SSL_new(fixture().origin)};
    SSL_set_fd(browser.ssl, pair.ends[0]);
    SSL_set_connect_state(browser.ssl);
    SSL_set_fd(origin.ssl, pair.ends[1]);
    SSL_set_accept_state(origin.ssl);
    const bool went = shake(browser, origin) && finish(browser, origin);
    SSL_free(browser.ssl);
    SSL_free(origin.ssl);
    return went ? origin.cpu : -1;
}

// The proxy's CPU for one new inspected connection: the browser's handshake with the
// proxy's client session, and the proxy's origin session with the origin.
double inspected_connection(bool origin_resumed) {
    char reason[reason_size] = {};
    Pair towards_browser;
    End browser{SSL_new(fixture().browser)};
    SSL_set_fd(browser.ssl, towards_browser.ends[0]);
    SSL_set_connect_state(browser.ssl);
    End proxy_side{};
    double start = thread_cpu_seconds();
    proxy_side.ssl = new_client_session(towards_browser.ends[1], site, reason, reason_size);
    proxy_side.cpu += thread_cpu_seconds() - start;
    bool went =
        proxy_side.ssl != nullptr && shake(browser, proxy_side) && finish(browser, proxy_side);

    Pair towards_origin;
    End origin{SSL_new(fixture().origin)};
    SSL_set_fd(origin.ssl, towards_origin.ends[1]);
    SSL_set_accept_state(origin.ssl);
    End origin_side{};
    start = thread_cpu_seconds();
    origin_side.ssl = new_origin_session(towards_origin.ends[0], site,
                                         fixture().authority_file.c_str(), reason, reason_size);
    if (origin_side.ssl != nullptr && !origin_resumed) {
        SSL_set_session(origin_side.ssl, nullptr);
    }
    origin_side.cpu += thread_cpu_seconds() - start;
    went = went && origin_side.ssl != nullptr && shake(origin_side, origin) &&
           finish(origin_side, origin) &&
           (SSL_session_reused(origin_side.ssl) == 1) == origin_resumed;
    SSL_free(browser.ssl);
    SSL_free(proxy_side.ssl);
    SSL_free(origin.ssl);
    SSL_free(origin_side.ssl);
    return went ? proxy_side.cpu + origin_side.cpu : -1;
}

// Per iteration one plain server handshake and one inspected connection; the counters are
// their mean CPU in microseconds and the ratio the goal reads (at most 2).
void BM_NewInspectedConnection(benchmark::State& state) {
    const bool resumed = state.range(0) == 1;
    inspected_connection(true);  // the leaf cached, a session kept
    double plain = 0;
    double inspected = 0;
    for (auto _ : state) {
        const double server = plain_server_handshake();
        const double proxy = inspected_connection(resumed);
        if (server < 0 || proxy < 0) {
            state.SkipWithError("a handshake failed");
            return;
        }
        plain += server;
        inspected += proxy;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["plain_server_us"] = plain / n * 1e6;
    state.counters["proxy_us"] = inspected / n * 1e6;
    state.counters["ratio"] = inspected / plain;
    state.SetLabel(resumed ? "origin session resumed" : "origin handshake in full");
}
BENCHMARK(BM_NewInspectedConnection)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A browser-side session for a host whose leaf is cached, and for a host whose leaf must be
// signed first (a cache of one, two hosts in turn).
void BM_ClientSession(benchmark::State& state) {
    const bool cached = state.range(0) == 1;
    fixture();
    set_leaf_cache_limit_for_test(cached ? 0 : 1);
    Pair pair;
    char reason[reason_size] = {};
    int turn = 0;
    for (auto _ : state) {
        const char* host = cached || (++turn & 1) == 0 ? "a.example.test" : "b.example.test";
        SSL* session = new_client_session(pair.ends[0], host, reason, reason_size);
        if (session == nullptr) {
            state.SkipWithError(reason);
            break;
        }
        SSL_free(session);
    }
    set_leaf_cache_limit_for_test(0);
    state.SetLabel(cached ? "leaf cached" : "leaf signed");
}
BENCHMARK(BM_ClientSession)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnovex
