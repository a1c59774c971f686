#pragma once
// The relay of a CONNECT tunnel: two streams, one each way, moved untouched between the
// client and the upstream until both have ended.
//
// Both sockets are non-blocking and watched by one poll. Each direction has one block of
// tunnel_block_size bytes (a kernel pipe moved by splice, or memory where splice is refused):
// a block is read only while the one before it has gone out whole,
// so a reader that stalls stops the reads from the other side and no buffer grows. A side
// that ends its sending (a receive of 0) has that end passed on as a shutdown of sending
// towards the other side, once what it sent before has gone. The relay ends when both
// directions have ended, when either side fails or resets, when nothing has moved for
// timing().tunnel_idle_ms, when a Clear raises the abort flag, or when the server stops. Nothing
// but the peers' own bytes is ever written into either stream.
#include "net/socket_layer.h"

namespace tarnovex {

constexpr int tunnel_block_size = 64 * 1024;

enum class TunnelEnd {
    both_done,  // each side ended its sending and everything sent was delivered
    failed,     // a receive or send failed (a reset, a peer gone while bytes were due)
    idle,       // nothing moved for the idle time
    aborted,    // a Clear
    stopped,    // the server was stopped
};

struct TunnelResult {
    TunnelEnd end;
    long long to_upstream;  // bytes delivered from the client to the upstream
    long long to_client;    // bytes delivered from the upstream to the client
};

// Relays until the tunnel ends. early/early_count: bytes of the client's that came behind
// its CONNECT head (at most tunnel_block_size), sent to the upstream first. Bytes are added
// to the byte totals as they are delivered (towards the upstream as sent, towards the client
// as received).
TunnelResult relay_tunnel(socket_t client, socket_t upstream, const char* early, int early_count);

}  // namespace tarnovex
