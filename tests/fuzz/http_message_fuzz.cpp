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
        if (::memmem(data, static_cast<std::size_t>(count), form, std::strlen(form)) !=
            nullptr) {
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

void request_side(char* received, const char* header_end, int count, bool to_proxy,
                  bool force_10) {
    auto line = fuzz::buffer(line_buffer_size);
    auto headers = fuzz::buffer(header_block_size);
    auto body_head = fuzz::buffer(body_head_size);
    if (split_first_line(received, header_end, line.get(), headers.get(), count) != 1) {
        return;
    }
    if (normalize_request_line(header_end, line.get()) != 1) {
        return;
    }
    if (force_10) {
        force_http10_request_line(header_end, line.get());
    }
    split_body_head(header_end, headers.get(), body_head.get(), count);
    if (!block_is_whole(headers.get(), header_end)) {
        return;
    }
    ask_every_scanner(headers.get(), header_end);
    int content_length = 0;
    bool chunked = false;
    examine_request_framing(headers.get(), header_end, &content_length, &chunked);
    remove_header_field(headers.get(), "User-Agent", "User-agent", "user-agent", "USER-AGENT",
                        header_end);
    edit_header_field(headers.get(), "add", "User-Agent", "User-Agent", "User-Agent",
                      "User-Agent", "fuzz/1", header_end);
    remove_field_any_case(headers.get(), header_end, "Content-Length");

    auto host = fuzz::buffer(host_buffer_size);
    auto port = fuzz::buffer(port_text_capacity);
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
    }
}

void response_side(char* received, const char* header_end, int count) {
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
    ask_every_scanner(headers.get(), header_end);
    remove_header_field(headers.get(), "Set-Cookie", "set-cookie", "SET-COOKIE", "Set-cookie",
                        header_end);
    remove_header_field(headers.get(), "Content-Length", "Content-length", "content-length",
                        "CONTENT-LENGTH", header_end);
    edit_header_field(headers.get(), "add", "Connection", "Connection", "Connection",
                      "Connection", "close", header_end);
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
        response_side(received.get(), header_end, count);
    } else {
        request_side(received.get(), header_end, count, (mode & 2) != 0, (mode & 4) != 0);
    }
    return 0;
}
