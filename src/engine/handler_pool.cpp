// The pool of handler threads: the hand-over from the listener, and a thread's life between
// its clients.
#include "engine/handler_pool.h"

#include <algorithm>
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

// One parked thread: it waits on its own condition until the listener hands it a client.
struct Parked {
    std::condition_variable handed;
    ClientStart* start = nullptr;
};

// The parked threads, the one parked last on top: the listener wakes that one, whose core
// and caches are likeliest still warm, and the threads it leaves below wait out their time
// and end, so the pool shrinks to what the load needs.
struct Pool {
    std::mutex lock;
    Parked* parked[parked_handler_limit] = {};
    int parked_count = 0;
    long made = 0;
};

// Never destroyed: a parked thread may still wait in it while the process ends.
Pool& pool() {
    static Pool* const only = new Pool;
    return *only;
}

// Counts the handler's end and waits for the next client; null when the wait ran out or the
// pool has threads enough parked. The thread is parked before its end is counted, so a
// client that comes once live_handlers() has dropped finds it. The wait reads nothing but
// the pool and its own record.
ClientStart* park(int idle_ms) {
    Pool& p = pool();
    std::unique_lock<std::mutex> hold(p.lock);
    if (p.parked_count >= parked_handler_limit) {
        note_handler_ended();
        return nullptr;
    }
    Parked self;
    p.parked[p.parked_count++] = &self;
    note_handler_ended();
    if (self.handed.wait_for(hold, std::chrono::milliseconds(idle_ms),
                             [&] { return self.start != nullptr; })) {
        return self.start;
    }
    // Not handed a client, so still among the parked: it leaves their list.
    Parked** const end = p.parked + p.parked_count;
    Parked** const at = std::find(p.parked, end, &self);
    if (at != end) {
        std::copy(at + 1, end, at);
        --p.parked_count;
    }
    return nullptr;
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
        std::lock_guard<std::mutex> hold(p.lock);
        if (p.parked_count > 0) {
            Parked* const taker = p.parked[--p.parked_count];
            taker->start = start;
            // Under the lock: once it is released the taker may return, and its record with it.
            taker->handed.notify_one();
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
    return {p.parked_count, p.made};
}

}  // namespace tarnovex
