#pragma once
// The far end of a connected socket pair, played by a thread: it sends bytes, pauses, waits
// until the near end has read everything, and half-closes or drops the connection, step by
// step; a second thread records everything the near end sends. The near end is handed to the
// code under test, non-blocking, as a connection handler would hold it.
//
// A unix socket pair lets a "drain" step know for certain that the near end has read what was
// sent, so a test can make bytes arrive in exactly the pieces it wants. A loopback TCP pair is
// there for the cases where the kind of socket matters.
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnovex::testing {

// A connected pair of sockets, both blocking: a unix socket pair, or a connection over
// 127.0.0.1 (a test failure and -1 left in place when one cannot be made).
void make_unix_pair(int& near, int& far);
void make_tcp_pair(int& near, int& far);

struct ScriptStep {
    enum class Kind {
        send,        // write `bytes` whole (blocking)
        pause,       // sleep `ms`
        drain,       // wait (up to `ms`) until the near end has read all bytes sent so far
        half_close,  // no more bytes from the far end: the near end reads end of file
        drop,        // shut both directions: the near end's sends fail
        until,       // wait (up to `ms`) until `condition` holds, e.g. another peer got bytes
    };
    Kind kind;
    std::string bytes;
    int ms = 0;
    std::function<bool()> condition = {};
};

ScriptStep send_step(std::string bytes);
ScriptStep pause_step(int ms);
ScriptStep drain_step(int max_ms = 2000);
ScriptStep half_close_step();
ScriptStep drop_step();
ScriptStep until_step(std::function<bool()> condition, int max_ms = 20000);

// `bytes` cut at the given offsets (ascending, within the text), each piece followed by a
// drain, so that the near end sees the pieces one by one.
std::vector<ScriptStep> pieces_step(const std::string& bytes, const std::vector<std::size_t>& cuts);

class ScriptedPeer {
  public:
    enum class Transport { unix_pair, tcp_loopback };

    explicit ScriptedPeer(Transport transport = Transport::unix_pair);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // The end under test (non-blocking).
    int near_end() const { return near_; }

    // Starts playing the script on its own thread (one script per peer).
    void play(std::vector<ScriptStep> script);
    // Waits for the script to end.
    void wait_script();

    // Starts recording what arrives at the far end. A peer that never records is a reader
    // that has stopped reading.
    void record();
    // Half-closes the near end so that the recorder sees the end, and returns every byte it
    // recorded.
    std::string finish();
    // What was recorded so far, without ending anything.
    std::string recorded() const;

  private:
    void run_script(std::vector<ScriptStep> script);
    void run_recorder();
    void wait_drained(int max_ms) const;

    int near_ = -1;
    int far_ = -1;
    std::thread script_;
    std::thread recorder_;
    mutable std::mutex recorded_lock_;
    std::string recorded_;
    std::atomic<bool> stopping_{false};
};

}  // namespace tarnovex::testing
