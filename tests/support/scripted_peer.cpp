#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace tarnovex::testing {

// A failure is reported to the test without stopping it, and both descriptors keep the values the
// caller gave them.
void make_unix_pair(int& near, int& far) {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        ADD_FAILURE() << "socketpair failed: errno " << errno;
        return;
    }
    near = ends[0];
    far = ends[1];
}

// One thread can make both ends because the kernel completes the handshake into the listen queue,
// so connect returns before accept is called. Port 0 lets the kernel choose a free port, and
// getsockname writes that port back into the address that connect then uses.
void make_tcp_pair(int& near, int& far) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "cannot listen on 127.0.0.1: errno " << errno;
        if (listener >= 0) {
            ::close(listener);
        }
        return;
    }
    near = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(near, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot connect to 127.0.0.1: errno " << errno;
    }
    far = ::accept(listener, nullptr, nullptr);
    ::close(listener);
}

ScriptStep send_step(std::string bytes) {
    return {ScriptStep::Kind::send, std::move(bytes), 0};
}
ScriptStep pause_step(int ms) {
    return {ScriptStep::Kind::pause, {}, ms};
}
ScriptStep drain_step(int max_ms) {
    return {ScriptStep::Kind::drain, {}, max_ms};
}
ScriptStep half_close_step() {
    return {ScriptStep::Kind::half_close, {}, 0};
}
ScriptStep drop_step() {
    return {ScriptStep::Kind::drop, {}, 0};
}
ScriptStep until_step(std::function<bool()> condition, int max_ms) {
    return {ScriptStep::Kind::until, {}, max_ms, std::move(condition)};
}

std::vector<ScriptStep> pieces_step(const std::string& bytes,
                                    const std::vector<std::size_t>& cuts) {
    std::vector<ScriptStep> steps;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        // Skips a cut that would give an empty piece, goes backwards or lies past the end. With
        // "abcdef" and cuts 2, 2, 4 the steps are send "ab", drain, send "cd", drain, send "ef";
        // the tail has no drain unless a cut equals the length.
        if (cut > from && cut <= bytes.size()) {
            steps.push_back(send_step(bytes.substr(from, cut - from)));
            steps.push_back(drain_step());
            from = cut;
        }
    }
    if (from < bytes.size()) {
        steps.push_back(send_step(bytes.substr(from)));
    }
    return steps;
}

ScriptedPeer::ScriptedPeer(Transport transport) {
    if (transport == Transport::unix_pair) {
        make_unix_pair(near_, far_);
    } else {
        make_tcp_pair(near_, far_);
    }
    if (near_ >= 0) {
        ::fcntl(near_, F_SETFL, ::fcntl(near_, F_GETFL, 0) | O_NONBLOCK);
    }
    // The far end blocks, but never for long: a test that forgets to read must still end.
    timeval limit{5, 0};
    ::setsockopt(far_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The order matters: the script is joined first, then shutting down the near end gives the
// recorder its end of file, since its recv has no time limit. The descriptors are closed last
// because both threads use the far one. A pause already begun is slept out before the join
// returns.
ScriptedPeer::~ScriptedPeer() {
    stopping_ = true;
    if (script_.joinable()) {
        script_.join();
    }
    if (near_ >= 0) {
        ::shutdown(near_, SHUT_RDWR);
    }
    if (recorder_.joinable()) {
        recorder_.join();
    }
    if (near_ >= 0) {
        ::close(near_);
    }
    if (far_ >= 0) {
        ::close(far_);
    }
}

void ScriptedPeer::play(std::vector<ScriptStep> script) {
    // Assigning to a thread that is still joinable ends the process, so another script can start
    // only after wait_script() has joined this one.
    script_ = std::thread(
        [this, script = std::move(script)]() mutable { run_script(std::move(script)); });
}

void ScriptedPeer::wait_script() {
    if (script_.joinable()) {
        script_.join();
    }
}

void ScriptedPeer::record() {
    recorder_ = std::thread([this] { run_recorder(); });
}

// Bytes already queued are delivered before the end of file, so joining the recorder guarantees
// they are in the result. The script thread is not joined here.
std::string ScriptedPeer::finish() {
    ::shutdown(near_, SHUT_WR);
    if (recorder_.joinable()) {
        recorder_.join();
    }
    return recorded();
}

std::string ScriptedPeer::recorded() const {
    std::lock_guard<std::mutex> hold(recorded_lock_);
    return recorded_;
}

void ScriptedPeer::run_script(std::vector<ScriptStep> script) {
    for (const ScriptStep& step : script) {
        if (stopping_) {
            return;
        }
        switch (step.kind) {
            case ScriptStep::Kind::send: {
                std::size_t sent = 0;
                while (sent < step.bytes.size()) {
                    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
                    // closed near end into an error return instead of a SIGPIPE that would kill
                    // the test process.
                    const ssize_t n = ::send(far_, step.bytes.data() + sent,
                                             step.bytes.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) {
                        if (n < 0 && errno == EINTR) {
                            continue;
                        }
                        // Any other error, including the send time limit running out, ends the
                        // whole script and the remaining steps are not played.
                        return;
                    }
                    sent += static_cast<std::size_t>(n);
                }
                break;
            }
            case ScriptStep::Kind::pause:
                std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
                break;
            case ScriptStep::Kind::drain:
                wait_drained(step.ms);
                break;
            case ScriptStep::Kind::half_close:
                ::shutdown(far_, SHUT_WR);
                break;
            case ScriptStep::Kind::drop:
                ::shutdown(far_, SHUT_RDWR);
                break;
            case ScriptStep::Kind::until: {
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(step.ms);
                // The condition runs on the script thread and is tested before the clock, so it is
                // evaluated at least once even with a limit of 0. Running out of time is not
                // reported; the next step simply follows.
                while (!step.condition() && std::chrono::steady_clock::now() < until &&
                       !stopping_) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                break;
            }
        }
    }
}

// Returns the same way whether the queue emptied, the query failed, the time ran out or the peer
// is stopping, so the caller cannot tell these apart.
void ScriptedPeer::wait_drained(int max_ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (std::chrono::steady_clock::now() < until && !stopping_) {
        int unread = 0;
        // On a unix stream pair the sender's queue holds exactly what the other end has not
        // read yet; on TCP it only tells what is unacknowledged, which is the best there is.
        if (::ioctl(far_, SIOCOUTQ, &unread) != 0 || unread == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void ScriptedPeer::run_recorder() {
    char block[65536];
    for (;;) {
        const ssize_t n = ::recv(far_, block, sizeof block, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        // Locked only after recv has returned, so recorded() never waits for the network.
        std::lock_guard<std::mutex> hold(recorded_lock_);
        recorded_.append(block, static_cast<std::size_t>(n));
    }
}

}  // namespace tarnovex::testing
