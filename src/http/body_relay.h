#pragma once
// Response bodies from server to client: the two chunked relays, which read every chunk-size
// line themselves and write the framing anew, and the two relays that pass text/html through
// the tag neutraliser.
#include "engine/socket_layer.h"
#include "settings/settings.h"

namespace tarnovex {

// 1 done (last chunk relayed and its trailer read, the server closed, or a read yielded
// nothing); -1 failure ("chunked error\n", 1670, or no message for a bad size word).
// body_head is the connection's body-head buffer (body_head_size bytes), used as the working
// buffer; body_head_count its byte count.
int relay_chunked_body(socket_t client, socket_t server, char* body_head, int body_head_count,
                       const char* header_end, char* message);
int relay_chunked_body_filtered(socket_t client, socket_t server, char* body_head,
                                int body_head_count, const char* header_end, char* message,
                                const TagSwitchList& tug_job);

// 0 done (count reached or time-out); 1 the server closed; -1 failure ("no3", "no4a",
// "no4b"). remaining < 0 means no Content-Length.
int relay_html_body_filtered(socket_t client, socket_t server, char* read_buffer,
                             const char* body_head, int body_head_count, int* remaining,
                             char* message, const TagSwitchList& tug_job);

// The whole body came with the header: neutralise and send it in one piece. 1 (also for an
// empty body); -1 with "no3".
int filter_body_in_hand(socket_t client, const char* body_head, int body_head_count,
                        char* message, const TagSwitchList& tug_job);

}  // namespace tarnovex
