#pragma once
// Real programs for the end-to-end suite and the load runs: finding them, running one to its
// end with a time limit, and keeping one running beside a test while its output is collected.
//
// Every program is started in a process group of its own, so that a browser and the helper
// processes it forks end together when the limit is reached. Only the processes started here
// are ever signalled, by their own id or their own group's id.
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnovex::testing {

// The path of an installed program: looked up on PATH, then in /usr/sbin and /sbin (nginx
// lives there, and a user's PATH may lack them). Empty when it is not installed.
std::string find_program(const std::string& name);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago (0 when none could be had).
// Another process may take it before the caller binds it; callers that cannot bind to port
// 0 themselves must notice a failed start and try again with a new port.
int free_loopback_port();

struct ProgramResult {
    int exit_code = -1;      // the exit status; -1 when the program did not exit normally
    bool timed_out = false;  // the time limit was reached and the program was killed
    std::string out;
    std::string err;
};

// Runs argv[0] (a path) with its arguments to its end, feeding `input` to its standard input,
// in `cwd` when that is not empty. After timeout_ms the whole group is killed.
ProgramResult run_program(const std::vector<std::string>& argv, int timeout_ms,
                          const std::string& input = {}, const std::string& cwd = {});

class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] in `cwd` (when not empty) with standard input closed. False, with the
    // reason in `error`, when it could not be started.
    bool start(const std::vector<std::string>& argv, const std::string& cwd, std::string* error);

    pid_t pid() const { return pid_; }
    // True while the program has not exited.
    bool running();

    // Waits until the standard output holds `fragment` (from `from` on); false when the time
    // ran out or the program closed its output first.
    bool wait_for_output(const std::string& fragment, int timeout_ms, std::size_t from = 0);
    std::string output() const;
    std::string errors() const;

    // Signals the program (only the process itself, not its group) and waits up to
    // timeout_ms for it to exit, then kills its group. Returns its exit status, 128 + the
    // signal number when a signal ended it, or -1 when it had not been started.
    int stop(int signal_number, int timeout_ms);
    // The exit status once the program has ended (see stop), or -1 while it runs.
    int exit_status();

  private:
    void collect(int out_fd, int err_fd);
    bool reap(bool wait);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::thread reader_;
    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::string out_;
    std::string err_;
    bool out_closed_ = false;
};

}  // namespace tarnovex::testing
