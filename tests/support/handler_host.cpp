/*
 * Accepts loopback clients and runs connection_handler for each on its own thread, counting starts
 * and ends so that a test can wait for them. The constructor opens the socket and starts the
 * acceptor, which polls the socket together with a stop pipe. Stopping goes in a fixed order: wake
 * and join the acceptor, wait for the handlers, then close the descriptors. The lock covers the
 * thread list and both counts.
 */
#include "support/handler_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "engine/connection_handler.h"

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
    socklen_t length = sizeof address;
    // The address was bound with port 0, so the system chose a free port, which is read back here.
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
        // The acceptor polls without a time limit, so this byte is what wakes it.
        [[maybe_unused]] ssize_t ignored = write(stop_pipe_[1], &stop, 1);
    }
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    // With the acceptor joined, no handler can be added any more. The list is taken under the lock
    // but joined without it, because each handler needs the lock to count itself as ended.
    std::vector<std::thread> handlers;
    int started = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        handlers.swap(handlers_);
        started = started_;
    }
    // A join has no time limit, so the counted wait comes first and a stuck handler becomes a test
    // failure instead of a hang.
    if (!wait_ended(started, std::chrono::seconds(20))) {
        ADD_FAILURE() << "a connection handler did not end";
        for (std::thread& handler : handlers) {
            handler.detach();
        }
    } else {
        for (std::thread& handler : handlers) {
            handler.join();
        }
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
    return started_;
}

int HandlerHost::ended() const {
    std::lock_guard<std::mutex> hold(lock_);
    return ended_;
}

bool HandlerHost::wait_ended(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return ended_ >= count; });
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
        // Checked before the listening socket, so a client that arrives together with the stop is
        // not accepted.
        if (watch[1].revents != 0) {
            return;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int socket =
            accept4(listen_socket_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (socket < 0) {
            continue;
        }
        auto* start = new ClientStart{};
        start->socket = socket;
        // The address is in network byte order, so its bytes in memory already read from left to
        // right: 127, 0, 0, 1.
        const auto* bytes = reinterpret_cast<const unsigned char*>(&peer.sin_addr.s_addr);
        std::snprintf(start->client_address, sizeof start->client_address, "%d.%d.%d.%d", bytes[0],
                      bytes[1], bytes[2], bytes[3]);
        // Held until the thread is in the list, so even a handler that ends at once cannot raise
        // ended_ before started_ includes it.
        std::lock_guard<std::mutex> hold(lock_);
        ++started_;
        note_handler_starting();
        handlers_.emplace_back([this, start] {
            connection_handler(start);
            std::lock_guard<std::mutex> done(lock_);
            ++ended_;
            changed_.notify_all();
        });
    }
}

}  // namespace tarnovex::testing
