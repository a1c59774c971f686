// The CONNECT line reader and the userinfo mask on any bytes, at any length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "http/connect_target.h"

using namespace tarnovex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in{data, size};
    const std::string line = in.text(20000);
    static const char* const line_ends[] = {"\r\n", "\n", "\r"};
    const char* line_end = line_ends[line.size() % 3];
    char host[longest_connect_host + 1];
    char port[8];
    const ConnectLine verdict = read_connect_line(line.c_str(), line_end, host, sizeof host, port);
    if (verdict == ConnectLine::tunnel) {
        // What passed is a host and a port of the accepted form, whole.
        if (std::strlen(host) == 0 || std::strlen(port) == 0 || std::strlen(port) > 5 ||
            std::strchr(host, '@') != nullptr || std::strchr(host, ' ') != nullptr) {
            __builtin_trap();
        }
    }
    char copy[20010];
    std::memcpy(copy, line.c_str(), line.size() + 1);
    hide_connect_userinfo(copy, static_cast<int>(sizeof copy));
    char tight[24];
    const std::size_t part = line.size() < sizeof tight - 1 ? line.size() : sizeof tight - 1;
    std::memcpy(tight, line.data(), part);
    tight[part] = '\0';
    hide_connect_userinfo(tight, static_cast<int>(sizeof tight));
    return 0;
}
