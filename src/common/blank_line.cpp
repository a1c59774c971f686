/*
 * Both searches try blank_line_forms in order and return the list's own pointer, so the result
 * outlives the data searched.
 */
#include "common/blank_line.h"

#include <cstring>

namespace tarnovex {

const char* blank_line_within(const char* data, int count) {
    if (count <= 0) {
        return nullptr;
    }
    for (const char* form : blank_line_forms) {
        if (::memmem(data, static_cast<std::size_t>(count), form, std::strlen(form)) != nullptr) {
            return form;
        }
    }
    return nullptr;
}

const char* blank_line_ending_at(const char* data, int count) {
    for (const char* form : blank_line_forms) {
        const int length = static_cast<int>(std::strlen(form));
        // The length test comes first: with a count of 3, the four-byte form would be compared
        // from before data.
        if (count >= length && std::memcmp(data + count - length, form, length) == 0) {
            return form;
        }
    }
    return nullptr;
}

}  // namespace tarnovex
