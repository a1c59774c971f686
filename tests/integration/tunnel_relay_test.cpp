// The tunnel relay on its own, over loopback TCP: the splice path through the kernel's pipes,
// and the memory blocks it falls back to when no pipe can be had (a process out of file
// descriptors, with many tunnels open). Either way every byte arrives in order, the bytes
// behind the CONNECT head go first, each end is passed on and the counts are what arrived.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <thread>

#include "engine/server_state.h"
#include "engine/tunnel.h"

namespace tarnovex {
namespace {

// Two ends of one loopback TCP connection: `near` non-blocking for the relay, `far` for the
// test's peer threads.
struct TcpPair {
    int near = -1;
    int far = -1;
    TcpPair() {
        const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listening, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::listen(listening, 1) == 0 &&
            ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            far = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(far, reinterpret_cast<sockaddr*>(&address), size) == 0) {
                near = ::accept(listening, nullptr, nullptr);
                ::fcntl(near, F_SETFL, ::fcntl(near, F_GETFL, 0) | O_NONBLOCK);
            }
        }
        ::close(listening);
    }
    ~TcpPair() {
        ::close(near);
        ::close(far);
    }
};

std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

void send_all_then_end(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t went = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (went <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(went);
    }
    ::shutdown(fd, SHUT_WR);
}

std::string receive_to_end(int fd) {
    std::string got;
    char block[1 << 16];
    for (;;) {
        const ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n <= 0) {
            return got;
        }
        got.append(block, static_cast<std::size_t>(n));
    }
}

// While it lives, no new file descriptor can be opened: the limit is set to the lowest free
// number, and a new descriptor always takes the lowest free one.
class NoNewDescriptors {
  public:
    NoNewDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        active_ = lowest_free >= 0 && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~NoNewDescriptors() {
        if (active_) {
            ::setrlimit(RLIMIT_NOFILE, &saved_);
        }
    }
    NoNewDescriptors(const NoNewDescriptors&) = delete;
    NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

    bool pipes_refused() const {
        int ends[2];
        if (::pipe(ends) == 0) {
            ::close(ends[0]);
            ::close(ends[1]);
            return false;
        }
        return active_;
    }

  private:
    rlimit saved_{};
    bool active_ = false;
};

TEST(TunnelRelay, CarriesBothWaysInOrderWithOrWithoutPipes) {
    struct Case {
        const char* name;
        bool without_pipes;
    };
    const Case cases[] = {{"splice through pipes", false}, {"memory blocks", true}};
    const std::string early = "bytes that came behind the CONNECT head";
    // Sizes that are no multiple of a block, both ways at once.
    const std::string up = pattern(3 * 1024 * 1024 + 17, 1);
    const std::string down = pattern(2 * 1024 * 1024 + 4099, 2);
    set_server_state(Running);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair client;
        TcpPair upstream;
        ASSERT_GE(client.near, 0);
        ASSERT_GE(upstream.near, 0);
        std::string at_upstream;
        std::string at_client;
        std::thread client_sends(send_all_then_end, client.far, std::cref(up));
        std::thread upstream_sends(send_all_then_end, upstream.far, std::cref(down));
        std::thread upstream_reads([&] { at_upstream = receive_to_end(upstream.far); });
        std::thread client_reads([&] { at_client = receive_to_end(client.far); });
        TunnelResult result{};
        {
            std::optional<NoNewDescriptors> limit;
            if (c.without_pipes) {
                limit.emplace();
                EXPECT_TRUE(limit->pipes_refused())
                    << "the descriptor limit did not keep a pipe from being made";
            }
            result = relay_tunnel(client.near, upstream.near, early.data(),
                                  static_cast<int>(early.size()));
        }
        client_sends.join();
        upstream_sends.join();
        upstream_reads.join();
        client_reads.join();
        EXPECT_EQ(result.end, TunnelEnd::both_done);
        EXPECT_EQ(at_upstream.size(), early.size() + up.size());
        EXPECT_TRUE(at_upstream == early + up) << "the client's bytes came changed or out of order";
        EXPECT_TRUE(at_client == down) << "the origin's bytes came changed or out of order";
        EXPECT_EQ(result.to_upstream, static_cast<long long>(early.size() + up.size()));
        EXPECT_EQ(result.to_client, static_cast<long long>(down.size()));
    }
    set_server_state(Stopped);
}

}  // namespace
}  // namespace tarnovex
