#pragma once
// Server lifecycle: start, the listener thread that admits clients, Stop, Clear, and the
// tear-down at exit. The run book's lock is at the bottom of common/lock_order.h.
#include "net/socket_layer.h"

namespace tarnovex {

constexpr int listen_backlog = 32;

// Everything one run of the listener owns: it closes exactly this socket and this event
// when it ends, never those of a later run.
struct ListenerStart {
    socket_t socket;
    char bind_mode[64];
    int accept_event;  // eventfd that stop_server signals; -1 when none was made
    char port[8];      // TARN_PORT as read at the start, shown in the start message
    int bind_error;    // errno of the failed bind when socket is invalid_socket; 0 unknown
};

struct ClientStart {
    socket_t socket;
    char client_address[128];
    // The listener's own accepts come non-blocking and without send delay (Linux hands an
    // accepted socket the listening socket's TCP_NODELAY); the handler sets both otherwise.
    bool socket_ready;
};

// "Start Server": 1 when started or already running, -1 on failure.
int start_server();
// Copies LOCAL_OR_PASSIVE into bind_mode (64 bytes) under the settings lock.
void read_bind_mode(char* bind_mode);
// The bound listening socket, or invalid_socket. The first form reads TARN_PORT under the
// settings lock; start_server uses the second with the port its short thread copied, so the
// window thread never waits for that lock. On failure *error (when given) gets the errno
// that says why, EINVAL for a port that is not one.
socket_t open_listener(const char* bind_mode);
socket_t open_listener(const char* bind_mode, const char* port, int* error = nullptr);
void listener_loop(ListenerStart start);
// "Stop Server" and "Clear" bodies; the window runs them on workers.
void stop_server();
void abort_all_transfers();
void close_listener_at_exit();

// Waits (bounded by timing().old_listener_wait_ms) for a listener thread to end; true when
// none is running. Tests use it to sequence starts.
bool wait_for_listener_end(int timeout_ms);

// The port the listener is bound to now (0 when none); tests bind to port 0 via TARN_PORT.
int listening_port();

}  // namespace tarnovex
