// The records of the five logs: how each is built from what its producer passes.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/char_class.h"
#include "common/texts.h"
#include "logging/log_channels.h"
#include "logging/logs.h"

namespace tarnovex {
namespace {

// Builds each record as one complete string and hands it to append_log_record, which copies it
// into the log's pending text and flushes at the threshold. Header blocks pass line by line
// through append_header_block and append_masked_line, so credentials are replaced before the text
// reaches the shared buffer. Logs with a mode setting ask read_log_mode first and skip the work on
// '3'. Nothing is kept here between calls.
constexpr int header_record_start = 1415;
constexpr std::string_view pair_separator =
    "-----------------------------------------------------------------------\r\n";
// One fixed text for every value, so the log does not show how long the credentials were.
constexpr std::string_view credentials_mask = "****";

std::string_view view(const char* text) {
    // Null becomes an empty text, never a null pointer: log_access passes data() straight to "%s",
    // which needs a zero-terminated string.
    return text ? std::string_view(text) : "";
}

// Fields whose values are credentials; a log shows only their scheme word.
bool is_credentials_name(std::string_view name) {
    // Only the incoming name is folded to lower case below, so a name added here must be written
    // in lower case.
    constexpr std::string_view names[] = {"authorization", "proxy-authorization"};
    for (std::string_view wanted : names) {
        if (name.size() == wanted.size()) {
            bool same = true;
            for (std::size_t i = 0; i < name.size() && same; ++i) {
                char c = name[i];
                if (c >= 'A' && c <= 'Z') {
                    c = static_cast<char>(c - 'A' + 'a');
                }
                same = c == wanted[i];
            }
            if (same) {
                return true;
            }
        }
    }
    return false;
}

// Appends one header line (without its line end) to out, its credentials masked. Returns
// true when the line was a credentials field, whose folded continuation lines hide too.
bool append_masked_line(std::string& out, std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        out += line;
        return false;
    }
    std::size_t name_end = colon;
    // Blanks before the colon are not part of the name, so "Authorization : x" is recognised too.
    while (name_end > 0 && is_blank(line[name_end - 1])) {
        --name_end;
    }
    if (!is_credentials_name(line.substr(0, name_end))) {
        out += line;
        return false;
    }
    // Finds where the value, its first word and the text after that word begin. "Authorization:
    // Basic abc" gives value 15, scheme_end 20 and rest 21, and is logged as "Authorization: Basic
    // ****".
    std::size_t value = colon + 1;
    while (value < line.size() && is_blank(line[value])) {
        ++value;
    }
    std::size_t scheme_end = value;
    while (scheme_end < line.size() && !is_blank(line[scheme_end])) {
        ++scheme_end;
    }
    std::size_t rest = scheme_end;
    while (rest < line.size() && is_blank(line[rest])) {
        ++rest;
    }
    out += line.substr(0, value);
    if (rest < line.size()) {
        // A scheme word followed by its credentials.
        out += line.substr(value, scheme_end - value);
        out += ' ';
    }
    // A value of a single word may itself be the credential, so it is hidden whole:
    // "Authorization: abc" becomes "Authorization: ****". An empty value gets the mask as well.
    out += credentials_mask;
    return true;
}

// Appends a header block with the values of credentials fields replaced, keeping every line
// end exactly as it came (CR LF, LF or CR).
void append_header_block(std::string& out, std::string_view block) {
    bool in_credentials = false;
    std::size_t at = 0;
    while (at < block.size()) {
        std::size_t eol = block.find_first_of("\r\n", at);
        if (eol == std::string_view::npos) {
            eol = block.size();
        }
        std::size_t next = eol;
        // Steps over one line end, taking CR LF as a unit: for "A: b\r\n" eol is 4 and next is 6.
        // Even an empty line moves next forward, so the loop always ends.
        if (next < block.size()) {
            next +=
                (block[next] == '\r' && next + 1 < block.size() && block[next + 1] == '\n') ? 2 : 1;
        }
        std::string_view line = block.substr(at, eol - at);
        // A folded line keeps its first blank and loses the rest. in_credentials stays set, so
        // further folded lines are hidden too, until an empty line or a new field resets it.
        if (in_credentials && !line.empty() && is_blank(line[0])) {
            out += line[0];
            out += credentials_mask;
        } else {
            in_credentials = append_masked_line(out, line);
        }
        out += block.substr(eol, next - eol);
        at = next;
    }
}

// Removes up to `count` line-end characters from the end of a caller's line.
void cut_line_end(char* line, std::size_t count) {
    if (line == nullptr) {
        return;
    }
    std::size_t length = std::strlen(line);
    while (count > 0 && length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) {
        line[--length] = '\0';
        --count;
    }
}

// A record of one header: its first line and its block with the credentials masked.
int log_one_header(LogChannel& log, const char* first_line, const char* header_block) {
    // Checked before building, to save the work. flush_log reads the mode again, and that later
    // reading decides where the text goes.
    if (read_log_mode(log) == '3') {
        return 1;
    }
    std::string record;
    record.reserve(view(first_line).size() + view(header_block).size() + 150);
    record += text(header_record_start);
    record += view(first_line);
    append_header_block(record, view(header_block));
    return append_log_record(log, record);
}

}  // namespace

int log_client_verdict(const char* client_address, const char* verdict) {
    std::string record;
    record.reserve(view(client_address).size() + view(verdict).size() + 2);
    record += view(client_address);
    record += view(verdict);
    record += "\r\n";
    return append_log_record(log_channel(LogId::ip), record);
}

int log_access(const char* client_address, const char* host, const char* host_address,
               const char* port, char* request_line, char* status_line, const char* header_end) {
    if (read_log_mode(log_channel(LogId::access)) == '3') {
        return 1;
    }
    std::tm local = log_local_time();
    std::size_t line_end_length = view(header_end).size() / 2;
    cut_line_end(request_line, line_end_length);
    cut_line_end(status_line, line_end_length);

    constexpr const char* format = "%s - %s[%s]:%s - [%d/%d/%d/%d:%d:%d] \"%s\" \"%s\"\r\n";
    auto print = [&](char* out, std::size_t bound) {
        return std::snprintf(out, bound, format, view(client_address).data(), view(host).data(),
                             view(host_address).data(), view(port).data(), local.tm_year + 1900,
                             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                             local.tm_sec, view(request_line).data(), view(status_line).data());
    };
    int length = print(nullptr, 0);
    if (length <= 0) {
        return 1;
    }
    std::string record(static_cast<std::size_t>(length), '\0');
    print(record.data(), record.size() + 1);
    return append_log_record(log_channel(LogId::access), record);
}

int log_request_header(const char* request_line, const char* request_headers) {
    return log_one_header(log_channel(LogId::send), request_line, request_headers);
}

int log_response_header(const char* status_line, const char* response_headers) {
    return log_one_header(log_channel(LogId::recv), status_line, response_headers);
}

int log_header_pair(const char* request_line, const char* request_headers, const char* status_line,
                    const char* response_headers) {
    if (read_log_mode(log_channel(LogId::send_recv)) == '3') {
        return 1;
    }
    std::string record;
    record.reserve(view(request_line).size() + view(request_headers).size() +
                   view(status_line).size() + view(response_headers).size() + 300);
    record += text(header_record_start);
    record += view(request_line);
    append_header_block(record, view(request_headers));
    record += pair_separator;
    record += view(status_line);
    append_header_block(record, view(response_headers));
    return append_log_record(log_channel(LogId::send_recv), record);
}

}  // namespace tarnovex
