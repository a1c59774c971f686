#include "http/line_ends.h"

#include <cstring>

namespace tarnovex {

int write_head_with_crlf(char* data, int* count, int* head_length, const char* line_end,
                         int capacity) {
    if (line_end == nullptr || *head_length < 0 || *head_length > *count) {
        return -1;
    }
    const bool crlf = std::strcmp(line_end, "\r\n") == 0;
    if (!crlf && std::strcmp(line_end, "\n") != 0 && std::strcmp(line_end, "\r") != 0) {
        return -1;
    }
    const int head = *head_length;
    const int behind = *count - head;
    int added = 0;
    if (!crlf) {
        // The checked head holds this byte only as its line end, so each one is a line.
        for (int i = 0; i < head; ++i) {
            added += data[i] == *line_end ? 1 : 0;
        }
    }
    if (static_cast<long long>(*count) + added + 1 > capacity) {
        return -1;
    }
    // The bytes behind the head first, then each line of the head from the last, so that
    // nothing is overwritten before it has moved.
    std::memmove(data + head + added, data + head, static_cast<std::size_t>(behind));
    int to = head + added;
    int end = head;
    for (int left = added; left > 0; --left) {
        const auto* found =
            static_cast<const char*>(::memrchr(data, *line_end, static_cast<std::size_t>(end)));
        const int at = static_cast<int>(found - data);
        const int text = end - at - 1;
        to -= text;
        std::memmove(data + to, data + at + 1, static_cast<std::size_t>(text));
        to -= 2;
        std::memcpy(data + to, standard_line_end, 2);
        end = at;
    }
    *count += added;
    *head_length += added;
    data[*count] = '\0';
    return 1;
}

}  // namespace tarnovex
