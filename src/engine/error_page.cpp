#include "engine/error_page.h"

#include <cstring>

#include "common/bounded_text.h"
#include "net/transfers.h"

namespace tarnovex {
namespace {

constexpr int escaped_capacity = message_capacity * error_page_longest_reference + 1;

// The message can carry text from the client's request (a host name), so it must not be able
// to add markup to the page.
int escape_html(const char* message, char* escaped) {
    const int length = static_cast<int>(length_bounded(message, message_capacity));
    int used = 0;
    for (int i = 0; i < length; ++i) {
        const char* reference = nullptr;
        switch (message[i]) {
            case '<':
                reference = "&lt;";
                break;
            case '>':
                reference = "&gt;";
                break;
            case '&':
                reference = "&amp;";
                break;
            case '"':
                reference = "&quot;";
                break;
            default:
                // An ordinary character goes straight to the next round, past the reference copy
                // below: "a<b" takes used from 1 to 5 to 6 and gives "a&lt;b".
                escaped[used++] = message[i];
                continue;
        }
        const int n = static_cast<int>(std::strlen(reference));
        std::memcpy(escaped + used, reference, static_cast<std::size_t>(n));
        used += n;
    }
    escaped[used] = '\0';
    return used;
}

int send_text(Stream client, const char* text) {
    return send_all(client, text, static_cast<int>(std::strlen(text)));
}

}  // namespace

void send_error_page(Stream client, const char* message) {
    if (send_text(client, error_page_status_and_header) == 1) {
        send_text(client, error_page_head);
    }
    char escaped[escaped_capacity];
    const int length = escape_html(message != nullptr ? message : "", escaped);
    send_all(client, escaped, length);
    send_text(client, error_page_tail);
}

int compose_error_page(const char* message, char (&page)[error_page_capacity]) {
    char escaped[escaped_capacity];
    escape_html(message != nullptr ? message : "", escaped);
    return static_cast<int>(format_bounded(page, sizeof page, "%s%s%s%s",
                                           error_page_status_and_header, error_page_head, escaped,
                                           error_page_tail));
}

}  // namespace tarnovex
