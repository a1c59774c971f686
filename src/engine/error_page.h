#pragma once
#include "net/socket_layer.h"

namespace tarnovex {

// Sends "HTTP/1.0 500 InternalServerError" with a small page holding the message,
// HTML-escaped (<, >, & and the double quote).
void send_error_page(socket_t client, const char* message);

}  // namespace tarnovex
