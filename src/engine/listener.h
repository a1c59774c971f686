#pragma once
// Server lifecycle: start, the listener thread that admits clients, Stop, Clear, and the
// tear-down at exit.
#include "engine/socket_layer.h"

namespace tarnovex {

constexpr int listen_backlog = 32;

struct ListenerStart {
    socket_t socket;
    char bind_mode[64];
};

struct ClientStart {
    socket_t socket;
    char client_address[128];
};

// "Start Server": 1 when started or already running, -1 on failure.
int start_server();
// Copies LOCAL_OR_PASSIVE into bind_mode (64 bytes) under the settings lock.
void read_bind_mode(char* bind_mode);
// The bound listening socket, or invalid_socket.
socket_t open_listener(const char* bind_mode);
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
