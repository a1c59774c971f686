/*
 * Follows chunked framing as a state machine and hands control back to the caller at each change
 * of state. feed gives framing bytes one by one to take, which recognises line ends and gathers
 * the line in line_; end_line then judges the finished line and picks the next state. Chunk data
 * bypasses take and is merely counted down in chunk_left_. The cycle runs size_line, data,
 * data_end and back, until a size of zero leads to the trailer and a blank line there to done.
 * Faults go through fail, and no state follows broken.
 */
#include "http/chunked_body.h"

#include <cstring>

#include "common/number_text.h"

namespace tarnovex {

ChunkedBodyReader::ChunkedBodyReader(const char* line_end)
    : crlf_(line_end[0] == '\r' && line_end[1] == '\n'), tolerate_cr_(line_end[0] == '\n') {}

bool ChunkedBodyReader::fail(Fault fault) {
    state_ = State::broken;
    fault_ = fault;
    return false;
}

int ChunkedBodyReader::feed(const char* data, int count) {
    int used = 0;
    while (used < count) {
        if (state_ == State::data) {
            // The run is at most count - used, so the cast to int below loses nothing. With
            // chunk_left_ 10 and 4 bytes in hand it is 4, and 6 remain for the next call.
            const long long run = chunk_left_ < count - used ? chunk_left_ : count - used;
            used += static_cast<int>(run);
            chunk_left_ -= run;
            if (chunk_left_ == 0) {
                state_ = State::data_end;
            }
            return used;
        }
        if (state_ == State::done || state_ == State::broken) {
            return used;
        }
        const State before = state_;
        take(data[used]);
        ++used;
        if (state_ != before) {
            return used;
        }
    }
    return used;
}

bool ChunkedBodyReader::take(char c) {
    // Line ends count too, so many short trailer lines together still meet the limit although each
    // one fits line_.
    if (state_ == State::trailer && ++trailer_length_ > trailer_capacity) {
        return fail(Fault::trailer_too_long);
    }
    const Fault line_fault = state_ == State::size_line  ? Fault::size_line
                             : state_ == State::data_end ? Fault::data_end
                                                         : Fault::trailer;
    // The CR may have been the last byte of an earlier feed; the flag carries the half line end
    // across calls.
    if (cr_pending_) {
        return c == '\n' ? end_line() : fail(line_fault);
    }
    if (crlf_ || tolerate_cr_) {
        if (c == '\r') {
            cr_pending_ = true;
            return true;
        }
        if (c == '\n') {
            return crlf_ ? fail(line_fault) : end_line();
        }
    } else {
        if (c == '\r') {
            return end_line();
        }
        if (c == '\n') {
            return fail(line_fault);
        }
    }
    if (state_ == State::data_end) {
        return fail(Fault::data_end);
    }
    const int limit = state_ == State::size_line ? chunk_size_line_limit : trailer_capacity;
    if (line_length_ >= limit) {
        return fail(state_ == State::size_line ? Fault::size_line : Fault::trailer_too_long);
    }
    line_[line_length_++] = c;
    return true;
}

bool ChunkedBodyReader::end_line() {
    const int length = line_length_;
    line_length_ = 0;
    cr_pending_ = false;
    switch (state_) {
        case State::size_line: {
            long long size = 0;
            switch (parse_chunk_size_line(line_, length, &size)) {
                case ChunkSizeVerdict::ok:
                    break;
                case ChunkSizeVerdict::no_size:
                    return fail(Fault::size_line);
                case ChunkSizeVerdict::not_hex:
                    return fail(Fault::not_hex);
                case ChunkSizeVerdict::too_large:
                    return fail(Fault::too_large);
            }
            int digits = 0;
            // Stops at an extension: "1a;x=1" leaves "1a" as the size word and 26 as the size.
            while (digits < length && digits < chunk_size_line_limit &&
                   hex_digit(line_[digits]) >= 0) {
                size_word_[digits] = line_[digits];
                ++digits;
            }
            size_word_[digits] = '\0';
            chunk_size_ = size;
            chunk_left_ = size;
            state_ = size == 0 ? State::trailer : State::data;
            return true;
        }
        case State::data_end:
            state_ = State::size_line;
            return true;
        case State::trailer:
            if (length == 0) {
                state_ = State::done;
                return true;
            }
            return is_valid_field_line(line_, length) ? true : fail(Fault::trailer);
        default:
            return false;
    }
}

}  // namespace tarnovex
