#pragma once
// Serves one accepted client until its connection ends: a loop of exchanges, each reading a
// request, forwarding it, relaying the response, then keeping the connection or ending it.
#include "engine/listener.h"

namespace tarnovex {

// Thread body; takes ownership of `start` and ends the thread itself.
void connection_handler(ClientStart* start);

// Handlers are detached, so nobody can join them: whoever starts one counts it first with
// note_handler_starting (and takes it back with note_handler_not_started when the thread
// could not be made); connection_handler counts its own end as the very last thing it does.
// A count of 0 therefore means no handler touches anything any more.
void note_handler_starting();
void note_handler_not_started();
int live_handlers();

}  // namespace tarnovex
