// The pool of handler threads: the hand-over from the listener, and a thread's life between
// its clients.
#include "engine/handler_pool.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "common/timing.h"
#include "engine/client_connection.h"
#include "engine/connection_handler.h"

namespace tarnovex {
namespace {

// Clients handed over but not yet taken: never more than the threads parked, so a ring of
// parked_handler_limit entries always has room.
struct Pool {
    std::mutex lock;
    std::condition_variable handed;
    ClientStart* waiting[parked_handler_limit] = {};
    int first_waiting = 0;
    int waiting_count = 0;
    int parked = 0;
    long made = 0;
};

// Never destroyed: a parked thread may still wait on it while the process ends.
Pool& pool() {
    static Pool* const only = new Pool;
    return *only;
}

// Counts the handler's end and waits for the next client; null when the wait ran out or the
// pool has threads enough parked. The thread is parked before its end is counted, so a
// client that comes once live_handlers() has dropped finds it. The wait reads nothing but
// the pool.
ClientStart* park(int idle_ms) {
    Pool& p = pool();
    std::unique_lock<std::mutex> hold(p.lock);
    if (p.parked >= parked_handler_limit) {
        note_handler_ended();
        return nullptr;
    }
    ++p.parked;
    note_handler_ended();
    const bool handed = p.handed.wait_for(hold, std::chrono::milliseconds(idle_ms),
                                          [&] { return p.waiting_count > 0; });
    --p.parked;
    if (!handed) {
        return nullptr;
    }
    ClientStart* start = p.waiting[p.first_waiting];
    p.waiting[p.first_waiting] = nullptr;
    p.first_waiting = (p.first_waiting + 1) % parked_handler_limit;
    --p.waiting_count;
    return start;
}

void pooled_handler(ClientStart* first) {
    // Kept from one client to the next: the record is large, and serve_client clears it.
    std::unique_ptr<ClientConnection> record;
    for (ClientStart* start = first; start != nullptr;) {
        if (!record) {
            record.reset(new (std::nothrow) ClientConnection);
        }
        // Read before the client is served: once the handler has counted the client's end, a
        // test may set the table back.
        const int idle_ms = timing().handler_idle_ms;
        serve_client(start, record.get());
        start = park(idle_ms);
    }
}

}  // namespace

bool hand_to_pooled_handler(ClientStart* start) {
    note_handler_starting();
    Pool& p = pool();
    {
        std::unique_lock<std::mutex> hold(p.lock);
        if (p.parked > p.waiting_count) {
            const int slot = (p.first_waiting + p.waiting_count) % parked_handler_limit;
            p.waiting[slot] = start;
            ++p.waiting_count;
            hold.unlock();
            p.handed.notify_one();
            return true;
        }
    }
    try {
        std::thread(pooled_handler, start).detach();
    } catch (const std::system_error&) {
        note_handler_not_started();
        return false;
    }
    std::lock_guard<std::mutex> hold(p.lock);
    ++p.made;
    return true;
}

HandlerPoolFigures handler_pool_figures() {
    Pool& p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    return {p.parked, p.made};
}

}  // namespace tarnovex
