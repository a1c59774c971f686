#include "net/socket_layer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tarnovex {
namespace {

struct ErrorNumber {
    int errno_value;
    int shown;
};

// The numbers users know from the program's texts and boxes; they must not change with the
// platform. A descriptor that was never opened (EBADF) reads as "not a socket", which is what
// a user sees after a failed bind.
constexpr ErrorNumber error_numbers[] = {
    {EINTR, 10004},        {EBADF, 10038},        {EACCES, 10013},       {EFAULT, 10014},
    {EINVAL, 10022},       {EMFILE, 10024},       {EWOULDBLOCK, 10035},  {EAGAIN, 10035},
    {EINPROGRESS, 10036},  {EALREADY, 10037},     {ENOTSOCK, 10038},     {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},     {EPROTOTYPE, 10041},   {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
    {EOPNOTSUPP, 10045},   {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},     {ENETUNREACH, 10051},  {ENETRESET, 10052},    {ECONNABORTED, 10053},
    {ECONNRESET, 10054},   {ENOBUFS, 10055},      {EISCONN, 10056},      {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061}, {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065}, {EPIPE, 10054},        {ENFILE, 10024},
};

// A send to a peer that has gone must come back as an error, never end the process. Sends use
// MSG_NOSIGNAL as well; this covers any write that does not.
struct IgnoreBrokenPipe {
    IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }
};
const IgnoreBrokenPipe ignore_broken_pipe;

}  // namespace

int socket_error_number(int errno_value) {
    for (const ErrorNumber& entry : error_numbers) {
        if (entry.errno_value == errno_value) {
            return entry.shown;
        }
    }
    return 10000 + errno_value;
}

int set_non_blocking(socket_t socket) {
    if (socket < 0) {
        return -1;
    }
    const int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0) {
        return -1;
    }
    if (::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        return -1;
    }
    return 1;
}

void close_socket(socket_t socket) {
    if (socket >= 0) {
        ::close(socket);
    }
}

void shutdown_receiving(socket_t socket) {
    if (socket >= 0) {
        ::shutdown(socket, SHUT_RD);
    }
}

void shutdown_sending(socket_t socket) {
    if (socket >= 0) {
        ::shutdown(socket, SHUT_WR);
    }
}

}  // namespace tarnovex
