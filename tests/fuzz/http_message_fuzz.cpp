// A received header block through the steps an exchange takes with it, request side or
// response side, with the buffer sizes of the connection record: the strict head check
// first, then the split, the scanners, the edits and the framing fields put back.
//
// The first byte picks the path:
//   bit 0     response (else request)
//   bit 1     request to an upstream proxy (else direct)
//   bit 2     request forced to HTTP/1.0
//   bits 3-4  the framing asked of the edited block: 0 what the handler would ask, 1 none,
//             2 a length, 3 chunks
//   bit 5     framing lines in other letter cases added first, as a header rule may add them
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/texts.h"
#include "fuzz_support.h"
#include "http/field_section.h"
#include "http/header_edits.h"
#include "http/header_scan.h"
#include "http/line_ends.h"
#include "http/request_line.h"
#include "net/transfers.h"

using namespace tarnovex;

namespace {

void ask_every_question(const char* block, const char* header_end) {
    is_text_html(block, header_end);
    asks_keep_alive(block, header_end, "Connection");
    asks_keep_alive(block, header_end, "Proxy-Connection");
}

// `lowered` is in lower case already.
bool same_ignoring_case(std::string_view name, std::string_view lowered) {
    if (name.size() != lowered.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
        if (c != lowered[i]) {
            return false;
        }
    }
    return true;
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// After a removal no line of the field is left, in any letter case.
void check_removed(const char* block, const char* header_end, std::string_view lowered) {
    FieldWalk walk(block, header_end);
    BlockField field;
    while (walk.next(&field)) {
        if (same_ignoring_case(field.name, lowered)) {
            __builtin_trap();
        }
    }
}

// The split keeps exactly the bytes the checker measured: the first line, then the field
// lines and the blank line, then the body head; none lost and none doubled.
void check_split(const std::uint8_t* original, int count, const MessageHead& head,
                 const char* line_as_received, const char* block, const char* body_head) {
    const std::size_t line_length = std::strlen(line_as_received);
    const std::size_t block_length = std::strlen(block);
    if (line_length != static_cast<std::size_t>(head.first_line_length) ||
        line_length + block_length != static_cast<std::size_t>(head.head_length)) {
        __builtin_trap();
    }
    const std::size_t body_length = static_cast<std::size_t>(count - head.head_length);
    if (std::memcmp(original, line_as_received, line_length) != 0 ||
        std::memcmp(original + line_length, block, block_length) != 0 ||
        std::memcmp(original + head.head_length, body_head, body_length) != 0) {
        __builtin_trap();
    }
}

// The first line and the block as they would be sent, ending with the blank line.
void check_ends_with_blank_line(const char* line, const char* block, const char* header_end) {
    const std::string sent = std::string(line) + block;
    if (!ends_with(sent, header_end)) {
        __builtin_trap();
    }
}

// A header rule may add framing lines in letter cases of its own; the framing put back
// afterwards must not leave any of them behind.
void add_disguised_framing(char* block, const char* header_end) {
    edit_header_field(block, text(word_add), "transfer-encoding", "", "", "", "chunked",
                      header_end);
    edit_header_field(block, text(word_add), "CONTENT-LENGTH", "", "", "", "7", header_end);
    edit_header_field(block, text(word_add), "Content-length", "", "", "", "5, 5", header_end);
}

struct Asked {
    Framing framing;
    int content_length;
};

Asked asked_framing(std::uint8_t mode, Framing handler_choice, int handler_length,
                    int body_head_count) {
    switch ((mode >> 3) & 3) {
        case 1:
            return {Framing::none, -1};
        case 2:
            return {Framing::length, handler_length >= 0 ? handler_length : body_head_count};
        case 3:
            return {Framing::chunked, -1};
        default:
            return {handler_choice, handler_length};
    }
}

// Puts the framing back and reads the head that would go out once more: it must be one the
// checker accepts, framed exactly as asked.
void restore_and_check_framing(const char* line, char* block, const char* header_end,
                               MessageKind kind, const Asked& asked) {
    if (restore_framing_fields(block, header_end, asked.framing, asked.content_length) != 1) {
        // Only a block at its bound may refuse the line; a received head is far from it.
        __builtin_trap();
    }
    if (std::strlen(block) > static_cast<std::size_t>(header_write_bound)) {
        __builtin_trap();
    }
    check_ends_with_blank_line(line, block, header_end);
    const std::string sent = std::string(line) + block;
    const MessageHead again = check_message_head(sent.data(), static_cast<int>(sent.size()), kind);
    if (again.verdict != HeadVerdict::ok || again.head_length != static_cast<int>(sent.size())) {
        __builtin_trap();
    }
    const bool right =
        (asked.framing == Framing::none && again.content_length < 0 && !again.chunked) ||
        (asked.framing == Framing::length && again.content_length == asked.content_length &&
         !again.chunked) ||
        (asked.framing == Framing::chunked && again.chunked && again.content_length < 0);
    if (!right) {
        __builtin_trap();
    }
    // The framing line that goes out is spelt the one way every reader takes it.
    const std::string_view line_end(again.line_end);
    const std::string length_line = "Content-Length: " + std::to_string(asked.content_length);
    std::size_t at = static_cast<std::size_t>(again.first_line_length);
    while (at < sent.size()) {
        const std::size_t close = sent.find(line_end, at);
        const std::string_view field = std::string_view(sent).substr(at, close - at);
        const std::string_view name = field.substr(0, field.find(':'));
        if ((same_ignoring_case(name, "content-length") && field != length_line) ||
            (same_ignoring_case(name, "transfer-encoding") &&
             field != "Transfer-Encoding: chunked")) {
            __builtin_trap();
        }
        at = close + line_end.size();
    }
}

// The authority of an absolute http target, which the Host line must name.
std::string uri_authority(const char* request_line) {
    const std::string_view line(request_line);
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) {
        return {};
    }
    std::string_view target = line.substr(first + 1);
    target = target.substr(0, target.find(' '));
    constexpr std::string_view scheme = "http://";
    if (!target.starts_with(scheme)) {
        return {};
    }
    target.remove_prefix(scheme.size());
    return std::string(target.substr(0, target.find_first_of("/?#")));
}

void request_side(const std::uint8_t* original, char* received, int count, const MessageHead& head,
                  std::uint8_t mode) {
    char header_end[header_end_capacity] = {};
    std::strcpy(header_end, head.header_end);
    auto line = fuzz::buffer(line_buffer_size);
    auto headers = fuzz::buffer(header_block_size);
    auto body_head = fuzz::buffer(body_head_size);
    if (split_first_line(received, header_end, line.get(), headers.get(), count) != 1) {
        __builtin_trap();
    }
    auto as_received = fuzz::buffer(line_buffer_size);
    std::strcpy(as_received.get(), line.get());
    split_body_head(header_end, headers.get(), body_head.get(), count);
    check_split(original, count, head, as_received.get(), headers.get(), body_head.get());
    check_ends_with_blank_line(line.get(), headers.get(), header_end);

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
    if ((mode & 4) != 0) {
        force_http10_request_line(header_end, line.get());
    }
    ask_every_question(headers.get(), header_end);
    remove_field_any_case(headers.get(), header_end, "User-Agent");
    check_removed(headers.get(), header_end, "user-agent");
    remove_field_any_case(headers.get(), header_end, "Cookie");
    check_removed(headers.get(), header_end, "cookie");
    edit_header_field(headers.get(), text(word_add), "User-Agent", "User-Agent", "User-Agent",
                      "User-Agent", "fuzz/1", header_end);
    if ((mode & 4) != 0) {
        remove_field_any_case(headers.get(), header_end, "Proxy-Connection");
        remove_field_any_case(headers.get(), header_end, "Keep-Alive");
        remove_field_any_case(headers.get(), header_end, "Connection");
        edit_header_field(headers.get(), text(word_add), "Connection", "Connection", "Connection",
                          "Connection", "close", header_end);
    }

    const bool to_proxy = (mode & 2) != 0;
    if (to_proxy) {
        auto host = fuzz::buffer(host_buffer_size);
        // The functions promise to fit the smaller port buffer of their own header.
        auto port = fuzz::buffer(port_buffer_size);
        // The upstream address is a setting of at most 254 characters; the request line
        // stands in for it here so that colons and lengths vary.
        auto proxy_address = fuzz::buffer(255);
        std::strncpy(proxy_address.get(), line.get(), 254);
        split_host_port(host.get(), port.get(), proxy_address.get());
    }
    // The target is read the same way for both forms it goes out in.
    auto host = fuzz::buffer(host_buffer_size);
    auto port = fuzz::buffer(port_buffer_size);
    auto authority = fuzz::buffer(authority_buffer_size);
    const std::string expected = uri_authority(line.get());
    const int read =
        to_proxy ? to_absolute_form(line.get(), host.get(), port.get(), header_end, authority.get())
                 : to_origin_form(line.get(), host.get(), port.get(), header_end, authority.get());
    if (read != 1) {
        return;
    }
    if (expected != authority.get()) {
        __builtin_trap();
    }
    set_host_field(headers.get(), header_end, authority.get());
    if (std::strlen(line.get()) > static_cast<std::size_t>(line_write_bound)) {
        __builtin_trap();
    }
    if ((mode & 32) != 0) {
        add_disguised_framing(headers.get(), header_end);
    }
    const int body_head_count = count - head.head_length;
    const Framing handler_choice = head.chunked               ? Framing::chunked
                                   : head.content_length >= 0 ? Framing::length
                                                              : Framing::none;
    const Asked asked = asked_framing(mode, handler_choice, head.chunked ? -1 : head.content_length,
                                      body_head_count);
    restore_and_check_framing(line.get(), headers.get(), header_end, MessageKind::request, asked);
}

void response_side(const std::uint8_t* original, char* received, int count, const MessageHead& head,
                   std::uint8_t mode) {
    char header_end[header_end_capacity] = {};
    std::strcpy(header_end, head.header_end);
    auto status = fuzz::buffer(line_buffer_size);
    auto headers = fuzz::buffer(header_block_size);
    auto body_head = fuzz::buffer(body_head_size);
    if (split_first_line(received, header_end, status.get(), headers.get(), count) != 1) {
        __builtin_trap();
    }
    split_body_head(header_end, headers.get(), body_head.get(), count);
    check_split(original, count, head, status.get(), headers.get(), body_head.get());
    check_ends_with_blank_line(status.get(), headers.get(), header_end);
    ask_every_question(headers.get(), header_end);
    remove_field_any_case(headers.get(), header_end, "Set-Cookie");
    check_removed(headers.get(), header_end, "set-cookie");
    const int content_length = head.chunked ? -1 : head.content_length;
    Framing handler_choice = head.chunked          ? Framing::chunked
                             : content_length >= 0 ? Framing::length
                                                   : Framing::none;
    if (is_text_html(headers.get(), header_end) && !head.chunked) {
        remove_field_any_case(headers.get(), header_end, "Connection");
        edit_header_field(headers.get(), text(word_add), "Connection", "Connection", "Connection",
                          "Connection", "close", header_end);
        handler_choice = Framing::none;
    }
    if ((mode & 32) != 0) {
        add_disguised_framing(headers.get(), header_end);
    }
    const Asked asked =
        asked_framing(mode, handler_choice, handler_choice == Framing::length ? content_length : -1,
                      count - head.head_length);
    restore_and_check_framing(status.get(), headers.get(), header_end, MessageKind::response,
                              asked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in{data, size};
    const std::uint8_t mode = in.byte();
    const int count = static_cast<int>(in.size < header_capacity ? in.size : header_capacity);
    auto received = fuzz::buffer(header_buffer_size);
    std::memcpy(received.get(), in.data, static_cast<std::size_t>(count));
    received[count] = '\0';
    const MessageKind kind = (mode & 1) != 0 ? MessageKind::response : MessageKind::request;
    // The handler goes no further with a head the checker refuses.
    const MessageHead as_received = check_message_head(received.get(), count, kind);
    if (as_received.verdict != HeadVerdict::ok) {
        return 0;
    }
    // It goes on in the standard form, which must read as the same head with the same body
    // bytes behind it, and must fit the receive buffer whatever the peer sent.
    int written = count;
    int head_length = as_received.head_length;
    if (write_head_with_crlf(received.get(), &written, &head_length, as_received.line_end,
                             header_buffer_size) != 1) {
        __builtin_trap();
    }
    const MessageHead head = check_message_head(received.get(), written, kind);
    if (head.verdict != HeadVerdict::ok || std::strcmp(head.header_end, standard_header_end) != 0 ||
        head.head_length != head_length || head.content_length != as_received.content_length ||
        head.chunked != as_received.chunked || head.field_count != as_received.field_count ||
        std::memcmp(received.get() + head_length, in.data + as_received.head_length,
                    static_cast<std::size_t>(count - as_received.head_length)) != 0) {
        __builtin_trap();
    }
    const std::string standard(received.get(), static_cast<std::size_t>(written));
    const auto* original = reinterpret_cast<const std::uint8_t*>(standard.data());
    if (kind == MessageKind::response) {
        response_side(original, received.get(), written, head, mode);
    } else {
        request_side(original, received.get(), written, head, mode);
    }
    return 0;
}
