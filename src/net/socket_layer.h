#pragma once
// The thin socket layer over POSIX: descriptors, non-blocking mode, and the one table that
// maps errno to the error numbers the user has always been shown (10035, 10038, ...).
namespace tarnovex {

using socket_t = int;
constexpr socket_t invalid_socket = -1;

// errno value -> the number shown to the user (EWOULDBLOCK 10035, EBADF/ENOTSOCK 10038,
// EADDRINUSE 10048, EACCES 10013, ECONNRESET 10054, ...). Unknown values map to
// 10000 + errno so they still differ from each other.
int socket_error_number(int errno_value);

// 1 on success, -1 on failure.
int set_non_blocking(socket_t socket);
// Closes a valid descriptor; an invalid one is ignored.
void close_socket(socket_t socket);
// shutdown() of one direction, ignoring errors (SHUT_RD / SHUT_WR).
void shutdown_receiving(socket_t socket);
void shutdown_sending(socket_t socket);

}  // namespace tarnovex
