#pragma once
// Serves one accepted client until its connection ends: a loop of exchanges, each reading a
// request, forwarding it, relaying the response, then keeping the connection or ending it.
#include "engine/listener.h"

namespace tarnovex {

// Thread body; takes ownership of `start` and ends the thread itself.
void connection_handler(ClientStart* start);

}  // namespace tarnovex
