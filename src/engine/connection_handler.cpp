// Placeholder until the connection handler lands: an admitted client is closed at once.
#include "engine/connection_handler.h"

namespace tarnovex {

void connection_handler(ClientStart* start) {
    close_socket(start->socket);
    delete start;
}

}  // namespace tarnovex
