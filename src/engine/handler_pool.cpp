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

// Where one parked thread waits. The listener writes the client into `start` under the
// slot's own lock and wakes the thread once it has let go of that lock, so that the thread it
// wakes never waits for a lock in turn. Slots belong to the pool, which is never destroyed,
// so a wake-up that comes late touches nothing freed.
struct Slot {
    std::mutex lock;
    std::condition_variable handed;
    ClientStart* start = nullptr;
};

// The parked threads' slots, the one parked last on top: the listener wakes that one, whose
// core and caches are likeliest still warm, and the threads it leaves below wait out their
// time and end, so the pool shrinks to what the load needs.
struct Pool {
    std::mutex lock;
    Slot slots[parked_handler_limit];
    int parked[parked_handler_limit] = {};  // slot numbers
    int parked_count = 0;
    int unused[parked_handler_limit] = {};  // slot numbers
    int unused_count = 0;
    long made = 0;
    Pool() {
        for (int slot = parked_handler_limit - 1; slot >= 0; --slot) {
            unused[unused_count++] = slot;
        }
    }
};

// Never destroyed: a parked thread may still wait in it while the process ends.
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
    int number = 0;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        // A slot is parked, handed and not yet given back by its thread, or unused: with none
        // unused the pool has threads enough.
        if (p.unused_count == 0) {
            note_handler_ended();
            return nullptr;
        }
        number = p.unused[--p.unused_count];
        p.parked[p.parked_count++] = number;
        note_handler_ended();
    }
    Slot& slot = p.slots[number];
    std::unique_lock<std::mutex> waiting(slot.lock);
    if (!slot.handed.wait_for(waiting, std::chrono::milliseconds(idle_ms),
                              [&] { return slot.start != nullptr; })) {
        waiting.unlock();
        {
            std::lock_guard<std::mutex> hold(p.lock);
            int* const end = p.parked + p.parked_count;
            int* const at = std::find(p.parked, end, number);
            if (at != end) {
                std::copy(at + 1, end, at);
                --p.parked_count;
                p.unused[p.unused_count++] = number;
                return nullptr;
            }
        }
        // The listener took the slot as the wait ran out: its client is on the way.
        waiting.lock();
        slot.handed.wait(waiting, [&] { return slot.start != nullptr; });
    }
    ClientStart* const start = slot.start;
    slot.start = nullptr;
    waiting.unlock();
    std::lock_guard<std::mutex> hold(p.lock);
    p.unused[p.unused_count++] = number;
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
    Slot* taker = nullptr;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        if (p.parked_count > 0) {
            taker = &p.slots[p.parked[--p.parked_count]];
        }
    }
    if (taker != nullptr) {
        {
            std::lock_guard<std::mutex> hold(taker->lock);
            taker->start = start;
        }
        taker->handed.notify_one();
        return true;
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
