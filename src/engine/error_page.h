#pragma once
#include "common/results.h"
#include "net/stream.h"

namespace tarnovex {

inline constexpr char error_page_status_and_header[] = "HTTP/1.0 500 InternalServerError\r\n\r\n";
inline constexpr char error_page_head[] = "<html><head><title>Proxy Error</title></head>\r\n<body>";
inline constexpr char error_page_tail[] = "</body></html>\r\n";

// The longest reference written for one character of the message ("&quot;").
constexpr int error_page_longest_reference = 6;
// Bytes of the page for a message of a whole message buffer made of that character,
// terminating zero included.
constexpr int error_page_capacity =
    static_cast<int>(sizeof error_page_status_and_header + sizeof error_page_head +
                     sizeof error_page_tail) -
    3 + message_capacity * error_page_longest_reference + 1;

// Sends "HTTP/1.0 500 InternalServerError" with a small page holding the message,
// HTML-escaped (<, >, & and the double quote).
void send_error_page(Stream client, const char* message);

// The bytes send_error_page sends for `message`, written whole into `page` and terminated;
// returns their count.
int compose_error_page(const char* message, char (&page)[error_page_capacity]);

}  // namespace tarnovex
