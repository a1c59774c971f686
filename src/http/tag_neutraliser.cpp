#include "http/tag_neutraliser.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include "common/bounded_text.h"
#include "common/results.h"

namespace tarnovex {

namespace {

constexpr std::string_view open_expansion = "<!--<";
constexpr std::string_view close_expansion = ">-->";

// Pieces are counted bytes, so a NUL in a page is data like any other; the terminator
// written behind each buffer's bytes is only a courtesy for callers that print them.
void terminate(Piece& text) {
    text.data[text.length] = '\0';
}

}  // namespace

int split_at_last_tag_close(Piece& piece, Piece& output, Piece& carry) {
    const void* last_close = piece.length > 0
                                 ? memrchr(piece.data, '>', static_cast<std::size_t>(piece.length))
                                 : nullptr;
    if (last_close == nullptr) {
        if (carry.length + piece.length > carry_bound) {
            return 0;
        }
        std::memcpy(carry.data + carry.length, piece.data, static_cast<std::size_t>(piece.length));
        carry.length += piece.length;
        terminate(carry);
        piece.length = 0;
        return 1;
    }
    const int head = static_cast<int>(static_cast<const char*>(last_close) - piece.data) + 1;
    const int tail = piece.length - head;
    // The tail becomes the next carry, so it must fit the carry as much as the head must fit
    // behind the old one; checking both before touching anything keeps a refusal lossless.
    if (carry.length + head > carry_bound || tail > carry_bound) {
        return 0;
    }
    std::memcpy(output.data, carry.data, static_cast<std::size_t>(carry.length));
    std::memcpy(output.data + carry.length, piece.data, static_cast<std::size_t>(head));
    output.length = carry.length + head;
    terminate(output);
    std::memmove(carry.data, piece.data + head, static_cast<std::size_t>(tail));
    carry.length = tail;
    terminate(carry);
    piece.length = 0;
    return 1;
}

int mark_tags(char* text, int length, const char* tag_text) {
    const std::size_t tag_length = std::strlen(tag_text);
    if (tag_length == 0 || length <= 0) {
        return 1;
    }
    const std::size_t size = static_cast<std::size_t>(length);
    // Both searches only ever move forward. Marking destroys occurrences and never creates
    // one, so no occurrence can appear behind the last opening mark; and no '>' is left
    // between an opening mark and its closing mark, so the next closing search may start
    // behind the previous closing mark. The result is that of searching from the start each
    // time, in time linear in the text.
    std::size_t open_from = 0;
    std::size_t close_from = 0;
    while (open_from < size) {
        void* found = memmem(text + open_from, size - open_from, tag_text, tag_length);
        if (found == nullptr) {
            return 1;
        }
        const std::size_t opener = static_cast<std::size_t>(static_cast<char*>(found) - text);
        text[opener] = open_mark;
        open_from = opener + 1;
        if (close_from < opener) {
            close_from = opener;
        }
        void* closer = std::memchr(text + close_from, '>', size - close_from);
        if (closer == nullptr) {
            return -1;
        }
        *static_cast<char*>(closer) = close_mark;
        close_from = static_cast<std::size_t>(static_cast<char*>(closer) - text) + 1;
    }
    return 1;
}

int expand_tag_marks(char* text, int length) {
    if (length <= 0) {
        text[0] = '\0';
        return 0;
    }
    // Every mark grows, nothing shrinks, so expanding from the back in place never writes
    // over a byte not yet read and needs no second buffer. Whatever would land past the
    // bound is cut, as a bounded copy of the full expansion would cut it.
    std::size_t full = static_cast<std::size_t>(length);
    for (int i = 0; i < length; ++i) {
        if (text[i] == open_mark) {
            full += open_expansion.size() - 1;
        } else if (text[i] == close_mark) {
            full += close_expansion.size() - 1;
        }
    }
    const std::size_t kept = full < filter_output_bound ? full : filter_output_bound;
    std::size_t write = full;
    for (int i = length - 1; i >= 0; --i) {
        std::string_view replacement;
        if (text[i] == open_mark) {
            replacement = open_expansion;
        } else if (text[i] == close_mark) {
            replacement = close_expansion;
        } else {
            replacement = std::string_view(&text[i], 1);
        }
        // A plain byte's replacement is the byte itself; it lands at its own place or
        // further on, so it is read before anything overwrites it.
        for (std::size_t k = replacement.size(); k-- > 0;) {
            --write;
            if (write < kept) {
                text[write] = replacement[k];
            }
        }
    }
    text[kept] = '\0';
    return static_cast<int>(kept);
}

int neutralise_text(char* text, int length, const TagSwitchList& tug_job) {
    {
        std::lock_guard<std::recursive_mutex> hold(settings_lock());
        for (const auto& entry : tug_job.entries) {
            if (is_tag_neutralised(*entry)) {
                // An opener without '>' stays marked and opens a comment to the end of the
                // text; the caller chose to send such a text as it is.
                mark_tags(text, length, entry->tag);
            }
        }
    }
    return expand_tag_marks(text, length);
}

int neutralise_piece(Piece& piece, Piece& output, Piece& carry, const TagSwitchList& tug_job,
                     char* message) {
    if (split_at_last_tag_close(piece, output, carry) == 0) {
        format_bounded(message, message_capacity, "%s\n", "TARNOVEX Error");
        return -1;
    }
    if (output.length == 0) {
        return 0;
    }
    output.length = neutralise_text(output.data, output.length, tug_job);
    return 1;
}

}  // namespace tarnovex
