// A received header block through the steps an exchange takes with it, request side or
// response side, with the buffer sizes of the connection record.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/client_connection.h"
#include "fuzz_support.h"
#include "http/header_rules.h"
#include "http/header_scan.h"
#include "http/request_line.h"

using namespace tarnovex;

namespace {

// The receiver's own choice of blank line: CR LF CR LF anywhere wins over LF LF, and that
// over CR CR.
const char* blank_line_of(const char* data, int count) {
    static const char* const forms[] = {"\r\n\r\n", "\n\n", "\r\r"};
    for (const char* form : forms) {
        if (::memmem(data, static_cast<std::size_t>(count), form, std::strlen(form)) != nullptr) {
            return form;
        }
    }
    return nullptr;
}

void ask_every_scanner(const char* block, const char* header_end) {
    find_content_length(block, header_end);
    is_text_html(block, header_end);
    is_chunked(block, header_end);
    has_connection_close(block, header_end);
    has_connection_keep_alive(block, header_end);
    has_proxy_connection_keep_alive(block, header_end);
}

// The line, the block and the body head together are the received bytes, none lost and
// none doubled, whenever the block came whole.
void check_nothing_lost(const std::uint8_t* original, int count, const char* line,
                        const char* headers, const char* body_head) {
    const std::size_t line_length = std::strlen(line);
    const std::size_t block_length = std::strlen(headers);
    const std::size_t total = static_cast<std::size_t>(count);
    if (line_length + block_length > total) {
        __builtin_trap();
    }
    const std::size_t body_length = total - line_length - block_length;
    if (std::memcmp(original, line, line_length) != 0 ||
        std::memcmp(original + line_length, headers, block_length) != 0 ||
        std::memcmp(original + line_length + block_length, body_head, body_length) != 0) {
        __builtin_trap();
    }
}

void request_side(const std::uint8_t* original, char* received, const char* header_end, int count,
                  bool to_proxy, bool force_10) {
    auto line = fuzz::buffer(line_buffer_size);
    auto headers = fuzz::buffer(header_block_size);
    auto body_head = fuzz::buffer(body_head_size);
    if (split_first_line(received, header_end, line.get(), headers.get(), count) != 1) {
        return;
    }
    const int first_line_length = static_cast<int>(std::strlen(line.get()));
    auto as_received = fuzz::buffer(line_buffer_size);
    std::memcpy(as_received.get(), line.get(), static_cast<std::size_t>(first_line_length));
    if (normalize_request_line(header_end, line.get()) != 1) {
        return;
    }
    // A normalised line is already in its normal form.
    auto again = fuzz::buffer(line_buffer_size);
    std::strcpy(again.get(), line.get());
    if (normalize_request_line(header_end, again.get()) != 1 ||
        std::strcmp(again.get(), line.get()) != 0) {
        __builtin_trap();
    }
    if (force_10) {
        force_http10_request_line(header_end, line.get());
    }
    split_body_head(header_end, headers.get(), body_head.get(), count);
    if (!block_is_whole(headers.get(), header_end)) {
        return;
    }
    check_nothing_lost(original, count, as_received.get(), headers.get(), body_head.get());
    ask_every_scanner(headers.get(), header_end);
    int content_length = 0;
    bool chunked = false;
    examine_request_framing(headers.get(), header_end, &content_length, &chunked);
    remove_header_field(headers.get(), "User-Agent", "User-agent", "user-agent", "USER-AGENT",
                        header_end);
    edit_header_field(headers.get(), "add", "User-Agent", "User-Agent", "User-Agent", "User-Agent",
                      "fuzz/1", header_end);
    remove_field_any_case(headers.get(), header_end, "Content-Length");
    if (std::strlen(headers.get()) > static_cast<std::size_t>(header_write_bound) ||
        std::strlen(line.get()) > static_cast<std::size_t>(line_write_bound)) {
        __builtin_trap();
    }

    auto host = fuzz::buffer(host_buffer_size);
    // The functions promise to fit the smaller port buffer of their own header.
    auto port = fuzz::buffer(port_buffer_size);
    if (to_proxy) {
        // The upstream address is a setting of at most 254 characters; the request line
        // stands in for it here so that colons and lengths vary.
        auto proxy_address = fuzz::buffer(255);
        std::strncpy(proxy_address.get(), line.get(), 254);
        split_host_port(host.get(), port.get(), proxy_address.get());
        return;
    }
    if (to_origin_form(line.get(), host.get(), port.get(), header_end) == 1) {
        set_host_field(headers.get(), header_end, host.get());
        if (std::strlen(line.get()) > static_cast<std::size_t>(line_write_bound) ||
            std::strlen(headers.get()) > static_cast<std::size_t>(header_write_bound)) {
            __builtin_trap();
        }
    }
}

void response_side(const std::uint8_t* original, char* received, const char* header_end,
                   int count) {
    auto status = fuzz::buffer(line_buffer_size);
    auto headers = fuzz::buffer(header_block_size);
    auto body_head = fuzz::buffer(body_head_size);
    if (split_first_line(received, header_end, status.get(), headers.get(), count) != 1) {
        return;
    }
    split_body_head(header_end, headers.get(), body_head.get(), count);
    if (!block_is_whole(headers.get(), header_end)) {
        return;
    }
    check_nothing_lost(original, count, status.get(), headers.get(), body_head.get());
    ask_every_scanner(headers.get(), header_end);
    remove_header_field(headers.get(), "Set-Cookie", "set-cookie", "SET-COOKIE", "Set-cookie",
                        header_end);
    remove_header_field(headers.get(), "Content-Length", "Content-length", "content-length",
                        "CONTENT-LENGTH", header_end);
    edit_header_field(headers.get(), "add", "Connection", "Connection", "Connection", "Connection",
                      "close", header_end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in{data, size};
    const std::uint8_t mode = in.byte();
    const int count = static_cast<int>(in.size < header_capacity ? in.size : header_capacity);
    auto received = fuzz::buffer(header_buffer_size);
    std::memcpy(received.get(), in.data, static_cast<std::size_t>(count));
    received[count] = '\0';
    const char* found = blank_line_of(received.get(), count);
    if (found == nullptr) {
        return 0;
    }
    char header_end[header_end_text_capacity] = {};
    std::strcpy(header_end, found);
    if (mode & 1) {
        response_side(in.data, received.get(), header_end, count);
    } else {
        request_side(in.data, received.get(), header_end, count, (mode & 2) != 0, (mode & 4) != 0);
    }
    return 0;
}
