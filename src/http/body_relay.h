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
//
// Size lines are read from the server a byte at a time, so nothing of the next response is
// ever taken. A chunk extension (";name=value") is ignored; a size word that is not wholly
// hexadecimal, or does not fit, ends the relay without a message; one of 100 characters or
// more, a line past 100 bytes, no word, or a line the server never finishes gives
// "chunked error\n". After the last chunk, "0" and header_end are sent and the trailer is
// read up to its blank line (never relayed, given up past header_capacity bytes), so that a
// kept upstream connection starts clean. Chunks are re-emitted: the plain relay keeps the
// size word of a chunk it has whole in hand and cuts others into reads of at most 4094
// bytes; the filtered one frames each neutraliser output and each flushed carry by its own
// length. Only the filtered relay adds what it receives to bytes_in_total.
int relay_chunked_body(socket_t client, socket_t server, char* body_head, int body_head_count,
                       const char* header_end, char* message);
int relay_chunked_body_filtered(socket_t client, socket_t server, char* body_head,
                                int body_head_count, const char* header_end, char* message,
                                const TagSwitchList& tug_job);

// 0 done (count reached or time-out); 1 the server closed; -1 failure ("no3", "no4a",
// "no4b", or "TARNOVEX Error\n" from the neutraliser). remaining < 0 means no
// Content-Length; 0 means the body head is the whole body. The body head is the first piece;
// every piece is counted bytes (a NUL passes unchanged) and what is read is added to
// bytes_in_total. read_buffer needs counted_block_size + 1 bytes.
int relay_html_body_filtered(socket_t client, socket_t server, char* read_buffer,
                             const char* body_head, int body_head_count, int* remaining,
                             char* message, const TagSwitchList& tug_job);

// The whole body came with the header: neutralise and send it in one piece. 1 (also for an
// empty body); -1 with "no3". A tag opener with no '>' after it is left open. A body longer
// than a body head is neutralised and sent in segments, each cut behind a '>', so none of it
// is lost.
int filter_body_in_hand(socket_t client, const char* body_head, int body_head_count, char* message,
                        const TagSwitchList& tug_job);

}  // namespace tarnovex
