#pragma once
// Questions asked of a header block. Every scanner tries a fixed list of four letter-case
// forms in order, takes only the first occurrence of each form, and counts it only at the
// start of the block or right after the last character of header_end (the line-start rule).
// None of them changes the block.
namespace tarnovex {

constexpr int body_head_size = 15000;

// Cuts the header block after its header_end and copies the bytes after it, as counted
// bytes (NULs included), into body_head, with a zero behind them. Always 1. The body-head
// count is received_count less the first line and the cut block; callers compute it, and
// body_head is defined only up to that count and its zero.
int split_body_head(const char* header_end, char* header_block, char* body_head,
                    int received_count);

// True when text[position] passes the line-start rule in block.
bool at_line_start(const char* block, const char* position, const char* header_end);

// Content-Length value; -1 when no form is found at a line start; -2 when the value is not
// followed by line_end or does not fit an int.
int find_content_length(const char* header_block, const char* header_end);
// 1 for a Content-Type of text/html, else 0.
int is_text_html(const char* header_block, const char* header_end);
// 1 when Transfer-Encoding's value begins with chunked, else -1.
int is_chunked(const char* header_block, const char* header_end);
// 1 for "Connection: close", else 0.
int has_connection_close(const char* header_block, const char* header_end);
// 1 when Connection's value begins with Keep-Alive, else -1.
int has_connection_keep_alive(const char* header_block, const char* header_end);
// 1 when Proxy-Connection's value begins with Keep-Alive, else -1.
int has_proxy_connection_keep_alive(const char* header_block, const char* header_end);

}  // namespace tarnovex
