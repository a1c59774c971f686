#pragma once
// An origin that answers each request as soon as its head is in, before its body, and then
// reads the body by the head's own framing and drops it, as many servers do with a request
// they refuse or serve from a file. Such a server keeps its connection when the body has
// come whole, and reads whatever comes next on it as the rest of that body until it has:
// what it takes for the start of a request is what a proxy made it read as one.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/scripted_origin.h"

namespace tarnovex::testing {

// The request heads the origin read as heads, in order, on every connection.
class HeadsRead {
  public:
    std::vector<std::string> heads() const {
        std::lock_guard<std::mutex> hold(lock_);
        return heads_;
    }
    void add(std::string_view head) {
        std::lock_guard<std::mutex> hold(lock_);
        heads_.emplace_back(head);
    }

  private:
    mutable std::mutex lock_;
    std::vector<std::string> heads_;
};

// Puts `origin` in raw mode, answering every head with `answer`; before the first connection.
inline std::shared_ptr<HeadsRead> answer_at_head(ScriptedOrigin& origin, std::string answer) {
    auto read = std::make_shared<HeadsRead>();
    // Each connection is served on a thread of its own: the head whose body is still being
    // read belongs to that connection alone.
    struct Pending {
        static std::string& head() {
            thread_local std::string value;
            return value;
        }
    };
    origin.use_raw_mode(
        [](std::string_view pending) -> std::size_t {
            const std::string& head = Pending::head();
            if (head.empty()) {
                const std::size_t end = pending.find("\r\n\r\n");
                return end == std::string_view::npos ? 0 : end + 4;
            }
            const std::size_t whole =
                complete_message_length(head + std::string(pending), false, false, false);
            return whole == 0 ? 0 : whole - head.size();
        },
        [read, answer](std::string_view request) -> OriginReply {
            std::string& head = Pending::head();
            if (!head.empty()) {
                head.clear();
                return OriginReply{};  // the body, dropped
            }
            read->add(request);
            const std::string text(request);
            if (complete_message_length(text, false, false, false) != text.size()) {
                head = text;  // a body follows
            }
            return reply(answer);
        });
    return read;
}

}  // namespace tarnovex::testing
