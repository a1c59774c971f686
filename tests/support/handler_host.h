#pragma once
// The connection handler without the listener: a listening socket on 127.0.0.1 (an ephemeral
// port) whose every accepted client is handed, as the listener would hand it, to
// connection_handler on a thread of its own. The host knows when each handler has ended, so
// a test can wait for the end of a connection before it looks at counters, logs or the
// window, and no handler outlives the test.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnovex::testing {

class HandlerHost {
  public:
    HandlerHost();
    // Stops accepting and waits for every handler to end (a failure when one does not).
    ~HandlerHost();
    // The same, ahead of the destructor: a fixture calls it before it puts back timings and
    // settings that the handlers still read. Later calls do nothing.
    void stop();
    HandlerHost(const HandlerHost&) = delete;
    HandlerHost& operator=(const HandlerHost&) = delete;

    int port() const { return port_; }
    int started() const;
    int ended() const;
    // Waits until `count` handlers have ended.
    bool wait_ended(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    void accept_loop();

    int listen_socket_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::thread> handlers_;
    int started_ = 0;
    int ended_ = 0;
    bool stopped_ = false;  // only the test's own thread stops the host
};

}  // namespace tarnovex::testing
