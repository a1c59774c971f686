/*
 * Starts programs in process groups of their own with their output on pipes, either to run one to
 * its end with given input or to keep one in the background while a test watches it. Both ways go
 * through spawn and end in end_group_and_reap, which kills the group before collecting the status.
 * For a background child a reader thread gathers the output under lock_ and signals arrived_,
 * while the process id and status are left to the owning thread without a lock, so calls on one
 * object belong in one thread.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tarnovex::testing {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    // Clamped because poll takes a negative timeout as no limit. Less than a whole millisecond
    // left counts as 0, hence as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        // The -1 makes a second close harmless, makes poll skip the entry and ends the loops that
        // test for open pipes.
        fd = -1;
    }
}

// The parent's side of a started child; -1 means no such pipe. Nothing here closes the
// descriptors, so whoever receives them must.
struct Spawned {
    pid_t pid = -1;
    int in_fd = -1;
    int out_fd = -1;
    int err_fd = -1;
};

// Everything the child needs is prepared before fork, so that between fork and exec it makes
// only async-signal-safe calls, as it must in a process that runs other threads.
bool spawn(const std::vector<std::string>& argv, const std::string& cwd, bool want_input,
           Spawned* spawned, std::string* error) {
    if (argv.empty()) {
        *error = "no program given";
        return false;
    }
    std::vector<char*> args;
    // The pointers lead into argv's own strings, which outlive the fork; execv does not write
    // through them.
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    // Close-on-exec keeps the pipe ends out of programs started from other threads, where a stray
    // write end would hold back end of file. The copies that dup2 makes on 0, 1 and 2 do not
    // inherit the flag.
    if ((want_input && ::pipe2(in_pipe, O_CLOEXEC) != 0) || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        for (int fd :
             {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return false;
    }
    const char* dir = cwd.empty() ? nullptr : cwd.c_str();
    pid_t pid = ::fork();
    if (pid < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        int in = want_input ? in_pipe[0] : ::open("/dev/null", O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 ||
            ::dup2(err_pipe[1], 2) < 0) {
            ::_exit(126);
        }
        // Standard error is already the pipe, so the message reaches the caller's error text. A
        // relative program path is resolved after this change of folder.
        if (dir != nullptr && ::chdir(dir) != 0) {
            static const char message[] = "cannot enter the working folder\n";
            [[maybe_unused]] ssize_t ignored = ::write(2, message, sizeof message - 1);
            ::_exit(126);
        }
        ::execv(args[0], args.data());
        // Reached when execv fails. The parent's spawn still reports success; the failure shows as
        // status 127 and this text.
        static const char message[] = "cannot execute the program\n";
        [[maybe_unused]] ssize_t ignored = ::write(2, message, sizeof message - 1);
        ::_exit(127);
    }
    // Set the group from this side too, so it exists before anyone signals it.
    ::setpgid(pid, pid);
    // The parent must drop the child's ends: while it held a write end itself, its reads would not
    // see end of file.
    if (want_input) {
        ::close(in_pipe[0]);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    spawned->pid = pid;
    spawned->in_fd = want_input ? in_pipe[1] : -1;
    spawned->out_fd = out_pipe[0];
    spawned->err_fd = err_pipe[0];
    return true;
}

// Folds both endings into one number: exit code 3 gives 3, death by SIGKILL (9) gives 128 + 9 =
// 137.
int decode_status(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

// True once `pid` has exited. The child is left a zombie, so its id, and its group's, stay
// ours until it is reaped: whatever is left of its group can still be killed safely.
bool has_exited(pid_t pid) {
    // With WNOHANG, waitid also returns 0 when the child is still running, leaving si_pid at the
    // zero set here; comparing the id tells the two apart.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Kills what the program left in its group, then reaps it; its exit status.
int end_group_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Reads what is there on `fd` into `text`; false once the writer has closed it.
bool drain(int fd, std::string& text) {
    // One read per call, so after poll reports data it does not block; longer output is taken over
    // several rounds.
    char buffer[16384];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    return got < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

std::string find_program(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The usual system folders come after PATH, so PATH wins, yet tools in sbin are found when it
    // omits them.
    path += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string dir = path.substr(start, end - start);
        // An empty entry, as in "/a::/b", is skipped instead of meaning the current folder.
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0 &&
                !std::filesystem::is_directory(candidate)) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return {};
}

int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname reads the choice back. The socket is closed
    // before returning, so the port is not reserved; 0 means failure.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

ProgramResult run_program(const std::vector<std::string>& argv, int timeout_ms,
                          const std::string& input, const std::string& cwd) {
    ProgramResult result;
    Spawned child;
    if (!spawn(argv, cwd, true, &child, &result.err)) {
        return result;
    }
    ::fcntl(child.in_fd, F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    // With nothing to send, closing at once gives the program end of file on its input.
    if (input.empty()) {
        close_fd(child.in_fd);
    }
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool exited = false;
    // Helpers that a program leaves behind may hold its output open; once the program has
    // exited they get a short grace, then the group goes.
    Clock::time_point grace_end{};
    while (child.out_fd >= 0 || child.err_fd >= 0) {
        if (!exited && has_exited(child.pid)) {
            exited = true;
            grace_end = Clock::now() + std::chrono::milliseconds(500);
        }
        // A program that exits after 100 ms with a 10000 ms timeout is drained until 600 ms at
        // most; near the deadline, the deadline wins.
        Clock::time_point limit = exited && grace_end < deadline ? grace_end : deadline;
        int wait_ms = remaining_ms(limit);
        if (wait_ms == 0) {
            if (!exited) {
                result.timed_out = true;
            }
            break;
        }
        pollfd fds[3] = {
            {child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}, {child.in_fd, POLLOUT, 0}};
        // The 50 ms cap brings the loop back to has_exited even when a leftover helper keeps the
        // pipes open but silent.
        int ready = ::poll(fds, 3, wait_ms < 50 ? wait_ms : 50);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].revents != 0 && !drain(child.out_fd, result.out)) {
            close_fd(child.out_fd);
        }
        if (fds[1].revents != 0 && !drain(child.err_fd, result.err)) {
            close_fd(child.err_fd);
        }
        if (fds[2].revents != 0 && child.in_fd >= 0) {
            ssize_t sent = ::write(child.in_fd, input.data() + written, input.size() - written);
            if (sent > 0) {
                written += static_cast<std::size_t>(sent);
            }
            // Closing after the last byte tells the program its input is complete. A full pipe
            // (EAGAIN) just waits for the next round.
            if ((sent < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                close_fd(child.in_fd);
            }
        }
    }
    close_fd(child.in_fd);
    close_fd(child.out_fd);
    close_fd(child.err_fd);
    int status = end_group_and_reap(child.pid);
    // Unlike decode_status, death by a signal gives -1 here, as does a timeout.
    result.exit_code = !result.timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        stop(SIGKILL, 5000);
    }
    // The reader uses this object's members, so it must have ended before they are destroyed.
    if (reader_.joinable()) {
        reader_.join();
    }
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& cwd,
                         std::string* error) {
    Spawned child;
    if (!spawn(argv, cwd, false, &child, error)) {
        return false;
    }
    pid_ = child.pid;
    // The thread takes over both descriptors and closes them. Start an object once: assigning over
    // a thread not yet joined terminates the process.
    reader_ = std::thread([this, child] { collect(child.out_fd, child.err_fd); });
    return true;
}

void ChildProcess::collect(int out_fd, int err_fd) {
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Locked after poll returns, so a silent child does not keep output() or wait_for_output()
        // waiting.
        std::lock_guard<std::mutex> hold(lock_);
        if (fds[0].revents != 0 && !drain(out_fd, out_)) {
            close_fd(out_fd);
            out_closed_ = true;
        }
        if (fds[1].revents != 0 && !drain(err_fd, err_)) {
            close_fd(err_fd);
        }
        arrived_.notify_all();
    }
    close_fd(out_fd);
    close_fd(err_fd);
    std::lock_guard<std::mutex> hold(lock_);
    // Repeated for the case where poll failed, so that waiters wake instead of sitting out their
    // timeout.
    out_closed_ = true;
    arrived_.notify_all();
}

bool ChildProcess::reap(bool wait) {
    // Once reaped, the id may belong to another process, so it must not be signalled or waited for
    // again.
    if (reaped_) {
        return true;
    }
    // With wait set, a child that still runs is killed, since end_group_and_reap sends SIGKILL
    // before it waits.
    if (!wait && !has_exited(pid_)) {
        return false;
    }
    status_ = decode_status(end_group_and_reap(pid_));
    reaped_ = true;
    return true;
}

bool ChildProcess::running() {
    // Asking has an effect: if the program has exited, this reaps it and kills the rest of its
    // group.
    return pid_ > 0 && !reap(false);
}

int ChildProcess::exit_status() {
    if (pid_ <= 0 || !reap(false)) {
        return -1;
    }
    return status_;
}

bool ChildProcess::wait_for_output(const std::string& fragment, int timeout_ms, std::size_t from) {
    std::unique_lock<std::mutex> hold(lock_);
    // The wait also ends when output closes, so the text is searched again to tell a match from an
    // end. Passing an earlier output().size() as from ignores older matches.
    return arrived_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
        return out_.find(fragment, from) != std::string::npos || out_closed_;
    }) && out_.find(fragment, from) != std::string::npos;
}

std::string ChildProcess::output() const {
    std::lock_guard<std::mutex> hold(lock_);
    return out_;
}

std::string ChildProcess::errors() const {
    std::lock_guard<std::mutex> hold(lock_);
    return err_;
}

int ChildProcess::stop(int signal_number, int timeout_ms) {
    if (pid_ <= 0) {
        return -1;
    }
    if (!reaped_) {
        ::kill(pid_, signal_number);
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        // The signal goes to the program alone, giving it time to shut down; reap(true) then kills
        // the group if time runs out.
        while (!reap(false) && remaining_ms(deadline) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!reaped_) {
            reap(true);
        }
    }
    // Joined after the reap, when the group's pipe ends are gone, so output() is complete once
    // stop returns.
    if (reader_.joinable()) {
        reader_.join();
    }
    return status_;
}

}  // namespace tarnovex::testing
