#include "http/tag_neutraliser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/bounded_text.h"
#include "common/char_class.h"
#include "common/results.h"

namespace tarnovex {

namespace {

constexpr std::string_view open_expansion = "<!--<";
constexpr std::string_view close_expansion = ">-->";
constexpr std::size_t tag_text_size = sizeof(TagSwitch::tag);

constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Pieces are counted bytes, so a NUL in a page is data like any other; the terminator
// written behind each buffer's bytes is only a courtesy for callers that print them.
void terminate(Piece& text) {
    text.data[text.length] = '\0';
}

// The Dele tag texts of one walk over TUG_JOB, in list order, copied so that the scan can
// run after the settings lock is released and a switch from the window can go ahead.
struct DeleTags {
    char texts[tag_switch_capacity][tag_text_size];
    int count = 0;
    // Every text begins with '<' and holds no other '<', '>' or mark byte. Then a text's
    // match at a '<' depends only on the page as it came and on whether that '<' is still a
    // '<', which is what lets one scan stand for the walk of marking passes (see OneScan).
    bool one_scan = true;
    // The texts (by bit) that are "<", which opens every tag.
    std::uint64_t single_texts = 0;
    // For each byte that can follow the '<', the texts (by bit) whose second byte it is.
    std::uint64_t by_second[256] = {};
    // The texts (by bit) that an earlier text equals in lower case ("<SCRIPT" behind
    // "<script"): whether some text matches at a '<' needs only the first of them.
    std::uint64_t repeats = 0;

    void add(const char* tag) {
        const std::size_t length = strnlen(tag, tag_text_size - 1);
        if (length == 0) {
            // An empty text marks nothing.
            return;
        }
        // Kept in lower case: a browser reads a tag name in any letter case, so the page's
        // bytes are lowered as they are compared, and a second byte is looked up in both.
        for (std::size_t i = 0; i < length; ++i) {
            texts[count][i] = ascii_lower(tag[i]);
        }
        texts[count][length] = '\0';
        if (tag[0] != '<' || std::string_view(tag + 1, length - 1).find_first_of("<>\x12\x13") !=
                                 std::string_view::npos) {
            one_scan = false;
        } else if (length == 1) {
            single_texts |= std::uint64_t{1} << count;
        } else {
            const char second = texts[count][1];
            for (std::uint64_t same = by_second[static_cast<unsigned char>(second)]; same != 0;
                 same &= same - 1) {
                if (std::strcmp(texts[__builtin_ctzll(same)], texts[count]) == 0) {
                    repeats |= std::uint64_t{1} << count;
                }
            }
            by_second[static_cast<unsigned char>(second)] |= std::uint64_t{1} << count;
            by_second[static_cast<unsigned char>(ascii_upper(second))] |= std::uint64_t{1} << count;
        }
        ++count;
    }
};

bool neutralised_state(const TagSwitch& entry) {
    // The plain "0" and "1" the window writes, read without the general number reader.
    if (entry.state[0] == '0' && entry.state[1] == '\0') {
        return false;
    }
    if (entry.state[0] == '1' && entry.state[1] == '\0') {
        return !starts_with(entry.tag, dummy_tag);
    }
    return is_tag_neutralised(entry);
}

void collect_dele_tags(const TagSwitchList& tug_job, DeleTags& tags) {
    // Every piece of every filtered body walks the list, so the lock is held only for a copy
    // of the switches; they are read once it is released.
    TagSwitch switches[tag_switch_capacity];
    std::size_t count = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(settings_lock());
        for (const auto& entry : tug_job.entries) {
            if (count == tag_switch_capacity) {
                break;
            }
            switches[count++] = *entry;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (neutralised_state(switches[i])) {
            tags.add(switches[i].tag);
        }
    }
}

// Writes into a buffer, cutting whatever would land past its bound; the length counts only
// what was kept.
struct BoundedWriter {
    char* out;
    std::size_t length;
    std::size_t bound;

    void put(const char* bytes, std::size_t count) {
        const std::size_t room = bound - length;
        if (count > room) {
            count = room;
        }
        std::memcpy(out + length, bytes, count);
        length += count;
    }
    void put(std::string_view bytes) { put(bytes.data(), bytes.size()); }
};

// The first occurrence of tag_text in text[from, size) read in any letter case, or null.
// The text is at most 11 bytes, so the search stays linear in the text.
char* find_any_case(char* text, std::size_t from, std::size_t size, const char* tag_text,
                    std::size_t tag_length) {
    const char first = ascii_lower(tag_text[0]);
    const char first_upper = ascii_upper(first);
    for (std::size_t at = from; at + tag_length <= size; ++at) {
        if (text[at] != first && text[at] != first_upper) {
            continue;
        }
        std::size_t k = 1;
        while (k < tag_length && ascii_lower(text[at + k]) == ascii_lower(tag_text[k])) {
            ++k;
        }
        if (k == tag_length) {
            return text + at;
        }
    }
    return nullptr;
}

// The next position of a byte at or after from, or end.
std::size_t next_of(const char* text, std::size_t from, std::size_t end, char byte) {
    const void* found = std::memchr(text + from, byte, end - from);
    return found == nullptr ? end
                            : static_cast<std::size_t>(static_cast<const char*>(found) - text);
}

std::size_t previous_of(const char* text, std::size_t end, char byte, std::size_t none) {
    const void* found = memrchr(text, byte, end);
    return found == nullptr ? none
                            : static_cast<std::size_t>(static_cast<const char*>(found) - text);
}

// The expansion of the marks of text[0, length) in place, cut at bound; returns the length
// kept. Every mark grows and nothing shrinks, so moving the runs between marks from the back
// never writes over a byte not yet read.
std::size_t expand_in_place(char* text, std::size_t length, std::size_t bound) {
    std::size_t full = length;
    for (char mark : {open_mark, close_mark}) {
        const std::size_t growth =
            (mark == open_mark ? open_expansion : close_expansion).size() - 1;
        for (std::size_t at = next_of(text, 0, length, mark); at < length;
             at = next_of(text, at + 1, length, mark)) {
            full += growth;
        }
    }
    const std::size_t kept = full < bound ? full : bound;
    if (full == length) {
        return kept;
    }
    // Where the bytes now at [from, end) land: at [write - (end - from), write); only the part
    // below kept is written.
    auto place = [&](std::size_t write, const char* bytes, std::size_t count) {
        const std::size_t start = write - count;
        if (start < kept) {
            const std::size_t fits = write <= kept ? count : kept - start;
            std::memmove(text + start, bytes, fits);
        }
    };
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t end = length;
    std::size_t write = full;
    std::size_t last_open = previous_of(text, end, open_mark, none);
    std::size_t last_close = previous_of(text, end, close_mark, none);
    while (write > end) {
        // Both searches found a mark while write > end, so at least one of them did.
        const bool open = last_close == none || (last_open != none && last_open > last_close);
        const std::size_t mark = open ? last_open : last_close;
        const std::size_t run = end - (mark + 1);
        place(write, text + mark + 1, run);
        write -= run;
        const std::string_view expansion = open ? open_expansion : close_expansion;
        place(write, expansion.data(), expansion.size());
        write -= expansion.size();
        end = mark;
        if (open) {
            last_open = previous_of(text, end, open_mark, none);
        } else {
            last_close = previous_of(text, end, close_mark, none);
        }
    }
    return kept;
}

// One span of the text being scanned: scan bytes from `at` on, tag texts may look ahead to
// `look` bytes from `at`.
struct Span {
    const char* at;
    std::size_t scan;
    std::size_t look;
    std::size_t offset;  // of at[0] in the whole text
};

// The walk of marking passes done in one scan, written out expanded.
//
// The passes, one Dele text after another in list order, mark each '<' where their text
// matches and is still a '<', and give each such opener the first '>' after it that no
// opener has taken yet; a pass that finds no free '>' for an opener leaves that opener
// marked and ends. For texts of the DeleTags::one_scan kind, a '<' is opened by some pass
// exactly when some text matches there in the page as it came, unless a pass ended early.
// Giving each opener the first free '>' after it is linear probing with the '>' as slots:
// the set of '>' taken, and the number of openers left without one, do not depend on the
// order in which the openers come. So while no opener goes without a '>', the passes give
// the marks of a single left-to-right scan that opens at every matching '<' and closes at
// a '>' whenever an opener is still waiting: the same bytes, in one scan.
//
// When openers are still waiting at the end, some pass ended early and its order matters.
// It matters only behind the last point where no opener was waiting: the openers before it
// took only '>' before it and never went without, so no pass ended there, and the openers
// behind it take only '>' behind it. So the text behind that point comes out of the passes
// as if it were a text of its own. The scan notes the point, and the caller has the rest
// redone by neutralise_as_the_passes_do.
class OneScan {
  public:
    OneScan(const DeleTags& tags, BoundedWriter& writer) : tags_(tags), writer_(writer) {}

    void scan(const Span& span);

    bool openers_waiting() const { return waiting_ > 0; }
    // Where the openers still waiting at the end began, in the text and in the output.
    std::size_t unsettled_from() const { return unsettled_text_; }
    std::size_t unsettled_output() const { return unsettled_output_; }

  private:
    bool opens(const char* text, std::size_t at, std::size_t look) const;
    template <class Writer>
    void scan_into(const Span& span, Writer& writer);

    const DeleTags& tags_;
    BoundedWriter& writer_;
    std::size_t waiting_ = 0;
    std::size_t unsettled_text_ = 0;
    std::size_t unsettled_output_ = 0;
};

// The texts (by bit) of the DeleTags::one_scan kind that match at the '<' text[at], reading
// no further than look; stops at the first when only whether one matches is asked.
template <bool first_only>
std::uint64_t texts_at(const DeleTags& tags, const char* text, std::size_t at, std::size_t look) {
    std::uint64_t found = tags.single_texts;
    if (first_only && found != 0) {
        return found;
    }
    if (at + 1 >= look) {
        return found;
    }
    std::uint64_t candidates = tags.by_second[static_cast<unsigned char>(text[at + 1])];
    if (first_only) {
        candidates &= ~tags.repeats;
    }
    while (candidates != 0) {
        const int index = __builtin_ctzll(candidates);
        const std::uint64_t bit = candidates & (~candidates + 1);
        candidates &= candidates - 1;
        const char* tag = tags.texts[index];
        std::size_t k = 2;
        while (tag[k] != '\0' && at + k < look && ascii_lower(text[at + k]) == tag[k]) {
            ++k;
        }
        if (tag[k] == '\0') {
            found |= bit;
            if (first_only) {
                return found;
            }
        }
    }
    return found;
}

bool OneScan::opens(const char* text, std::size_t at, std::size_t look) const {
    return texts_at<true>(tags_, text, at, look) != 0;
}

// The bytes the scan stops at: '<', '>' and the two marks. '<' and '>' differ only in bit 1,
// the marks only in bit 0, so two comparisons find all four.
constexpr unsigned char angle_class = '>';
constexpr unsigned char mark_class = close_mark;
static_assert(('<' | 2) == angle_class && ('>' | 2) == angle_class);
static_assert((open_mark | 1) == mark_class && (close_mark | 1) == mark_class);

constexpr std::size_t block_size = 64;

// One bit for each stopping byte of text[0, 64).
std::uint64_t stop_bits(const char* text) {
#if defined(__SSE2__)
    const __m128i angle = _mm_set1_epi8(static_cast<char>(angle_class));
    const __m128i mark = _mm_set1_epi8(static_cast<char>(mark_class));
    const __m128i two = _mm_set1_epi8(2);
    const __m128i one = _mm_set1_epi8(1);
    std::uint64_t bits = 0;
    for (int part = 0; part < 4; ++part) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16 * part));
        const __m128i stops = _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(bytes, two), angle),
                                           _mm_cmpeq_epi8(_mm_or_si128(bytes, one), mark));
        bits |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(stops)))
                << (16 * part);
    }
    return bits;
#else
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < block_size; ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        bits |= static_cast<std::uint64_t>((byte | 2) == angle_class || (byte | 1) == mark_class)
                << i;
    }
    return bits;
#endif
}

// Calls visit(at) for every stopping byte of text[0, length), in order.
template <class Visit>
void for_each_stop(const char* text, std::size_t length, Visit visit) {
    for (std::size_t block = 0; block < length; block += block_size) {
        std::uint64_t bits;
        if (length - block >= block_size) {
            bits = stop_bits(text + block);
        } else {
            // The last bytes, from a copy: nothing is read past the text.
            char last[block_size] = {};
            std::memcpy(last, text + block, length - block);
            bits = stop_bits(last);
        }
        for (; bits != 0; bits &= bits - 1) {
            visit(block + static_cast<std::size_t>(__builtin_ctzll(bits)));
        }
    }
}

// Writes into an output that has room for the most the span can grow to and 16 bytes more,
// so that a short run goes out as one 16-byte copy whatever its length.
struct RoomyWriter {
    char* out;
    std::size_t length;

    void run(const char* bytes, std::size_t count, const char* readable_end) {
        if (count <= 16 && readable_end - bytes >= 16) {
            std::memcpy(out + length, bytes, 16);
        } else {
            std::memcpy(out + length, bytes, count);
        }
        length += count;
    }
    void open() {
        std::memcpy(out + length, open_expansion.data(), open_expansion.size());
        length += open_expansion.size();
    }
    void close() {
        std::memcpy(out + length, close_expansion.data(), close_expansion.size());
        length += close_expansion.size();
    }
};

// The same interface over the writer that cuts at the bound, for the texts that may reach it.
struct CuttingWriter {
    BoundedWriter& writer;
    std::size_t length;

    void run(const char* bytes, std::size_t count, const char*) {
        writer.put(bytes, count);
        length = writer.length;
    }
    void open() {
        writer.put(open_expansion);
        length = writer.length;
    }
    void close() {
        writer.put(close_expansion);
        length = writer.length;
    }
};

void OneScan::scan(const Span& span) {
    constexpr std::size_t most_growth = open_expansion.size();
    if (writer_.length + most_growth * span.scan + 16 <= writer_.bound) {
        RoomyWriter roomy{writer_.out, writer_.length};
        scan_into(span, roomy);
        writer_.length = roomy.length;
    } else {
        CuttingWriter cutting{writer_, writer_.length};
        scan_into(span, cutting);
    }
}

template <class Writer>
void OneScan::scan_into(const Span& span, Writer& writer) {
    const char* text = span.at;
    const char* readable_end = span.at + span.look;
    const std::size_t end = span.scan;
    std::size_t waiting = waiting_;
    std::size_t from = 0;  // bytes before it are written
    for_each_stop(text, end, [&](std::size_t at) {
        const char byte = text[at];
        if (byte == '<') {
            if (!opens(text, at, span.look)) {
                return;
            }
            writer.run(text + from, at - from, readable_end);
            if (waiting == 0) {
                unsettled_text_ = span.offset + at;
                unsettled_output_ = writer.length;
            }
            ++waiting;
            writer.open();
        } else if (byte == '>') {
            if (waiting == 0) {
                return;
            }
            writer.run(text + from, at - from, readable_end);
            --waiting;
            writer.close();
        } else {
            writer.run(text + from, at - from, readable_end);
            if (byte == open_mark) {
                writer.open();
            } else {
                writer.close();
            }
        }
        from = at + 1;
    });
    writer.run(text + from, end - from, readable_end);
    waiting_ = waiting;
}

// The marks that mark_tags leaves for each text of tags in turn, for DeleTags of the one_scan
// kind, written out expanded behind what writer holds; text is only read. Instead of a search
// of the whole text for each text, every '<' with the texts matching there, every '>' and
// every mark byte are listed in one scan, and the passes walk the lists. A pass skips the
// '<' already opened, opens the others of its text in order and gives each the first '>'
// after it that is still free, which a "next free" link over the '>' finds at once; it ends
// at the first opener that finds none.
struct Stop {
    std::uint32_t at;
    bool expands;  // a mark byte, or an opener or closer that a pass marked
};

template <class Writer>
void write_stops(const char* text, std::size_t length, const std::vector<Stop>& stops,
                 Writer& writer) {
    const char* readable_end = text + length;
    std::size_t from = 0;
    for (const Stop& stop : stops) {
        if (stop.expands) {
            writer.run(text + from, stop.at - from, readable_end);
            const char byte = text[stop.at];
            if (byte == '<' || byte == open_mark) {
                writer.open();
            } else {
                writer.close();
            }
            from = stop.at + 1;
        }
    }
    writer.run(text + from, length - from, readable_end);
}

void neutralise_as_the_passes_do(const char* text, std::size_t length, const DeleTags& tags,
                                 BoundedWriter& output) {
    // The lists are sized once, by a count of the stopping bytes.
    std::size_t most = 0;
    for_each_stop(text, length, [&](std::size_t) { ++most; });
    std::vector<Stop> stops(most);
    std::vector<std::uint32_t> openers(most);  // positions in stops
    std::vector<std::uint64_t> opener_texts(most);
    std::vector<std::uint32_t> first_closer_after(most);  // of each opener, taken or not
    std::vector<std::uint32_t> closers(most);             // positions in stops
    std::uint32_t stop_count = 0;
    std::uint32_t opener_count = 0;
    std::uint32_t closer_count = 0;
    for_each_stop(text, length, [&](std::size_t at) {
        if (text[at] == '<') {
            const std::uint64_t texts = texts_at<false>(tags, text, at, length);
            if (texts == 0) {
                return;
            }
            openers[opener_count] = stop_count;
            opener_texts[opener_count] = texts;
            first_closer_after[opener_count] = closer_count;
            ++opener_count;
            stops[stop_count++] = {static_cast<std::uint32_t>(at), false};
        } else if (text[at] == '>') {
            closers[closer_count++] = stop_count;
            stops[stop_count++] = {static_cast<std::uint32_t>(at), false};
        } else {
            stops[stop_count++] = {static_cast<std::uint32_t>(at), true};
        }
    });
    stops.resize(stop_count);
    opener_texts.resize(opener_count);
    closers.resize(closer_count);
    // Each pass walks the openers of its own text only: they are sorted by text, in order.
    std::vector<std::uint32_t> pass_start(static_cast<std::size_t>(tags.count) + 1, 0);
    for (std::uint64_t texts : opener_texts) {
        for (; texts != 0; texts &= texts - 1) {
            ++pass_start[static_cast<std::size_t>(__builtin_ctzll(texts)) + 1];
        }
    }
    for (std::size_t pass = 0; pass < static_cast<std::size_t>(tags.count); ++pass) {
        pass_start[pass + 1] += pass_start[pass];
    }
    std::vector<std::uint32_t> pass_openers(pass_start.back());  // positions in openers
    {
        std::vector<std::uint32_t> filled(pass_start.begin(), pass_start.end() - 1);
        for (std::size_t i = 0; i < opener_texts.size(); ++i) {
            for (std::uint64_t texts = opener_texts[i]; texts != 0; texts &= texts - 1) {
                pass_openers[filled[static_cast<std::size_t>(__builtin_ctzll(texts))]++] =
                    static_cast<std::uint32_t>(i);
            }
        }
    }
    // next_free[i]: a '>' at or after closers[i] that may be free; none when there is none.
    const auto none = static_cast<std::uint32_t>(closers.size());
    std::vector<std::uint32_t> next_free(closers.size() + 1);
    for (std::uint32_t i = 0; i <= none; ++i) {
        next_free[i] = i;
    }
    auto free_from = [&](std::uint32_t i) {
        std::uint32_t root = i;
        while (next_free[root] != root) {
            root = next_free[root];
        }
        while (next_free[i] != root) {
            const std::uint32_t next = next_free[i];
            next_free[i] = root;
            i = next;
        }
        return root;
    };
    for (std::size_t pass = 0; pass < static_cast<std::size_t>(tags.count); ++pass) {
        for (std::uint32_t i = pass_start[pass]; i < pass_start[pass + 1]; ++i) {
            const std::uint32_t opener = pass_openers[i];
            Stop& stop = stops[openers[opener]];
            if (stop.expands) {
                continue;
            }
            stop.expands = true;
            const std::uint32_t closer = free_from(first_closer_after[opener]);
            if (closer == none) {
                break;
            }
            stops[closers[closer]].expands = true;
            next_free[closer] = closer + 1;
        }
    }
    constexpr std::size_t most_growth = open_expansion.size();
    if (output.length + most_growth * length + 16 <= output.bound) {
        RoomyWriter roomy{output.out, output.length};
        write_stops(text, length, stops, roomy);
        output.length = roomy.length;
    } else {
        CuttingWriter cutting{output, output.length};
        write_stops(text, length, stops, cutting);
    }
}

// The marking passes over text[0, length), mark_tags for one text after another, then the
// expansion cut at bound: for tag texts the one scan cannot stand for.
std::size_t neutralise_by_passes(char* text, std::size_t length, const DeleTags& tags,
                                 std::size_t bound) {
    for (int i = 0; i < tags.count; ++i) {
        // An opener without '>' stays marked and opens a comment to the end of the text;
        // the caller chose to send such a text as it is.
        mark_tags(text, static_cast<int>(length), tags.texts[i]);
    }
    return expand_in_place(text, length, bound);
}

// What neutralise_into left to do: nothing, or the passes over the text from a point on,
// whose output belongs at a point of the output.
struct OneScanResult {
    std::size_t length;  // written to the output
    bool redo;
    std::size_t redo_text;    // from here in the text
    std::size_t redo_output;  // to here in the output
};

// The text made of head and then tail (the carry and a piece, unjoined), scanned once and
// written out expanded into out, which holds neither, cut at bound.
OneScanResult neutralise_into(const char* head, std::size_t head_length, const char* tail,
                              std::size_t tail_length, const DeleTags& tags, char* out,
                              std::size_t bound) {
    BoundedWriter writer{out, 0, bound};
    OneScan one_scan(tags, writer);
    // A tag text that begins in the last bytes of head reads on into tail: those bytes are
    // scanned from a copy of both ends joined.
    constexpr std::size_t reach = tag_text_size - 1;
    std::size_t joined_head = 0;
    std::size_t joined_tail = 0;
    if (tail_length > 0) {
        joined_head = head_length < reach ? head_length : reach;
        joined_tail = tail_length < reach ? tail_length : reach;
    }
    if (head_length > joined_head) {
        one_scan.scan(Span{head, head_length - joined_head, head_length, 0});
    }
    if (joined_head > 0) {
        char joined[2 * reach];
        std::memcpy(joined, head + head_length - joined_head, joined_head);
        std::memcpy(joined + joined_head, tail, joined_tail);
        one_scan.scan(
            Span{joined, joined_head, joined_head + joined_tail, head_length - joined_head});
    }
    if (tail_length > 0) {
        one_scan.scan(Span{tail, tail_length, tail_length, head_length});
    }
    if (!one_scan.openers_waiting() || one_scan.unsettled_output() >= bound) {
        return {writer.length, false, 0, 0};
    }
    return {writer.length, true, one_scan.unsettled_from(), one_scan.unsettled_output()};
}

// mark_tags for one text of the DeleTags::one_scan kind, in one scan: its matches are found
// in order, and each takes the first free '>' after it when an opener is waiting as the scan
// passes it. An opener finds no free '>' exactly when the openers still waiting before it
// are as many as the '>' after it; then it is marked, the pass ends, and every '>' after it
// goes to an opener that was waiting.
int mark_in_one_scan(char* text, std::size_t length, const DeleTags& tag) {
    std::size_t closers_left = 0;
    for_each_stop(text, length, [&](std::size_t at) { closers_left += text[at] == '>'; });
    std::size_t waiting = 0;
    bool ended = false;
    for_each_stop(text, length, [&](std::size_t at) {
        if (text[at] == '>') {
            --closers_left;
            if (waiting > 0) {
                text[at] = close_mark;
                --waiting;
            }
        } else if (text[at] == '<' && !ended && texts_at<true>(tag, text, at, length) != 0) {
            text[at] = open_mark;
            if (waiting >= closers_left) {
                ended = true;
            } else {
                ++waiting;
            }
        }
    });
    return ended ? -1 : 1;
}


// ---- hiding SCRIPT and STYLE content ---------------------------------------------------

constexpr std::string_view element_openers[] = {"<script", "<style"};
constexpr std::string_view element_closers[] = {"</script", "</style"};

// The elements (bit 0 SCRIPT, bit 1 STYLE) whose opening tag is on Dele now. Read for each
// piece, as the neutraliser reads its switches, so a switch from the window counts at once.
unsigned hidden_elements(const TagSwitchList& tug_job) {
    unsigned found = 0;
    std::lock_guard<std::recursive_mutex> hold(settings_lock());
    for (const auto& entry : tug_job.entries) {
        const std::string_view tag(entry->tag, strnlen(entry->tag, tag_text_size));
        for (unsigned e = 0; e < 2; ++e) {
            const std::string_view opener = element_openers[e];
            if (tag.size() == opener.size() && (found & (1u << e)) == 0 &&
                std::equal(tag.begin(), tag.end(), opener.begin(),
                           [](char a, char b) { return ascii_lower(a) == b; }) &&
                neutralised_state(*entry)) {
                found |= 1u << e;
            }
        }
    }
    return found;
}

// The bytes that end a tag name for a browser's tokenizer (a carriage return reaches it as a
// line feed).
bool ends_tag_name(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '/' || c == '>';
}

}  // namespace

int ContentHider::hide(const char* text, int length, char* out, const TagSwitchList& tug_job) {
    using Where = State::Where;
    const unsigned elements = hidden_elements(tug_job);
    State& s = state_;
    const std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
    std::size_t written = 0;
    std::size_t i = 0;
    while (i < size) {
        if (s.where == Where::outside) {
            if (s.matched == 0) {
                // Nothing is hidden out here: everything up to the next '<' goes as it is.
                const std::size_t next = elements == 0 ? size : next_of(text, i, size, '<');
                std::memcpy(out + written, text + i, next - i);
                written += next - i;
                i = next;
                if (i < size) {
                    out[written++] = '<';
                    s.held[0] = '<';
                    s.matched = 1;
                    ++i;
                }
                continue;
            }
            const char c = text[i++];
            out[written++] = c;
            if (s.matched == 1 && c != 's' && c != 'S') {
                // Both names begin with 's': most tags are ruled out at their first letter.
                s.matched = c == '<' ? 1 : 0;
                continue;
            }
            const std::size_t matched = static_cast<std::size_t>(s.matched);
            bool goes_on = false;
            for (unsigned e = 0; e < 2 && !goes_on; ++e) {
                const std::string_view opener = element_openers[e];
                if ((elements & (1u << e)) == 0 || matched > opener.size() ||
                    std::memcmp(s.held, opener.data(), matched) != 0) {
                    continue;
                }
                if (matched < opener.size()) {
                    if (ascii_lower(c) == opener[matched]) {
                        s.held[s.matched++] = opener[matched];
                        goes_on = true;
                    }
                } else if (ends_tag_name(c)) {
                    s.style = e == 1;
                    s.where = c == '>' ? Where::content : Where::opening_tag;
                    s.matched = 0;
                    goes_on = true;
                }
            }
            if (!goes_on) {
                s.matched = 0;
                if (c == '<') {
                    s.held[0] = '<';
                    s.matched = 1;
                }
            }
            continue;
        }
        if (s.where == Where::opening_tag) {
            // The tag itself stays, for the neutraliser to wrap; its content begins behind the
            // first '>', where the neutraliser closes the comment too.
            const std::size_t close = next_of(text, i, size, '>');
            const std::size_t end = close < size ? close + 1 : size;
            std::memcpy(out + written, text + i, end - i);
            written += end - i;
            i = end;
            if (close < size) {
                s.where = Where::content;
                s.matched = 0;
            }
            continue;
        }
        // Content: dropped as it comes; only what may be the closing tag's name is held.
        const std::string_view closer = element_closers[s.style ? 1 : 0];
        if (s.matched == 0) {
            i = next_of(text, i, size, '<');
            if (i < size) {
                s.held[0] = '<';
                s.matched = 1;
                ++i;
            }
            continue;
        }
        const char c = text[i];
        const std::size_t matched = static_cast<std::size_t>(s.matched);
        if (matched < closer.size() && ascii_lower(c) == closer[matched]) {
            s.held[s.matched++] = c;
            ++i;
        } else if (matched == closer.size() && ends_tag_name(c)) {
            // The closing tag goes on as it was written; the byte behind its name is read
            // again out here.
            std::memcpy(out + written, s.held, matched);
            written += matched;
            s.where = Where::outside;
            s.matched = 0;
        } else {
            s.matched = 0;
            if (c == '<') {
                s.held[0] = '<';
                s.matched = 1;
            }
            ++i;
        }
    }
    return static_cast<int>(written);
}

const char* ContentHider::hide_into_scratch(const char* text, int length,
                                            const TagSwitchList& tug_job, int* written) {
    const std::size_t room =
        static_cast<std::size_t>(length > 0 ? length : 0) + content_hold_capacity;
    if (scratch_.size() < room) {
        scratch_.resize(room);
    }
    *written = hide(text, length, scratch_.data(), tug_job);
    return scratch_.data();
}

namespace {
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
    DeleTags tag;
    tag.add(tag_text);
    if (tag.one_scan) {
        return mark_in_one_scan(text, size, tag);
    }
    // Both searches only ever move forward. Marking destroys occurrences and never creates
    // one, so no occurrence can appear behind the last opening mark; and no '>' is left
    // between an opening mark and its closing mark, so the next closing search may start
    // behind the previous closing mark. The result is that of searching from the start each
    // time, in time linear in the text.
    std::size_t open_from = 0;
    std::size_t close_from = 0;
    while (open_from < size) {
        char* found = find_any_case(text, open_from, size, tag_text, tag_length);
        if (found == nullptr) {
            return 1;
        }
        const std::size_t opener = static_cast<std::size_t>(found - text);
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
    const std::size_t kept =
        expand_in_place(text, static_cast<std::size_t>(length), filter_output_bound);
    text[kept] = '\0';
    return static_cast<int>(kept);
}

int neutralise_text_into(const char* text, int length, char* out, const TagSwitchList& tug_job) {
    DeleTags tags;
    collect_dele_tags(tug_job, tags);
    if (length <= 0) {
        out[0] = '\0';
        return 0;
    }
    const std::size_t size = static_cast<std::size_t>(length);
    std::size_t kept = 0;
    if (!tags.one_scan) {
        // The passes mark the text in place, so it is laid out in the output first, as much
        // of it as the output holds with its terminator.
        const std::size_t laid = std::min(size, static_cast<std::size_t>(filter_output_size - 1));
        std::memcpy(out, text, laid);
        kept = neutralise_by_passes(out, laid, tags, filter_output_bound);
    } else {
        const OneScanResult scanned =
            neutralise_into(text, size, nullptr, 0, tags, out, filter_output_bound);
        kept = scanned.length;
        if (scanned.redo) {
            BoundedWriter writer{out, scanned.redo_output, filter_output_bound};
            neutralise_as_the_passes_do(text + scanned.redo_text, size - scanned.redo_text, tags,
                                        writer);
            kept = writer.length;
        }
    }
    out[kept] = '\0';
    return static_cast<int>(kept);
}

int neutralise_text(char* text, int length, const TagSwitchList& tug_job) {
    // The output goes apart and is copied back. The buffer for it stays with the thread: a
    // fresh one for every body would cost more than the scan. Nothing in it outlives a call,
    // since every call writes what it then copies back.
    thread_local std::unique_ptr<char[]> scratch;
    if (!scratch) {
        scratch.reset(new char[filter_output_size]);
    }
    const int kept = neutralise_text_into(text, length, scratch.get(), tug_job);
    std::memcpy(text, scratch.get(), static_cast<std::size_t>(kept) + 1);
    return kept;
}

int neutralise_piece(Piece& piece, Piece& output, Piece& carry, const TagSwitchList& tug_job,
                     char* message) {
    const void* last_close = piece.length > 0
                                 ? memrchr(piece.data, '>', static_cast<std::size_t>(piece.length))
                                 : nullptr;
    if (last_close == nullptr) {
        if (split_at_last_tag_close(piece, output, carry) == 0) {
            format_bounded(message, message_capacity, "%s\n", "TARNOVEX Error");
            return -1;
        }
        if (output.length == 0) {
            return 0;
        }
        // Output left from before, which the caller neither sent nor emptied.
        output.length = neutralise_text(output.data, output.length, tug_job);
        return 1;
    }
    const int head = static_cast<int>(static_cast<const char*>(last_close) - piece.data) + 1;
    const int tail = piece.length - head;
    // As split_at_last_tag_close refuses: before anything changes.
    if (carry.length + head > carry_bound || tail > carry_bound) {
        format_bounded(message, message_capacity, "%s\n", "TARNOVEX Error");
        return -1;
    }
    DeleTags tags;
    collect_dele_tags(tug_job, tags);
    const std::size_t carried = static_cast<std::size_t>(carry.length);
    const std::size_t length = carried + static_cast<std::size_t>(head);
    // The carry and the piece up to its last '>' go straight into the output, without being
    // joined first; only the passes for tag texts outside the one scan's kind, which mark the
    // text in place, need it laid out in the output first, and the redo behind waiting
    // openers a copy of its part. Five bytes for each of carry_bound bytes fit the output.
    static_assert(5 * carry_bound <= filter_output_bound);
    auto lay_out = [&](std::size_t from, char* to) {
        if (from < carried) {
            std::memcpy(to, carry.data + from, carried - from);
            to += carried - from;
            from = carried;
        }
        std::memcpy(to, piece.data + (from - carried), length - from);
    };
    std::size_t kept = 0;
    if (!tags.one_scan) {
        lay_out(0, output.data);
        kept = neutralise_by_passes(output.data, length, tags, filter_output_bound);
    } else {
        const OneScanResult scanned =
            neutralise_into(carry.data, carried, piece.data, static_cast<std::size_t>(head), tags,
                            output.data, filter_output_bound);
        kept = scanned.length;
        if (scanned.redo) {
            std::vector<char> rest(length - scanned.redo_text);
            lay_out(scanned.redo_text, rest.data());
            BoundedWriter writer{output.data, scanned.redo_output, filter_output_bound};
            neutralise_as_the_passes_do(rest.data(), rest.size(), tags, writer);
            kept = writer.length;
        }
    }
    output.length = static_cast<int>(kept);
    terminate(output);
    std::memmove(carry.data, piece.data + head, static_cast<std::size_t>(tail));
    carry.length = tail;
    terminate(carry);
    piece.length = 0;
    return 1;
}

int hide_and_neutralise_piece(Piece& piece, Piece& output, Piece& carry,
                              const TagSwitchList& tug_job, char* message, ContentHider& hider) {
    if (!hider.on()) {
        return neutralise_piece(piece, output, carry, tug_job, message);
    }
    const ContentHider::State before = hider.state();
    int shown_length = 0;
    const char* shown = hider.hide_into_scratch(piece.data, piece.length, tug_job, &shown_length);
    // neutralise_piece only reads the piece's bytes.
    Piece hidden{const_cast<char*>(shown), shown_length};
    const int result = neutralise_piece(hidden, output, carry, tug_job, message);
    if (result < 0) {
        hider.restore(before);
        return result;
    }
    piece.length = 0;
    return result;
}

int hide_and_neutralise_text_into(const char* text, int length, char* out,
                                  const TagSwitchList& tug_job, ContentHider& hider) {
    if (!hider.on()) {
        return neutralise_text_into(text, length, out, tug_job);
    }
    int shown = 0;
    const char* hidden = hider.hide_into_scratch(text, length, tug_job, &shown);
    return neutralise_text_into(hidden, shown, out, tug_job);
}

}  // namespace tarnovex
