#pragma once
// The connection handlers without the listener: a listening socket on 127.0.0.1 (an
// ephemeral port) whose every accepted client is handed, as the listener hands it, to the
// pool of handler threads (engine/handler_pool.h), so the suites run the path production
// runs: a thread that serves one client after another and clears its record in between.
// A test can wait for the end of its connections before it looks at counters, logs or the
// window, and no handler outlives the test.
//
// A handler's end is what the pool counts (live_handlers()), so while a host runs no other
// part of the test may start handlers.
#include <chrono>
#include <mutex>
#include <thread>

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
    // Clients accepted so far, each of which has a handler or is being handed to one.
    int started() const;
    int ended() const;
    // Waits until `count` handlers have ended.
    bool wait_ended(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    void accept_loop();

    int listen_socket_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    // Accepted sockets come non-blocking and without send delay, as the listener's do.
    bool accepted_ready_ = false;
    std::thread acceptor_;
    mutable std::mutex lock_;
    int accepted_ = 0;  // counted before the hand-off: a client that has its answer is in it
    int started_ = 0;   // counted after it, once the pool has counted the handler
    bool stopped_ = false;  // only the test's own thread stops the host
};

}  // namespace tarnovex::testing
