// Pages cut into pieces as a relay reads them, through the neutraliser and the relays' rule
// for sending the carry; and whole texts through neutralise_text. Both must give the bytes
// of the plain way: the split, one marking pass for each Dele tag after another, and each
// mark written out as its expansion.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/results.h"
#include "fuzz_support.h"
#include "http/tag_neutraliser.h"
#include "settings/settings.h"
#include "support/content_hiding_reference.h"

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

std::string lowered(std::string text) {
    for (char& c : text) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    return text;
}

// One marking pass the plain way: each occurrence of the tag text in any letter case, in
// order, and the first '>' after it that no earlier opener took; the pass ends at an opener
// without one. A mark is no letter, so the lowered copy finds what the text would.
void mark_plainly(std::string& text, const std::string& tag) {
    if (tag.empty()) {
        return;
    }
    const std::string lowered_tag = lowered(tag);
    std::size_t close_from = 0;
    for (std::size_t opener = lowered(text).find(lowered_tag); opener != std::string::npos;
         opener = lowered(text).find(lowered_tag, opener + 1)) {
        text[opener] = open_mark;
        const std::size_t closer = text.find('>', close_from > opener ? close_from : opener);
        if (closer == std::string::npos) {
            return;
        }
        text[closer] = close_mark;
        close_from = closer + 1;
    }
}

// The text as the marking passes and a byte-by-byte expansion, cut at the bound, make it.
std::string plainly_neutralised(std::string text, const TagSwitchList& tug_job) {
    for (const auto& entry : tug_job.entries) {
        if (is_tag_neutralised(*entry)) {
            mark_plainly(text, entry->tag);
        }
    }
    std::string expanded;
    for (char c : text) {
        if (c == open_mark) {
            expanded += "<!--<";
        } else if (c == close_mark) {
            expanded += ">-->";
        } else {
            expanded += c;
        }
    }
    if (expanded.size() > static_cast<std::size_t>(filter_output_bound)) {
        expanded.resize(filter_output_bound);
    }
    return expanded;
}

// What the whole page is with the content of the SCRIPT and STYLE elements that the job has
// on Dele left out.
std::string hidden_plainly(const std::string& page, const TagSwitchList& tug_job) {
    bool script = false;
    bool style = false;
    for (const auto& entry : tug_job.entries) {
        const std::string tag = lowered(entry->tag);
        script = script || (tag == "<script" && is_tag_neutralised(*entry));
        style = style || (tag == "<style" && is_tag_neutralised(*entry));
    }
    return tarnovex::testing::hidden_plainly(page, script, style);
}

std::string_view bytes_of(const Piece& piece) {
    return {piece.data, static_cast<std::size_t>(piece.length)};
}

void expect(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in{data, size};
    set_switches(in);
    const TagSwitchList& tug_job = settings().TUG_JOB;
    const std::uint8_t how = in.byte();
    const bool whole = (how & 1) != 0;
    // Bit 1: SCRIPT and STYLE content hidden, ahead of the neutraliser.
    ContentHider hider((how & 2) != 0);

    if (whole) {
        // A body that came in with the header: up to the receive capacity.
        auto text = fuzz::buffer(filter_output_size);
        const int count = static_cast<int>(in.size < 9994 ? in.size : 9994);
        std::memcpy(text.get(), in.data, static_cast<std::size_t>(count));
        const std::string page(reinterpret_cast<const char*>(in.data),
                               static_cast<std::size_t>(count));
        if (hider.on()) {
            auto out = fuzz::buffer(filter_output_size);
            const int length =
                hide_and_neutralise_text_into(text.get(), count, out.get(), tug_job, hider);
            expect(length >= 0 && length <= filter_output_bound);
            expect(std::string_view(out.get(), static_cast<std::size_t>(length)) ==
                   plainly_neutralised(hidden_plainly(page, tug_job), tug_job));
            return 0;
        }
        const int length = neutralise_text(text.get(), count, tug_job);
        expect(length >= 0 && length <= filter_output_bound);
        expect(std::string_view(text.get(), static_cast<std::size_t>(length)) ==
               plainly_neutralised(page, tug_job));
        return 0;
    }

    auto output_buffer = fuzz::buffer(filter_output_size);
    auto carry_buffer = fuzz::buffer(carry_size);
    auto piece_buffer = fuzz::buffer(longest_piece + 1);
    Piece carry{carry_buffer.get(), 0};
    char message[message_capacity] = {};
    // The same pieces split the plain way, beside the neutraliser's own carry.
    auto plain_output_buffer = fuzz::buffer(filter_output_size);
    auto plain_carry_buffer = fuzz::buffer(carry_size);
    auto plain_piece_buffer = fuzz::buffer(longest_piece + content_hold_capacity + 1);
    Piece plain_carry{plain_carry_buffer.get(), 0};
    // The plain split is fed what a second hider lets through, which as a whole must be the
    // page hidden the plain way.
    ContentHider beside(true);
    std::string fed;
    std::string let_through;
    while (in.size > 0) {
        const int wanted = 1 + ((in.byte() << 8 | in.byte()) % longest_piece);
        const int count = static_cast<int>(static_cast<std::size_t>(wanted) < in.size
                                               ? static_cast<std::size_t>(wanted)
                                               : in.size);
        std::memcpy(piece_buffer.get(), in.data, static_cast<std::size_t>(count));
        piece_buffer[count] = '\0';
        in.data += count;
        in.size -= static_cast<std::size_t>(count);
        int plain_count = count;
        fed.append(piece_buffer.get(), static_cast<std::size_t>(count));
        if (hider.on()) {
            plain_count = beside.hide(piece_buffer.get(), count, plain_piece_buffer.get(), tug_job);
            expect(plain_count >= 0 && plain_count <= count + content_hold_capacity);
            let_through.append(plain_piece_buffer.get(), static_cast<std::size_t>(plain_count));
        } else {
            std::memcpy(plain_piece_buffer.get(), piece_buffer.get(),
                        static_cast<std::size_t>(count));
        }
        plain_piece_buffer[plain_count] = '\0';
        Piece piece{piece_buffer.get(), count};
        Piece output{output_buffer.get(), 0};
        Piece plain_piece{plain_piece_buffer.get(), plain_count};
        Piece plain_output{plain_output_buffer.get(), 0};
        const int result =
            hide_and_neutralise_piece(piece, output, carry, tug_job, message, hider);
        const int split = split_at_last_tag_close(plain_piece, plain_output, plain_carry);
        expect((result < 0) == (split == 0));
        if (result < 0) {
            return 0;
        }
        expect(output.length >= 0 && output.length <= filter_output_bound && carry.length >= 0 &&
               carry.length <= carry_bound);
        expect(result == (plain_output.length > 0 ? 1 : 0));
        expect(bytes_of(carry) == bytes_of(plain_carry));
        if (result == 1) {
            expect(bytes_of(output) ==
                   plainly_neutralised(std::string(bytes_of(plain_output)), tug_job));
        }
        if (carry.length > 0 && (!may_continue_a_tag(carry) || carry.length > carry_flush_length)) {
            carry.length = 0;
            carry.data[0] = '\0';
            plain_carry.length = 0;
        }
    }
    if (hider.on()) {
        expect(let_through == hidden_plainly(fed, tug_job));
    }
    return 0;
}
