#pragma once
// Response bodies from server to client: the two chunked relays, which read every chunk-size
// line themselves and write the framing anew, and the two relays that pass text/html through
// the tag neutraliser.
#include "net/stream.h"
#include "settings/settings.h"

namespace tarnovex {

// 1 done: the last chunk went out (its trailer is read, never relayed); -1 failure. The
// chunks are read by ChunkedBodyReader (http/chunked_body.h), a byte at a time inside lines
// so nothing of the next response is ever taken. body_head is the connection's body-head
// buffer (body_head_size bytes) and holds body_head_count bytes in hand.
//
// The plain relay sends every chunk with the size word the server wrote and its data as it
// comes, so no chunk is ever framed shorter than its size line said; the filtered one frames
// each neutraliser output and each flushed carry by its own length. header_end is the
// server's blank line: its size lines and trailer are read with its line end, while every
// line the relays write ends with CR LF. Only the filtered relay adds what it receives to
// bytes_in_total.
//
// Failures, once part of the body may have gone out: a size that is not a hexadecimal
// number or does not fit (no message); a broken size line or data end ("chunked error\n");
// the server closing or going silent before the last chunk (1668, "%s\n"); a send to the
// client that did not go whole, timed out or failed (1670). The client then must see the
// connection end, not a next response. Chunk data goes on as it arrives.
// *ended_exactly (when given) tells whether the body ended exactly with its blank line and no
// byte behind it in hand: only then may the server connection serve another request.
int relay_chunked_body(Stream client, Stream server, char* body_head, int body_head_count,
                       const char* header_end, char* message, bool* ended_exactly = nullptr);
int relay_chunked_body_filtered(Stream client, Stream server, char* body_head, int body_head_count,
                                const char* header_end, char* message, const TagSwitchList& tug_job,
                                bool* ended_exactly = nullptr, bool hide_content = false);

// 0 done (count reached or time-out); 1 the server closed; -1 failure: a send that did not
// go whole, timed out or failed, of a neutralised piece ("no3"), of a flushed carry ("no4a")
// or of the last carry ("no4b"), or "TARNOVEX Error\n" from the neutraliser. Pieces go on as
// they arrive, each read of at most counted_block_size. remaining < 0 means no
// Content-Length; 0 means the body head is the whole body. The body head is the first piece;
// every piece is counted bytes (a NUL passes unchanged) and what is read is added to
// bytes_in_total. read_buffer needs counted_block_size + 1 bytes.
int relay_html_body_filtered(Stream client, Stream server, char* read_buffer, const char* body_head,
                             int body_head_count, int* remaining, char* message,
                             const TagSwitchList& tug_job, bool hide_content = false);

// The whole body came with the header: neutralise and send it in one piece. 1 (also for an
// empty body); -1 with "no3". A tag opener with no '>' after it is left open. A body longer
// than a body head is neutralised and sent in segments, each cut behind a '>', so none of it
// is lost.
int filter_body_in_hand(Stream client, const char* body_head, int body_head_count, char* message,
                        const TagSwitchList& tug_job, bool hide_content = false);

}  // namespace tarnovex
