// What a connection handler pays for its log records: building the record and appending it
// to the pending text, with the flush that a threshold brings now and then. The window is
// the no-op port and the logs are in pane mode, so no file is written.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "logging/logs.h"
#include "settings/settings.h"

namespace {

using namespace tarnovex;

void access_record(benchmark::State& state) {
    reset_settings();
    reset_logs_for_test();
    for (auto _ : state) {
        char request[] = "GET http://example.test/index.html HTTP/1.1\r\n";
        char status[] = "HTTP/1.1 200 OK\r\n";
        log_access("127.0.0.1", "example.test", "127.0.0.2", "80", request, status, "\r\n\r\n");
    }
    reset_logs_for_test();
}
BENCHMARK(access_record);

void header_pair_record(benchmark::State& state) {
    reset_settings();
    reset_logs_for_test();
    std::string request_headers;
    for (int i = 0; i < 12; ++i) {
        request_headers += "X-Field-" + std::to_string(i) + ": some value of a usual length\r\n";
    }
    request_headers += "Authorization: Basic dXNlcjpwYXNz\r\n\r\n";
    const std::string response_headers =
        "Content-Type: text/html\r\nContent-Length: 1234\r\nServer: s\r\n\r\n";
    for (auto _ : state) {
        log_header_pair("GET / HTTP/1.1\r\n", request_headers.c_str(), "HTTP/1.1 200 OK\r\n",
                        response_headers.c_str());
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<long>(request_headers.size() + response_headers.size()));
    reset_logs_for_test();
}
BENCHMARK(header_pair_record);

}  // namespace
