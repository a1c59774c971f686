// Pages cut into pieces as a relay reads them, through the neutraliser and the relays' rule
// for sending the carry; and whole texts through neutralise_text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/results.h"
#include "fuzz_support.h"
#include "http/tag_neutraliser.h"
#include "settings/settings.h"

using namespace tarnovex;

namespace {

constexpr int longest_piece = 4094;

void set_switches(fuzz::Input& in) {
    TagSwitchList& list = settings().TUG_JOB;
    clear_entries(list);
    std::uint8_t bits = 0;
    for (int i = 0; i < tag_switch_capacity; ++i) {
        if (i % 8 == 0) {
            bits = in.byte();
        }
        auto entry = std::make_unique<TagSwitch>();
        std::strcpy(entry->state, (bits >> (i % 8)) & 1 ? "1" : "0");
        std::strcpy(entry->tag, tag_position_table[i]);
        append_entry(list, std::move(entry));
    }
}

bool may_continue_a_tag(const Piece& carry) {
    return std::memchr(carry.data, '<', static_cast<std::size_t>(carry.length)) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in{data, size};
    set_switches(in);
    const TagSwitchList& tug_job = settings().TUG_JOB;
    const bool whole = (in.byte() & 1) != 0;

    if (whole) {
        // A body that came in with the header: up to the receive capacity.
        auto text = fuzz::buffer(filter_output_size);
        const int count = static_cast<int>(in.size < 9994 ? in.size : 9994);
        std::memcpy(text.get(), in.data, static_cast<std::size_t>(count));
        const int length = neutralise_text(text.get(), count, tug_job);
        if (length < 0 || length > filter_output_bound) {
            __builtin_trap();
        }
        return 0;
    }

    auto output_buffer = fuzz::buffer(filter_output_size);
    auto carry_buffer = fuzz::buffer(carry_size);
    auto piece_buffer = fuzz::buffer(longest_piece + 1);
    Piece carry{carry_buffer.get(), 0};
    char message[message_capacity] = {};
    while (in.size > 0) {
        const int wanted = 1 + ((in.byte() << 8 | in.byte()) % longest_piece);
        const int count = static_cast<int>(static_cast<std::size_t>(wanted) < in.size
                                               ? static_cast<std::size_t>(wanted)
                                               : in.size);
        std::memcpy(piece_buffer.get(), in.data, static_cast<std::size_t>(count));
        piece_buffer[count] = '\0';
        in.data += count;
        in.size -= static_cast<std::size_t>(count);
        Piece piece{piece_buffer.get(), count};
        Piece output{output_buffer.get(), 0};
        const int result = neutralise_piece(piece, output, carry, tug_job, message);
        if (result < 0) {
            return 0;
        }
        if (output.length < 0 || output.length > filter_output_bound || carry.length < 0 ||
            carry.length > carry_bound) {
            __builtin_trap();
        }
        if (carry.length > 0 && (!may_continue_a_tag(carry) || carry.length > carry_flush_length)) {
            carry.length = 0;
            carry.data[0] = '\0';
        }
    }
    return 0;
}
