#pragma once
// A loopback server for the tests that play a peer of their own (a tunnel's origin, an
// upstream proxy, a TLS front): it accepts on an ephemeral port of 127.0.0.1 or ::1 and serves
// each connection on a thread of its own with `serve`, until it is destroyed. The destructor
// shuts every connection down, joins the threads and only then closes the sockets, so a
// serve function never finds its socket reused under it.
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnovex::testing {

// A blocking connection to 127.0.0.1:port, or -1.
int connect_loopback(int port);

class ByteServer {
  public:
    // On ::1 when `ipv6`; port() is 0 when the address cannot be bound.
    explicit ByteServer(std::function<void(int)> serve, bool ipv6 = false, int backlog = 128);
    ~ByteServer();
    ByteServer(const ByteServer&) = delete;
    ByteServer& operator=(const ByteServer&) = delete;

    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    int accepted() const;

  private:
    std::function<void(int)> serve_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex lock_;
    std::vector<int> sockets_;
    std::vector<std::thread> servers_;
    int accepted_ = 0;
};

}  // namespace tarnovex::testing
