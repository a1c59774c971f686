#pragma once
// Reading back a chunked body that a relay wrote, for the suites that compare what it carried:
// how a relay cuts its chunks follows how its reads were cut, so two runs of the same body
// agree on the content, not on the framing.
#include <string>

namespace tarnovex::testing {

// Reads a relayed chunked body strictly; "" in `error` when it is well formed and complete.
inline std::string dechunk(const std::string& framed, std::string* error) {
    std::string body;
    std::size_t at = 0;
    for (;;) {
        const std::size_t line = framed.find("\r\n", at);
        if (line == std::string::npos) {
            *error = "no size line at " + std::to_string(at);
            return body;
        }
        const std::size_t size = std::stoul(framed.substr(at, line - at), nullptr, 16);
        at = line + 2;
        if (size == 0) {
            *error = framed.substr(at) == "\r\n" ? "" : "bad end: " + framed.substr(at);
            return body;
        }
        if (framed.compare(at + size, 2, "\r\n") != 0) {
            *error = "chunk data not followed by a line end at " + std::to_string(at);
            return body;
        }
        body += framed.substr(at, size);
        at += size + 2;
    }
}

}  // namespace tarnovex::testing
