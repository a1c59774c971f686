#include "support/byte_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace tarnovex::testing {

ByteServer::ByteServer(std::function<void(int)> serve, bool ipv6, int backlog)
    : serve_(std::move(serve)) {
    listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
        ::listen(listener_, backlog) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    }
    acceptor_ = std::thread([this] {
        for (;;) {
            const int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) {
                return;
            }
            std::lock_guard<std::mutex> hold(lock_);
            sockets_.push_back(s);
            ++accepted_;
            servers_.emplace_back([this, s] { serve_(s); });
        }
    });
}

ByteServer::~ByteServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (int s : sockets_) {
            ::shutdown(s, SHUT_RDWR);
        }
    }
    for (auto& t : servers_) {
        t.join();
    }
    for (int s : sockets_) {
        ::close(s);
    }
}

int connect_loopback(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

int ByteServer::accepted() const {
    std::lock_guard<std::mutex> hold(lock_);
    return accepted_;
}

}  // namespace tarnovex::testing
