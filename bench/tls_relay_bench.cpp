// The body relay of known length over loopback TCP, from a server end to a client end, over
// plain sockets and over a TLS session at both ends, as an inspected exchange has them: what
// the layer of sessions costs per byte of body beside the same relay on sockets. The far ends
// are threads (a writer of the body, a reader that discards it); each iteration is one body,
// the sessions' handshakes made before it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/results.h"
#include "net/stream.h"
#include "net/transfers.h"
#include "support/tls_test_pair.h"

namespace tarnovex {
namespace {

using testing::FarEnd;
using testing::TlsPairOptions;
using testing::TlsTestPair;

void BM_RelayCountedBody(benchmark::State& state, bool tls) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string block(64 * 1024, 'x');
    TlsPairOptions server_options;
    server_options.tls = tls;
    TlsPairOptions client_options = server_options;
    std::vector<char> buffer(counted_block_size + 1);
    for (auto _ : state) {
        state.PauseTiming();
        TlsTestPair server(server_options);
        TlsTestPair client(client_options);
        if (!server.ready() || !client.ready()) {
            state.SkipWithError("no pair");
            break;
        }
        std::size_t received = 0;
        server.play([&](FarEnd& far) {
            for (std::size_t sent = 0; sent < size; sent += block.size()) {
                far.send(block.substr(0, std::min(block.size(), size - sent)));
            }
        });
        client.play([&](FarEnd& far) { received = far.receive(size, 256 * 1024).size(); });
        state.ResumeTiming();
        char message[message_capacity] = "";
        int remaining = static_cast<int>(size);
        relay_counted_body(client.near_end(), server.near_end(), buffer.data(), "", 0, &remaining,
                           message);
        client.wait_script();
        state.PauseTiming();
        if (remaining != 0 || received != size) {
            state.SkipWithError("the body did not come through whole");
        }
        server.wait_script();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
}
BENCHMARK_CAPTURE(BM_RelayCountedBody, plain, false)
    ->Arg(100 * 1024)
    ->Arg(10 * 1024 * 1024)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RelayCountedBody, tls, true)
    ->Arg(100 * 1024)
    ->Arg(10 * 1024 * 1024)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnovex
