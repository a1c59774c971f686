#pragma once
// Serves one accepted client until its connection ends: a loop of exchanges, each reading a
// request, forwarding it, relaying the response, then keeping the connection or ending it.
#include "engine/listener.h"

namespace tarnovex {

struct ClientConnection;

// Runs on a thread of the pool (engine/handler_pool.h), which keeps `record` from one client
// to the next: serves the client of `start` (and takes ownership of `start`) in `record`,
// which it first clears to the state a new record has, and counts nothing; the caller counts
// the handler's end with note_handler_ended. A null record (none could be made) closes the
// client.
void serve_client(ClientStart* start, ClientConnection* record);

// Handlers are detached, so nobody can join them: whoever starts one counts it first with
// note_handler_starting (and takes it back with note_handler_not_started when the thread
// could not be made), and a pooled thread counts its end with note_handler_ended as it
// parks, from where it touches nothing but the pool. A count of 0 therefore means no handler
// touches anything any more.
void note_handler_starting();
void note_handler_not_started();
void note_handler_ended();
int live_handlers();

}  // namespace tarnovex
