#include "support/handler_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "engine/connection_handler.h"
#include "engine/handler_pool.h"

namespace tarnovex::testing {

HandlerHost::HandlerHost() {
    if (pipe(stop_pipe_) != 0) {
        return;
    }
    listen_socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_socket_ < 0 ||
        bind(listen_socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_socket_, 16) != 0) {
        return;
    }
    const int on = 1;
    accepted_ready_ = setsockopt(listen_socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
    socklen_t length = sizeof address;
    getsockname(listen_socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HandlerHost::~HandlerHost() {
    stop();
}

void HandlerHost::stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    if (stop_pipe_[1] >= 0) {
        const char stop = 's';
        [[maybe_unused]] ssize_t ignored = write(stop_pipe_[1], &stop, 1);
    }
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    if (!wait_ended(started(), std::chrono::seconds(20))) {
        ADD_FAILURE() << "a connection handler did not end";
    }
    if (listen_socket_ >= 0) {
        ::close(listen_socket_);
        listen_socket_ = -1;
    }
    for (int& end : stop_pipe_) {
        if (end >= 0) {
            ::close(end);
            end = -1;
        }
    }
}

int HandlerHost::started() const {
    std::lock_guard<std::mutex> hold(lock_);
    return accepted_;
}

int HandlerHost::ended() const {
    // A pooled thread counts its client's end as it parks, from where it touches nothing
    // but the pool; the host's handlers are all the live ones there are. The count of
    // handed-off handlers is read first: read after, it could take in one that started since.
    // One still being handed off is not in it, so it is never counted as ended.
    int started_now = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        started_now = started_;
    }
    const int running = live_handlers();
    return running >= started_now ? 0 : started_now - running;
}

bool HandlerHost::wait_ended(int count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (ended() < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void HandlerHost::accept_loop() {
    for (;;) {
        pollfd watch[2] = {{listen_socket_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(watch, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (watch[1].revents != 0) {
            return;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int socket = accept4(listen_socket_, reinterpret_cast<sockaddr*>(&peer), &length,
                                   SOCK_CLOEXEC | (accepted_ready_ ? SOCK_NONBLOCK : 0));
        if (socket < 0) {
            continue;
        }
        auto* start = new (std::nothrow) ClientStart{};
        if (start == nullptr) {
            ::close(socket);
            continue;
        }
        {
            // A handler may answer its client before the hand-off below returns; a test that
            // has its answer and then waits for the handlers to end must wait for this one.
            std::lock_guard<std::mutex> hold(lock_);
            ++accepted_;
        }
        start->socket = socket;
        start->socket_ready = accepted_ready_;
        const auto* bytes = reinterpret_cast<const unsigned char*>(&peer.sin_addr.s_addr);
        std::snprintf(start->client_address, sizeof start->client_address, "%d.%d.%d.%d", bytes[0],
                      bytes[1], bytes[2], bytes[3]);
        if (!hand_to_pooled_handler(start)) {
            ::close(socket);
            delete start;
            {
                std::lock_guard<std::mutex> hold(lock_);
                --accepted_;
            }
            ADD_FAILURE() << "no handler thread could be made";
            continue;
        }
        // Counted after the pool has counted the handler, so that ended() (the host's
        // handlers less the live ones) never counts one that has not ended.
        std::lock_guard<std::mutex> hold(lock_);
        ++started_;
    }
}

}  // namespace tarnovex::testing
