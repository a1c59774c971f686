#include "engine/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "common/bounded_text.h"
#include "common/message_output.h"
#include "common/texts.h"
#include "common/timing.h"
#include "common/window_port.h"
#include "common/worker.h"
#include "engine/counters.h"
#include "engine/handler_pool.h"
#include "engine/log_writer.h"
#include "engine/server_commands.h"
#include "engine/server_state.h"
#include "logging/logs.h"
#include "net/abort_flag.h"
#include "net/address_filter.h"
#include "settings/settings.h"

namespace tarnovex {
namespace {

constexpr const char* accept_error_caption = "WSAGetLastError";

// What the start and the listener share about the current run. Its lock is held only for
// these few fields, never across a call into another module, so it never nests with the
// engine's named locks.
struct RunBook {
    std::mutex lock;
    std::condition_variable listener_ended;
    bool listener_running = false;
    socket_t listening_socket = invalid_socket;  // the slot the start fills
    int accept_event = -1;                       // the current run's stop signal
    int port = 0;
};

RunBook& book() {
    static RunBook run_book;
    return run_book;
}

void show_accept_error(int errno_value) {
    char number[16];
    format_bounded(number, sizeof number, "%d", socket_error_number(errno_value));
    show_message_box(number, accept_error_caption, box_ok);
}

// A start that could not listen keeps the box that users look up by its caption and code,
// and says on a second line, and in the output pane, which port it was and why. `shown` is
// the errno the code comes from, `cause` the one the words come from: a failed bind leaves
// no socket, which has always shown as "not a socket", while the bind's own errno tells why.
void show_start_failure(int shown, int cause, const char* port) {
    char number[16];
    format_bounded(number, sizeof number, "%d", socket_error_number(shown));
    if (cause == 0) {
        show_message_box(number, accept_error_caption, box_ok);
        return;
    }
    char line[256];
    format_start_failure_cause(line, sizeof line, port, cause);
    char box[sizeof number + sizeof line + 2];
    format_bounded(box, sizeof box, "%s\r\n%s", number, line);
    show_message_box(box, accept_error_caption, box_ok);
    append_output_line(number, line, "output");
}

// Linux hands errors of a connection that died while queued to accept(); the listening
// socket itself is fine, so the listener must simply try again.
bool is_retryable_accept_error(int errno_value) {
    switch (errno_value) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// Out of descriptors or kernel memory: the client stays queued and the listening socket is
// fine, so once other connections end and free what they hold, the same accept succeeds.
bool is_exhaustion_error(int errno_value) {
    return errno_value == EMFILE || errno_value == ENFILE || errno_value == ENOBUFS ||
           errno_value == ENOMEM;
}

int bound_port(socket_t socket) {
    if (socket == invalid_socket) {
        return 0;
    }
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// The settings a start needs, copied by its short thread; shared so that a thread that
// outlives its wait still writes into memory it owns.
struct StartSettings {
    char bind_mode[64] = {};
    char port[8] = {};
};

void read_start_settings(StartSettings& out) {
    read_bind_mode(out.bind_mode);
    std::lock_guard<std::recursive_mutex> hold(settings_lock());
    copy_text(out.port, settings().TARN_PORT);
}

void set_pane_limits() {
    const WindowPort& port = window_port();
    port.set_pane_limit(control::send_recv_log_pane, 131072);
    port.set_pane_limit(control::send_log_pane, 65536);
    port.set_pane_limit(control::recv_log_pane, 65536);
    port.set_pane_limit(control::access_log_pane, 163840);
    port.set_pane_limit(control::ip_log_pane, 32768);
}

AllowedRange read_allowed_range() {
    char range_text[sizeof(Settings::ALLOW_USER)];
    {
        std::lock_guard<std::recursive_mutex> hold(settings_lock());
        copy_text(range_text, settings().ALLOW_USER);
    }
    return parse_allowed_range(range_text);
}

void refresh_tag_filter() {
    std::lock_guard<std::recursive_mutex> hold(settings_lock());
    settings().tag_filter_active = compute_tag_filter_active();
}

void hand_to_handler(socket_t client, const char* address, bool socket_ready) {
    ClientStart* start = new (std::nothrow) ClientStart{};
    if (start == nullptr) {
        close_socket(client);
        return;
    }
    start->socket = client;
    start->socket_ready = socket_ready;
    copy_text(start->client_address, address);
    if (!hand_to_pooled_handler(start)) {
        close_socket(client);
        delete start;
    }
}

void admit_client(socket_t client, const sockaddr_storage& peer, bool local, AllowedRange range,
                  bool socket_ready) {
    // Only clients in their first exchange count: kept-alive connections cost little.
    if (active_clients() >= client_limit) {
        close_socket(client);
        append_output_line(text(1616), ".", "output");
        append_output_line(text(1617), ".", "output");
        return;
    }
    char address[sizeof(ClientStart::client_address)] = {};
    if (peer.ss_family == AF_INET) {
        const auto& peer4 = reinterpret_cast<const sockaddr_in&>(peer);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&peer4.sin_addr.s_addr);
        format_bounded(address, sizeof address, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2],
                       bytes[3]);
    }
    if (address[0] == '\0') {
        close_socket(client);
        log_client_verdict(address, text(1622));
        return;
    }
    // A loopback listener is out of reach of other machines, so the range has nothing to do.
    if (!local && client_address_allowed(address, range.low, range.high) != 1) {
        close_socket(client);
        log_client_verdict(address, text(1623));
        add_blocked();
        return;
    }
    log_client_verdict(address, text(1625));
    hand_to_handler(client, address, socket_ready);
}

// Pauses after an exhaustion error, watching only the Stop event: the queued client keeps
// the listening socket readable, so a wait on it would spin. False when Stop came.
bool back_off(int accept_event) {
    pollfd wait{accept_event, POLLIN, 0};
    const int ready = ::poll(&wait, 1, timing().accept_backoff_ms);
    if (ready < 0) {
        // The wait itself may lack memory now; the pause still has to happen, and a Stop is
        // still seen by the state test before the next accept.
        if (errno != EINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timing().accept_backoff_ms));
        }
        return true;
    }
    return ready == 0 || (wait.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) == 0;
}

// Waits until a client is pending, the wait passes, or Stop signals the event. False when
// the loop must end.
bool wait_for_client(socket_t socket, int accept_event) {
    pollfd waits[2] = {{socket, POLLIN, 0}, {accept_event, POLLIN, 0}};
    const int ready = ::poll(waits, 2, timing().accept_wait_ms);
    if (ready < 0) {
        // Short of kernel memory, the wait fails as accept does, and passes as it does.
        if (errno == ENOMEM) {
            return back_off(accept_event);
        }
        return errno == EINTR;
    }
    // The event is never drained, so a Stop that came while the listener was busy is still
    // seen at this wake-up.
    if (ready > 0 && (waits[1].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return false;
    }
    return true;
}

void end_listener(socket_t socket, int accept_event) {
    set_server_state(Stopped);
    {
        RunBook& run = book();
        std::lock_guard<std::mutex> hold(run.lock);
        if (run.listening_socket == socket) {
            run.listening_socket = invalid_socket;
            run.port = 0;
        }
        if (run.accept_event == accept_event) {
            run.accept_event = -1;
        }
    }
    close_socket(socket);
    if (accept_event >= 0) {
        ::close(accept_event);
    }
    window_port().set_control_text(control::state_value, text(1626));
    append_output_line(text(1618), ".", "output");
    RunBook& run = book();
    std::lock_guard<std::mutex> hold(run.lock);
    run.listener_running = false;
    run.listener_ended.notify_all();
}

// Undoes a start whose threads could not be made.
void abandon_start(socket_t socket, int accept_event) {
    set_server_state(Stopped);
    {
        RunBook& run = book();
        std::lock_guard<std::mutex> hold(run.lock);
        run.listener_running = false;
        run.listening_socket = invalid_socket;
        run.accept_event = -1;
        run.port = 0;
        run.listener_ended.notify_all();
    }
    close_socket(socket);
    if (accept_event >= 0) {
        ::close(accept_event);
    }
    show_message_box("error", "thread error", box_ok);
}

}  // namespace

int start_server() {
    // POSIX sockets need no library start-up, so leaving NotStarted is all the first start
    // does beyond a later one.
    if (server_state() == Running) {
        show_message_box(text(msg_server_running), text(caption_server_running), box_ok);
        return 1;
    }
    // The listener of the previous run may still be on its way out; two listeners, or an old
    // one closing the new run's socket, must never happen.
    if (!wait_for_listener_end(timing().old_listener_wait_ms)) {
        return -1;
    }
    const int accept_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (accept_event < 0) {
        show_accept_error(errno);
        return -1;
    }
    socket_t leftover_socket = invalid_socket;
    int leftover_event = -1;
    {
        // No listener runs now, so whatever a failed start left in the slots is nobody's.
        RunBook& run = book();
        std::lock_guard<std::mutex> hold(run.lock);
        leftover_socket = run.listening_socket;
        leftover_event = run.accept_event;
        run.listening_socket = invalid_socket;
        run.accept_event = accept_event;
        run.port = 0;
    }
    set_server_state(Stopped);
    close_socket(leftover_socket);
    if (leftover_event >= 0) {
        ::close(leftover_event);
    }

    auto start_settings = std::make_shared<StartSettings>();
    const WorkerResult read = run_worker([start_settings] { read_start_settings(*start_settings); },
                                         timing().bind_mode_wait_ms);
    if (read == WorkerResult::not_started) {
        show_message_box("error", "thread error", box_ok);
        return -1;
    }
    if (read == WorkerResult::timed_out) {
        return -1;
    }
    ListenerStart listener_start{};
    listener_start.socket = open_listener(start_settings->bind_mode, start_settings->port,
                                          &listener_start.bind_error);
    copy_text(listener_start.bind_mode, start_settings->bind_mode);
    copy_text(listener_start.port, start_settings->port);
    listener_start.accept_event = accept_event;
    {
        RunBook& run = book();
        std::lock_guard<std::mutex> hold(run.lock);
        run.listening_socket = listener_start.socket;
        run.port = bound_port(listener_start.socket);
        run.listener_running = true;
    }
    // Running even when the bind failed: the listener reports that to the user.
    set_server_state(Running);
    bool writer_started = false;
    try {
        note_log_writer_starting();
        std::thread(log_writer_thread).detach();
        writer_started = true;
        std::thread(listener_loop, listener_start).detach();
    } catch (const std::system_error&) {
        if (!writer_started) {
            note_log_writer_not_started();
        }
        abandon_start(listener_start.socket, accept_event);
        return -1;
    }
    return 1;
}

void read_bind_mode(char* bind_mode) {
    std::lock_guard<std::recursive_mutex> hold(settings_lock());
    copy_bounded(bind_mode, sizeof(ListenerStart::bind_mode), settings().LOCAL_OR_PASSIVE);
}

socket_t open_listener(const char* bind_mode) {
    char port[sizeof(Settings::TARN_PORT)];
    {
        std::lock_guard<std::recursive_mutex> hold(settings_lock());
        copy_text(port, settings().TARN_PORT);
    }
    return open_listener(bind_mode, port);
}

socket_t open_listener(const char* bind_mode, const char* port, int* error) {
    int failure = 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Without the passive flag the resolver gives the loopback address, which is what keeps a
    // "local" proxy out of reach of other machines; anything but "passive" gets that.
    if (bind_mode != nullptr && std::strncmp(bind_mode, "passive", 7) == 0) {
        hints.ai_flags = AI_PASSIVE;
    }
    // The node is null, so no name is looked up and this needs none of the bound that
    // upstream resolution has.
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(nullptr, port, &hints, &found);
    if (resolved != 0 || found == nullptr) {
        if (error != nullptr) {
            *error = resolved == EAI_SYSTEM && errno != 0 ? errno : EINVAL;
        }
        return invalid_socket;
    }
    const addrinfo* entry = found;
    while (entry != nullptr && entry->ai_family != AF_INET) {
        entry = entry->ai_next;
    }
    socket_t listening = invalid_socket;
    if (entry == nullptr) {
        failure = EAFNOSUPPORT;
    } else {
        listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (listening == invalid_socket) {
            failure = errno;
        } else {
            const int on = 1;
            ::setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (::bind(listening, entry->ai_addr, entry->ai_addrlen) != 0) {
                failure = errno;
                close_socket(listening);
                listening = invalid_socket;
            }
        }
    }
    ::freeaddrinfo(found);
    if (error != nullptr && listening == invalid_socket) {
        *error = failure;
    }
    return listening;
}

void listener_loop(ListenerStart start) {
    const socket_t listening = start.socket;
    const int accept_event = start.accept_event;
    if (accept_event < 0) {
        // Only a caller that skipped start_server gets here; end this run like any other.
        end_listener(listening, accept_event);
        return;
    }
    const bool local = std::strncmp(start.bind_mode, "local", 5) == 0;

    append_output_line(text(1413), start.port, "output");
    window_port().set_control_text(control::kind_value, text(local ? 1651 : 1652));
    window_port().set_control_text(control::state_value, text(1653));

    // Accepted clients inherit the listening socket's TCP_NODELAY, which spares each handler
    // the call.
    bool accepted_ready = false;
    // A bound socket can still fail to listen: another socket that shares the address with
    // it may have begun to listen since the bind. Its accepts would then fail with EINVAL,
    // which says nothing of why: the box that a failed bind shows gets the listen's error.
    int listen_error = 0;
    if (listening != invalid_socket) {
        if (::listen(listening, listen_backlog) != 0) {
            listen_error = errno;
        }
        set_non_blocking(listening);
        const int on = 1;
        accepted_ready = ::setsockopt(listening, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
    }
    refresh_tag_filter();
    set_pane_limits();
    const AllowedRange range = read_allowed_range();
    if (listen_error != 0) {
        show_start_failure(listen_error, listen_error, start.port);
        end_listener(listening, accept_event);
        return;
    }
    if (listening == invalid_socket) {
        show_start_failure(EBADF, start.bind_error, start.port);
        end_listener(listening, accept_event);
        return;
    }

    for (;;) {
        // A Stop that came while the listener was busy admitting must end it here.
        if (server_state() != Running) {
            break;
        }
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        const socket_t client = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer),
                                          &peer_length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client != invalid_socket) {
            admit_client(client, peer, local, range, accepted_ready);
            // The next client is seldom queued already: waiting for it first spares a failed
            // accept, for which the kernel makes and frees a socket all the same.
            if (!wait_for_client(listening, accept_event)) {
                break;
            }
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == 0) {
            if (!wait_for_client(listening, accept_event)) {
                break;
            }
            continue;
        }
        if (is_retryable_accept_error(error)) {
            continue;
        }
        // No box here: a box for each failed try would bury the window, and the clients
        // wait in the queue until they are served.
        if (is_exhaustion_error(error)) {
            if (!back_off(accept_event)) {
                break;
            }
            continue;
        }
        show_accept_error(error);
        break;
    }
    end_listener(listening, accept_event);
}

void stop_server() {
    {
        RunBook& run = book();
        std::lock_guard<std::mutex> hold(run.lock);
        if (run.accept_event >= 0) {
            const std::uint64_t one = 1;
            // A full counter (never in practice) still leaves the event readable.
            [[maybe_unused]] const ssize_t written = ::write(run.accept_event, &one, sizeof one);
        }
    }
    std::lock_guard<std::recursive_mutex> hold(state_lock());
    if (server_state() == Running) {
        set_server_state(Stopped);
    }
}

void abort_all_transfers() {
    set_abort_flag('1');
    std::this_thread::sleep_for(std::chrono::milliseconds(timing().clear_ms));
    set_abort_flag('0');
}

void close_listener_at_exit() {
    // The window has sent Stop already; a listener still running owns its socket, and
    // closing a descriptor under it could close one the process has reused meanwhile.
    if (wait_for_listener_end(timing().old_listener_wait_ms)) {
        socket_t leftover = invalid_socket;
        {
            RunBook& run = book();
            std::lock_guard<std::mutex> hold(run.lock);
            leftover = run.listening_socket;
            run.listening_socket = invalid_socket;
            run.port = 0;
        }
        close_socket(leftover);
    }
    release_settings();
}

bool wait_for_listener_end(int timeout_ms) {
    RunBook& run = book();
    std::unique_lock<std::mutex> hold(run.lock);
    return run.listener_ended.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                       [&] { return !run.listener_running; });
}

int listening_port() {
    RunBook& run = book();
    std::lock_guard<std::mutex> hold(run.lock);
    return run.port;
}

}  // namespace tarnovex
