#include "http/tag_neutraliser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded_text.h"
#include "net/transfers.h"
#include "settings/settings.h"
#include "support/content_hiding_reference.h"
#include "support/tug_job.h"

namespace tarnovex {
namespace {

using namespace std::literals;

using testing::TugJob;

// The neutraliser as it stood before its scans were rewritten for speed: one search pass per
// Dele tag, the closing '>' searched behind each opener, and the expansion byte by byte from
// the back. Kept word for word, but for the search that reads the tag text in any letter
// case, so that the rewritten one can be held to the same bytes, the same results and the
// same carry on every input, not only on the cases written out here.
namespace reference {

// The plain search: every position in turn, each byte compared in lower case.
void* find_any_case(const char* text, std::size_t size, const char* tag, std::size_t length) {
    for (std::size_t at = 0; at + length <= size; ++at) {
        std::size_t k = 0;
        while (k < length && std::tolower(static_cast<unsigned char>(text[at + k])) ==
                                 std::tolower(static_cast<unsigned char>(tag[k]))) {
            ++k;
        }
        if (k == length) {
            return const_cast<char*>(text + at);
        }
    }
    return nullptr;
}

// Writes one byte behind the text, so the buffer needs room for length + 1 bytes.
void terminate(Piece& text) {
    text.data[text.length] = '\0';
}

// Moves carry plus piece, up to the last '>', into the output and keeps the rest as the new carry.
// With carry "<scr" and piece "ipt>x<b" the output becomes "<script>" and the carry "x<b". Returns
// 1 when the piece was taken and 0 when it does not fit, in which case nothing has been changed.
// Without a '>' the output is not touched, so its length has to be 0 on entry for the caller to
// notice.
int split_at_last_tag_close(Piece& piece, Piece& output, Piece& carry) {
    // An empty piece takes the same path as one without '>': nothing is added to the carry.
    const void* last_close = piece.length > 0
                                 ? memrchr(piece.data, '>', static_cast<std::size_t>(piece.length))
                                 : nullptr;
    if (last_close == nullptr) {
        // Tested before any copying, so a refusal leaves carry and piece as they were. A sum equal
        // to carry_bound still fits.
        if (carry.length + piece.length > carry_bound) {
            return 0;
        }
        std::memcpy(carry.data + carry.length, piece.data, static_cast<std::size_t>(piece.length));
        carry.length += piece.length;
        terminate(carry);
        piece.length = 0;
        return 1;
    }
    // The + 1 counts the '>' itself into the head: in "ipt>x<b" it sits at index 3, so head is 4
    // and tail is 3.
    const int head = static_cast<int>(static_cast<const char*>(last_close) - piece.data) + 1;
    const int tail = piece.length - head;
    // The tail is measured alone because it replaces the carry, while the head has to fit behind
    // the old carry.
    if (carry.length + head > carry_bound || tail > carry_bound) {
        return 0;
    }
    // The old carry has to be copied out before the tail is moved over it further down.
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
    std::size_t open_from = 0;
    std::size_t close_from = 0;
    while (open_from < size) {
        void* found = find_any_case(text + open_from, size - open_from, tag_text, tag_length);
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

// Expands the marks in place. A first pass computes the full length, a second writes from the
// back. Since no byte shrinks, the write position is never in front of the read position, and
// unread bytes are not overwritten. An open mark, "b" and a close mark give 3 + 4 + 3 = 10 bytes,
// "<!--<b>-->". The buffer has to hold the expanded text, up to filter_output_bound bytes, and a
// terminator.
int expand_tag_marks(char* text, int length) {
    constexpr std::string_view open_expansion = "<!--<";
    constexpr std::string_view close_expansion = ">-->";
    if (length <= 0) {
        text[0] = '\0';
        return 0;
    }
    std::size_t full = static_cast<std::size_t>(length);
    for (int i = 0; i < length; ++i) {
        if (text[i] == open_mark) {
            full += open_expansion.size() - 1;
        } else if (text[i] == close_mark) {
            full += close_expansion.size() - 1;
        }
    }
    // write starts at the full length, not at kept, so the bytes that survive the cut land where
    // they would without it.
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
        // Testing k before lowering it lets the unsigned counter reach 0 without wrapping. Bytes
        // at or behind kept are counted but not stored, so the cut can fall inside a replacement.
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

// Marks the tags in list order, then expands. Once an entry has marked a '<' or '>', later entries
// no longer find that byte, so a bracket is wrapped by one entry at most and the order of the list
// decides which.
int neutralise_text(char* text, int length, const TagSwitchList& tug_job) {
    {
        // Held for the whole walk, so a thread that changes states under the same lock cannot do
        // so between two entries of one text. The expansion reads no settings and runs after the
        // release.
        std::lock_guard<std::recursive_mutex> hold(settings_lock());
        for (const auto& entry : tug_job.entries) {
            if (is_tag_neutralised(*entry)) {
                // The result is dropped: an opener without '>' is no failure here, and its mark
                // still expands to "<!--<".
                reference::mark_tags(text, length, entry->tag);
            }
        }
    }
    return reference::expand_tag_marks(text, length);
}

// Returns -1 with a message when the piece does not fit, 0 when there is nothing to send yet, and
// 1 when the output holds finished text. The caller has to set output.length back to 0 after
// sending, or a piece without '>' would make the old output look new.
int neutralise_piece(Piece& piece, Piece& output, Piece& carry, const TagSwitchList& tug_job,
                     char* message) {
    if (reference::split_at_last_tag_close(piece, output, carry) == 0) {
        format_bounded(message, message_capacity, "%s\n", "TARNOVEX Error");
        return -1;
    }
    // A split at a '>' puts at least that byte into the output, so length 0 means that the piece
    // went into the carry whole.
    if (output.length == 0) {
        return 0;
    }
    output.length = reference::neutralise_text(output.data, output.length, tug_job);
    return 1;
}

}  // namespace reference

std::string lowered(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The marking and expansion written the plain way: every search from the start of the text
// in lower case, the expansion into a second buffer, cut at the output bound.
std::string reference_mark(std::string text, const std::string& tag, int* result = nullptr) {
    if (result != nullptr) {
        *result = 1;
    }
    for (;;) {
        std::size_t opener = lowered(text).find(lowered(tag));
        if (opener == std::string::npos) {
            return text;
        }
        text[opener] = open_mark;
        std::size_t closer = text.find('>', opener);
        if (closer == std::string::npos) {
            if (result != nullptr) {
                *result = -1;
            }
            return text;
        }
        text[closer] = close_mark;
    }
}

std::string reference_expand(const std::string& text) {
    std::string result;
    for (char c : text) {
        if (c == open_mark) {
            result += "<!--<";
        } else if (c == close_mark) {
            result += ">-->";
        } else {
            result += c;
        }
    }
    // The cut comes after the whole expansion and may split a wrapper, as it may in
    // expand_tag_marks.
    if (result.size() > static_cast<std::size_t>(filter_output_bound)) {
        result.resize(filter_output_bound);
    }
    return result;
}

// Takes a state as switched only if it is exactly "1", so it serves lists with plain "0" and "1".
// With "01" it would leave the tag bare while the neutraliser wraps it.
std::string reference_neutralise(std::string text, const TagSwitchList& job) {
    for (const auto& entry : job.entries) {
        if (std::string_view(entry->state) == "1" && !starts_with(entry->tag, dummy_tag)) {
            text = reference_mark(text, entry->tag);
        }
    }
    return reference_expand(text);
}

// The text grows in place, so the buffer has the full output size and not the size of the text. A
// text that would leave no byte for a terminator is reported, not copied.
std::string neutralised(const std::string& text, const TagSwitchList& job) {
    std::vector<char> buffer(filter_output_size);
    if (text.size() >= buffer.size()) {
        // The ASSERT macros need a function returning void, hence a recorded failure and an empty
        // result.
        ADD_FAILURE() << "a text of " << text.size() << " bytes does not fit the output buffer";
        return {};
    }
    std::memcpy(buffer.data(), text.data(), text.size());
    int length = neutralise_text(buffer.data(), static_cast<int>(text.size()), job);
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// A body as the filtered relays feed it: each piece through neutralise_piece, the output
// sent, then the carry sent at once when it holds no '<' or has grown past the flush
// length; whatever the carry holds at the end is sent as well.
struct FilterRun {
    const TagSwitchList& job;
    std::vector<char> output_buffer = std::vector<char>(filter_output_size);
    std::vector<char> carry_buffer = std::vector<char>(carry_size);
    Piece output{output_buffer.data(), 0};
    Piece carry{carry_buffer.data(), 0};
    char message[message_capacity] = "";
    std::string sent;
    bool flush = true;
    ContentHider* hider = nullptr;  // null: neutralise_piece itself

    explicit FilterRun(const TagSwitchList& list, ContentHider* content_hider = nullptr)
        : job(list), hider(content_hider) {}

    int feed(std::string_view bytes) {
        // Exactly sized, so that reading past the piece is caught by the sanitizers.
        std::vector<char> read(bytes.begin(), bytes.end());
        read.push_back('\0');
        Piece piece{read.data(), static_cast<int>(bytes.size())};
        int result = hider != nullptr
                         ? hide_and_neutralise_piece(piece, output, carry, job, message, *hider)
                         : neutralise_piece(piece, output, carry, job, message);
        if (result == 1) {
            sent.append(output.data, static_cast<std::size_t>(output.length));
            output.length = 0;
        }
        if (result != -1) {
            EXPECT_EQ(piece.length, 0);
        }
        if (result != -1 && flush) {
            std::string_view held(carry.data, static_cast<std::size_t>(carry.length));
            if (!held.empty() &&
                (held.find('<') == std::string_view::npos || carry.length > carry_flush_length)) {
                sent.append(held);
                carry.length = 0;
            }
        }
        return result;
    }

    // Sends the rest as it stands, without neutralising it. An unfinished "<img src=y" at the end
    // therefore goes out bare here, although neutralised() makes "<!--<img src=y" of it.
    std::string finish() {
        sent.append(carry.data, static_cast<std::size_t>(carry.length));
        carry.length = 0;
        return sent;
    }
};

std::string through_pieces(std::string_view page, const std::vector<std::size_t>& cuts,
                           const TagSwitchList& job, ContentHider* hider = nullptr) {
    FilterRun run(job, hider);
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        EXPECT_NE(run.feed(page.substr(from, cut - from)), -1);
        from = cut;
    }
    EXPECT_NE(run.feed(page.substr(from)), -1);
    return run.finish();
}

// Finds the fixture from the path this source was compiled under: the first parent_path gives the
// unit folder, the second the tests folder. A missing file is recorded as a failure but returns
// empty text, so the caller goes on.
std::string read_fixture(const char* name) {
    std::filesystem::path path =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "html" / name;
    // Binary mode keeps line ends as stored, since the tests compare bytes.
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << path;
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Undoes the wrapping: what is left must be the page as it came.
std::string unwrap(std::string text) {
    // The search resumes behind the bracket just put back, so a page's own comment survives:
    // "<!--<!-- c -->-->" first becomes "<!-- c -->-->" and then "<!-- c -->". A page that itself
    // contains "<!--<" or ">-->" would be altered, so this suits only pages without them.
    for (const std::string_view wrap : {"<!--<"sv, ">-->"sv}) {
        const std::string plain(wrap == "<!--<" ? "<" : ">");
        for (std::size_t at = text.find(wrap); at != std::string::npos;
             at = text.find(wrap, at + 1)) {
            text.replace(at, wrap.size(), plain);
        }
    }
    return text;
}

TEST(TagNeutraliser, GroupsWrapTheirTagsAndLeaveTheRestOfThePage) {
    struct Case {
        const char* name;
        std::vector<std::string> groups;
        std::string page;
        std::string expected;
    };
    const Case cases[] = {
        {"script tags become comments, the source stays",
         {"SCRIPT"},
         "<p><script src=a.js>var x = 1;</script></p><SCRIPT>y()</SCRIPT>",
         "<p><!--<script src=a.js>-->var x = 1;<!--</script>--></p>"
         "<!--<SCRIPT>-->y()<!--</SCRIPT>-->"},
        {"img in any letter case, each wrapped as written",
         {"IMG"},
         "<img src=a><IMG SRC=b><Img src=c><iMg>",
         "<!--<img src=a>--><!--<IMG SRC=b>--><!--<Img src=c>--><!--<iMg>-->"},
        {"script tags in mixed case, opening and closing",
         {"SCRIPT"},
         "<sCrIpT>a</Script><ScRiPt\tsrc=b></sCRIPT >",
         "<!--<sCrIpT>-->a<!--</Script>--><!--<ScRiPt\tsrc=b>--><!--</sCRIPT >-->"},
        {"a letter case outside ASCII is no letter case",
         {"IMG"},
         "<\xc4mg><IMG\xc4>",
         "<\xc4mg><!--<IMG\xc4>-->"},
        {"every tag that begins with a, closing ones too",
         {"A"},
         "<abbr>t</abbr><area><address>x</address><audio></audio><b>k</b><A HREF=z>",
         "<!--<abbr>-->t<!--</abbr>--><!--<area>--><!--<address>-->x<!--</address>-->"
         "<!--<audio>--><!--</audio>--><b>k</b><!--<A HREF=z>-->"},
        {"All takes every '<' up to the next '>'",
         {"All"},
         "<!DOCTYPE html><!-- c --><p>a</p>",
         "<!--<!DOCTYPE html>--><!--<!-- c -->--><!--<p>-->a<!--</p>-->"},
        {"All takes a '<' inside script code up to the next free '>'",
         {"All"},
         "<script>if (a < b) x();</script>",
         "<!--<script>-->if (a <!--< b) x();<!--</script>-->"},
        {"a '>' in a quoted value ends the comment",
         {"IMG"},
         "<img alt=\"a>b\" src=x>",
         "<!--<img alt=\"a>-->b\" src=x>"},
        {"marks already in the page are expanded",
         {},
         "a\x12"
         "b\x13"
         "c",
         "a<!--<b>-->c"},
        {"NUL bytes are data and do not end the search",
         {"SCRIPT"},
         "<script>\0x</script>\0tail"s,
         "<!--<script>-->\0x<!--</script>-->\0tail"s},
        {"a tag taken by one group is not taken again by All",
         {"A", "All"},
         "<a href=1>x</a><b>",
         "<!--<a href=1>-->x<!--</a>--><!--<b>-->"},
        {"positions without a tag are never searched",
         {"LINK", "IMG", "All"},
         "a dummy> b",
         "a dummy> b"},
        {"an opener without '>' stays open to the end", {"IMG"}, "x<img src=y", "x<!--<img src=y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TugJob job(c.groups);
        EXPECT_EQ(neutralised(c.page, job), c.expected);
    }
}

TEST(TagNeutraliser, MarkingEqualsTheRescanFromTheStart) {
    // Small alphabets make overlaps, tags without '>' and runs of '<' common.
    const std::string alphabet = "<<>>/aAsSscript x\x12";
    // "<<" overlaps itself in runs of '<', and "sc" shows that a tag text need not begin with '<'.
    const std::vector<std::string> tags = {"<", "<a", "</a", "<script", "<A", "<<", "sc"};
    std::mt19937 random(20240611);
    for (int round = 0; round < 3000; ++round) {
        // The length runs from 0 to 199, so empty texts are among the cases.
        std::string text(random() % 200, ' ');
        for (char& c : text) {
            c = alphabet[random() % alphabet.size()];
        }
        const std::string& tag = tags[random() % tags.size()];
        int expected_result = 0;
        std::string expected = reference_mark(text, tag, &expected_result);
        // mark_tags writes into its argument, so it gets a copy and the failure message can still
        // show the text as it was.
        std::string marked = text;
        int result = mark_tags(marked.data(), static_cast<int>(marked.size()), tag.c_str());
        ASSERT_EQ(marked, expected) << "text '" << text << "' tag '" << tag << "'";
        ASSERT_EQ(result, expected_result) << "text '" << text << "' tag '" << tag << "'";
    }
    // Thousands of tags in one page, where the rescan used to cost the most.
    std::string many;
    // Group A already takes the brackets of both the opening and the closing tags here, so All,
    // which follows, has to find nothing more to wrap.
    for (int i = 0; i < 2000; ++i) {
        many += "<a href=\"/p" + std::to_string(i) + "\">" + std::to_string(i) + "</a> ";
    }
    TugJob job({"A", "All"});
    EXPECT_EQ(neutralised(many, job), reference_neutralise(many, job));
}

TEST(TagNeutraliser, ExpansionIsCutAtTheOutputBound) {
    // Every byte a mark: 20000 openers would need 100000 bytes.
    std::vector<char> text(filter_output_size, 'z');
    std::fill(text.begin(), text.begin() + 20000, open_mark);
    text[20000] = close_mark;
    // Uncut, the result would have 20000 * 5 + 4 = 100004 bytes.
    int length = expand_tag_marks(text.data(), 20001);
    ASSERT_EQ(length, filter_output_bound);
    EXPECT_EQ(text[static_cast<std::size_t>(length)], '\0');
    std::string expected = reference_expand(std::string(20000, open_mark) + close_mark);
    EXPECT_EQ(std::string(text.data(), static_cast<std::size_t>(length)), expected);
    // The empty text stays empty.
    EXPECT_EQ(expand_tag_marks(text.data(), 0), 0);
}

TEST(TagNeutraliser, SplitAtLastTagCloseMovesTextAndRefusesWhatDoesNotFit) {
    struct Case {
        const char* name;
        std::string carry;
        std::string piece;
        int result;
        std::string output;  // after the call
        std::string carry_after;
    };
    // Four bytes short of the bound: "abc>" fills it exactly, while "abcd>" and "abcde" go one
    // byte over it.
    const std::string big(carry_bound - 4, 'c');
    const Case cases[] = {
        {"text after the last '>' waits", "<scr", "ipt>x<b", 1, "<script>", "x<b"},
        {"a piece that ends with '>' leaves no carry", "", "<p>a</p>", 1, "<p>a</p>", ""},
        {"without '>' the piece joins the carry", "<a ", "href=x", 1, "", "<a href=x"},
        {"carry and head exactly at the bound", big, "abc>", 1, big + "abc>", ""},
        {"one byte over the bound", big, "abcd>", 0, "", big},
        {"without '>', one byte over the bound", big, "abcde", 0, "", big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> output_buffer(filter_output_size), carry_buffer(carry_size);
        std::vector<char> read(c.piece.begin(), c.piece.end());
        read.push_back('\0');
        Piece piece{read.data(), static_cast<int>(c.piece.size())};
        Piece output{output_buffer.data(), 0};
        Piece carry{carry_buffer.data(), static_cast<int>(c.carry.size())};
        std::memcpy(carry.data, c.carry.data(), c.carry.size());
        EXPECT_EQ(split_at_last_tag_close(piece, output, carry), c.result);
        EXPECT_EQ(std::string(output.data, static_cast<std::size_t>(output.length)), c.output);
        EXPECT_EQ(std::string(carry.data, static_cast<std::size_t>(carry.length)), c.carry_after);
        // A refused piece keeps its length, which tells the caller that none of it was taken.
        EXPECT_EQ(piece.length, c.result == 1 ? 0 : static_cast<int>(c.piece.size()));
    }
}

TEST(TagNeutraliser, PiecesHoldBackAnUnfinishedTagUntilItCloses) {
    TugJob job({"SCRIPT"});
    FilterRun run(job);
    std::vector<std::string> log;
    // Records the result with everything sent so far and the carry left after the flush, so one
    // comparison covers the whole sequence.
    auto step = [&](std::string_view bytes) {
        int result = run.feed(bytes);
        log.push_back(std::to_string(result) + " sent=" + run.sent +
                      " carry=" + std::string(run.carry.data, run.carry.length));
    };
    // The last '>' ends "<p>", which goes out. The rest contains a '<' and is held, and the next
    // piece, having no '>', only lengthens it. The final "tail" has no '<' and is flushed in the
    // same step.
    step("<p>hello <scr");
    step("ipt src=");
    step("x.js>go()</sc");
    step("ript>tail");
    EXPECT_EQ(log, (std::vector<std::string>{
                       "1 sent=<p> carry=hello <scr",
                       "0 sent=<p> carry=hello <script src=",
                       "1 sent=<p>hello <!--<script src=x.js>--> carry=go()</sc",
                       "1 sent=<p>hello <!--<script src=x.js>-->go()<!--</script>-->tail carry=",
                   }));
}

TEST(TagNeutraliser, OverflowIsRefusedWithAMessageAndLosesNothing) {
    TugJob job({"SCRIPT"});
    FilterRun run(job);
    // The relays flush a carry this long; here it is kept to reach the limit behind it.
    run.flush = false;
    // 8 + 14000 = 14008 bytes with no '>', so the first feed puts them all into the carry.
    const std::string held = "<script " + std::string(14000, 'x');
    ASSERT_EQ(run.feed(held), 0);
    ASSERT_EQ(run.carry.length, static_cast<int>(held.size()));
    // Sized so that carry and piece together come to carry_bound + 1. The '>' at the very end
    // makes the whole piece the head, so it is the joined length that is refused and not the tail.
    std::string piece(carry_bound - static_cast<int>(held.size()) + 1, 'y');
    piece.back() = '>';
    EXPECT_EQ(run.feed(piece), -1);
    EXPECT_STREQ(run.message, "TARNOVEX Error\n");
    EXPECT_EQ(std::string(run.carry.data, run.carry.length), held);
    EXPECT_EQ(run.output.length, 0);
    // One byte less fits, and the whole tag comes out wrapped.
    piece.erase(0, 1);
    EXPECT_EQ(run.feed(piece), 1);
    // held starts with '<', which the wrapper already supplies, hence substr(1). The piece ends
    // with '>', so only "-->" is missing behind it.
    EXPECT_EQ(run.finish(), "<!--<" + held.substr(1) + piece + "-->");
}

// Only a state that reads as the number 1 is Dele: "01" is; "2", "-1" and a state that is
// no number are not.
TEST(TagNeutraliser, OnlyAStateOfOneIsDele) {
    struct Case {
        const char* state;
        bool dele;
    };
    const Case cases[] = {{"1", true},   {"01", true}, {"0", false}, {"2", false},
                          {"-1", false}, {"x", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("state \"") + c.state + "\"");
        TugJob job({"IMG"});
        {
            std::lock_guard<std::recursive_mutex> hold(settings_lock());
            for (auto& entry : job.list.entries) {
                // Rewrites just the entries that TugJob switched on, so the other groups keep
                // their state.
                if (std::string_view(entry->state) == "1") {
                    copy_text(entry->state, c.state);
                }
            }
        }
        EXPECT_EQ(neutralised("<img src=a>", job), c.dele ? "<!--<img src=a>-->" : "<img src=a>");
    }
}

TEST(TagNeutraliser, ASwitchTakesEffectFromTheNextPiece) {
    TugJob job({"IMG"});
    FilterRun run(job);
    // This piece ends with '>' and is sent before the switch changes, so it stays wrapped in the
    // final text.
    run.feed("<img src=a>");
    {
        // The same lock under which the states are read. The block releases it before the next
        // piece is fed.
        std::lock_guard<std::recursive_mutex> hold(settings_lock());
        for (auto& entry : job.list.entries) {
            copy_text(entry->state, "0");
        }
    }
    run.feed("<img src=b>");
    EXPECT_EQ(run.finish(), "<!--<img src=a>--><img src=b>");
}

TEST(TagNeutraliser, RealPageIsWrappedAndNothingIsLost) {
    const std::string page = read_fixture("page.html");
    ASSERT_FALSE(page.empty());
    struct Case {
        const char* name;
        std::vector<std::string> groups;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // For the first case "<iframe src=" has to be present and "<!--<iframe" absent, which together
    // show that a group not chosen is left bare. For All, a bare " <p>" left anywhere would mean a
    // bracket was missed.
    const Case cases[] = {
        {"script, img and a",
         {"SCRIPT", "IMG", "A"},
         {"<!--<script src=\"/js/analytics.js\" async>--><!--</script>-->",
          "<!--<script>-->\n  window.dataLayer = window.dataLayer || [];",
          "track(\"load\");\n<!--</script>-->",
          "<!--<a href=\"/\" class=\"brand\">--><!--<img src=\"/img/logo.png\"",
          "<!--<A HREF=\"/terns\">-->Terns<!--</A>-->",
          "<!--<IMG SRC=\"/img/pier.jpg\" ALT=\"North pier at dawn\">-->",
          "<!--<abbr title=\"high water\">-->HW<!--</abbr>-->",
          "<!--<SCRIPT LANGUAGE=\"JavaScript\">-->track(\"end\")<!--</SCRIPT>-->", "<iframe src="},
         {"<!--<iframe", "<!--<meta", "<!--<p>"}},
        {"All",
         {"All"},
         {"<!--<!DOCTYPE html>-->\n<!--<html lang=\"en\">-->",
          "<!--<style>-->\n  body { font-family: serif; margin: 2em; }\n  .card > img",
          "<!--</html>-->\n"},
         {" <p>", "\n<body", "\n<script"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TugJob job(c.groups);
        const std::string whole = neutralised(page, job);
        EXPECT_EQ(whole, reference_neutralise(page, job));
        for (const std::string& text : c.present) {
            EXPECT_NE(whole.find(text), std::string::npos) << text;
        }
        for (const std::string& text : c.absent) {
            EXPECT_EQ(whole.find(text), std::string::npos) << text;
        }
        // Taking the wrappers off again has to give the page back, so nothing else was added,
        // dropped or moved.
        EXPECT_EQ(unwrap(whole), page);
    }
}

TEST(TagNeutraliser, SplitEverywhereGivesTheSameBytes) {
    const std::string page = read_fixture("page.html");
    for (const std::vector<std::string>& groups :
         {std::vector<std::string>{"SCRIPT", "IMG", "A"}, std::vector<std::string>{"All"}}) {
        SCOPED_TRACE(groups.front());
        TugJob job(groups);
        const std::string whole = neutralised(page, job);
        // Runs from 0 to page.size() inclusive, so the first or the second piece can be empty.
        for (std::size_t cut = 0; cut <= page.size(); ++cut) {
            // Stops at the first bad cut, since one fault would otherwise be reported for a large
            // number of cuts. The comparison needs a page whose last tag is closed, because
            // finish() sends an open one unwrapped.
            ASSERT_EQ(through_pieces(page, {cut}, job), whole) << "cut at " << cut;
        }
    }
    // Every pair of cuts of a short page, so that a tag can fall into three pieces.
    const std::string short_page = "<p>x<script src=a>go()</script><img src=b><A HREF=c>d</A>";
    for (const std::vector<std::string>& groups :
         {std::vector<std::string>{"SCRIPT", "IMG", "A"}, std::vector<std::string>{"All"}}) {
        SCOPED_TRACE(groups.front());
        TugJob job(groups);
        const std::string whole = neutralised(short_page, job);
        for (std::size_t first = 0; first <= short_page.size(); ++first) {
            // Starting at first keeps the cuts in order and includes the empty middle piece.
            for (std::size_t second = first; second <= short_page.size(); ++second) {
                ASSERT_EQ(through_pieces(short_page, {first, second}, job), whole)
                    << "cuts at " << first << " and " << second;
            }
        }
    }
}

TEST(TagNeutraliser, NulBytesAndUtf16PagesPassWhole) {
    // All is left out: its tag text "<" is a single byte and would match in the UTF-16 page too,
    // while "<a" is broken up there by the NUL after the '<'.
    TugJob job({"SCRIPT", "IMG", "A"});
    // An ASCII page with a NUL after every 37 bytes, fed in relay-sized pieces.
    std::string page;
    for (char c : read_fixture("page.html")) {
        page += c;
        // The size includes the NULs already added, so the period is 38: 37 page bytes and one
        // NUL.
        if (page.size() % 38 == 37) {
            page += '\0';
        }
    }
    std::string repeated;
    for (int i = 0; i < 6; ++i) {
        repeated += page;
    }
    std::vector<std::size_t> cuts;
    // Stops short of the end, so the last piece is whatever remains and is not empty.
    for (std::size_t at = counted_block_size; at < repeated.size(); at += counted_block_size) {
        cuts.push_back(at);
    }
    std::string sent = through_pieces(repeated, cuts, job);
    EXPECT_EQ(sent, reference_neutralise(repeated, job));
    // The wrappers contain no NUL, so the count has to stay the same.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), '\0'),
              std::count(repeated.begin(), repeated.end(), '\0'));

    // UTF-16LE: NULs between the letters, so no tag text matches and the page comes out as it
    // went in, byte for byte.
    std::string utf16 = "\xff\xfe";
    for (int i = 0; i < 6; ++i) {
        for (char c : read_fixture("page.html")) {
            utf16 += c;
            // For an ASCII character the second byte in UTF-16LE is zero.
            utf16 += '\0';
        }
    }
    // The old cuts belong to the other text, whose length differs.
    cuts.clear();
    for (std::size_t at = counted_block_size; at < utf16.size(); at += counted_block_size) {
        cuts.push_back(at);
    }
    EXPECT_EQ(through_pieces(utf16, cuts, job), utf16);
}

// ---- against the reference --------------------------------------------------------------

// Texts where everything that makes the marking order matter is frequent: openers of several
// groups at one '<', openers without a '>' behind them, '>' runs that an earlier group takes,
// runs of '<', NULs, the mark bytes themselves, and tag texts in mixed case.
std::string random_text(std::mt19937& random, std::size_t tokens) {
    static const char* const words[] = {
        " ",   "x",   "script",       "\"", "=",     "/",
        "!--", "-->", " src=\"a>b\"", "\n", "dummy", "<!DOCTYPE html>"};
    std::string text;
    for (std::size_t t = 0; t < tokens; ++t) {
        // Of the eight values three give a tag text, one a run of brackets, one a mark or NUL, one
        // a random byte and two a word, so tags and brackets collide often.
        switch (random() % 8) {
            case 0:
            case 1:
            case 2: {
                const char* tag = tag_position_table[random() % tag_switch_capacity];
                // The dummy positions hold no tag, so a '<' takes their place.
                if (starts_with(tag, dummy_tag)) {
                    tag = "<";
                }
                std::string form = tag;
                if (random() % 4 == 0) {
                    for (char& c : form) {
                        // Flipping bit 0x20 changes the case of an ASCII letter, 'a' (0x61) to 'A'
                        // (0x41). The letter test protects '<', which would otherwise turn from
                        // 0x3c into 0x1c.
                        if (random() % 2 == 0 && std::isalpha(static_cast<unsigned char>(c))) {
                            c = static_cast<char>(c ^ 0x20);
                        }
                    }
                }
                text += form;
                // Half of the tags get no '>' of their own and have to take one from further on,
                // or stay open.
                if (random() % 2 == 0) {
                    text += '>';
                }
                break;
            }
            case 3:
                text.append(1 + random() % 4, random() % 2 == 0 ? '<' : '>');
                break;
            case 4: {
                // Appended as a single char, so the NUL enters the text as a byte and does not end
                // it.
                static const char marks_and_nul[] = {'\0', open_mark, close_mark};
                text += marks_and_nul[random() % 3];
                break;
            }
            case 5:
                text += static_cast<char>(random() % 256);
                break;
            default:
                text += words[random() % std::size(words)];
                break;
        }
    }
    return text;
}

// A TUG_JOB of the table's positions whose states a case sets: by group, one by one (also to
// states that are not plain "0" or "1"), or a list of tag texts outside the table, which the
// settings never hold but the neutraliser must still handle as written.
struct SwitchBoard {
    TagSwitchList list;

    SwitchBoard() { use_table(); }

    void use_table() {
        // Entries are appended below, and the list may still hold a table or a set of odd tags.
        clear_entries(list);
        for (int i = 0; i < tag_switch_capacity; ++i) {
            auto entry = new_entry<TagSwitch>();
            copy_text(entry->tag, tag_position_table[i]);
            copy_text(entry->state, "0");
            append_entry(list, std::move(entry));
        }
    }

    // Bit n of the mask switches group n, as i / tag_group_size is the same for the positions of
    // one group. With groups of four, bit 13 covers entries 52 to 55. The list has to hold the
    // full table, because entries are reached by position.
    void set_groups(unsigned mask) {
        for (int i = 0; i < tag_switch_capacity; ++i) {
            copy_text(list.entries[static_cast<std::size_t>(i)]->state,
                      (mask >> (i / tag_group_size)) & 1 ? "1" : "0");
        }
    }

    void set_each(std::mt19937& random) {
        // "1" stands twice to be drawn more often. The rest are states that a comparison by text
        // and one by number would judge differently.
        static const char* const states[] = {"1", "0", "1", "01", "2", "", "1x"};
        for (auto& entry : list.entries) {
            copy_text(entry->state, states[random() % std::size(states)]);
        }
    }

    void use_odd_tags(std::mt19937& random) {
        // Includes empty texts ("\0" reads as one too), texts with mark bytes, a lone '>' and
        // texts that overlap. Draws may repeat, so the same tag can stand in the list twice.
        static const char* const tags[] = {"<",      "<a",    "a",     "<<", "<a>", ">",
                                           "\x12",   "x\x13", "</",    "<A", "sc",  "",
                                           "dummy<", "<scr",  "<\x12", "<>", "\0",  "ipt>"};
        clear_entries(list);
        // Gives 1 to 8 entries. At least one is needed, since a test picks an entry with a
        // remainder by the size of the list.
        const std::size_t count = 1 + random() % 8;
        for (std::size_t i = 0; i < count; ++i) {
            auto entry = new_entry<TagSwitch>();
            copy_text(entry->tag, tags[random() % std::size(tags)]);
            copy_text(entry->state, random() % 4 == 0 ? "0" : "1");
            append_entry(list, std::move(entry));
        }
    }

    // Most rounds by group, as the window switches them; the rest by entry or with odd tags.
    void randomise(std::mt19937& random) {
        // Seven rounds in ten go by group, two by entry and one with odd tags.
        const unsigned pick = random() % 10;
        if (pick < 7) {
            // After odd tags the list is too short for set_groups, which walks all positions.
            // After set_each the tag texts are still the table's, and overwriting the states is
            // enough.
            if (list.count() != tag_switch_capacity) {
                use_table();
            }
            // The limit is one bit above the highest group, so the masks run from nothing switched
            // to everything switched.
            set_groups(random() % (1u << (tag_switch_capacity / tag_group_size)));
        } else if (pick < 9) {
            use_table();
            set_each(random);
        } else {
            use_odd_tags(random);
        }
    }
};

// The text's bytes and terminator after neutralise_text, by the given implementation.
template <class Neutralise>
std::string whole_through(Neutralise neutralise, const std::string& text,
                          const TagSwitchList& job) {
    // One buffer for every call: the comparisons run by the ten thousand.
    static std::vector<char> buffer(filter_output_size);
    // The text must fit the shared buffer, so callers cut theirs to filter_output_bound. The
    // result is returned as a copy, which lets two calls stand in one comparison although they use
    // the same buffer.
    std::memcpy(buffer.data(), text.data(), text.size());
    const int length = neutralise(buffer.data(), static_cast<int>(text.size()), job);
    // Checked before the length is used as an index into the buffer.
    if (length < 0 || length > filter_output_bound) {
        ADD_FAILURE() << "length " << length;
        return {};
    }
    EXPECT_EQ(buffer[static_cast<std::size_t>(length)], '\0');
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::string printable(std::string_view text) {
    std::string shown;
    for (char c : text) {
        // char may be signed; without this step a byte such as 0xff would reach the format as a
        // negative int and print with eight digits.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f) {
            shown += c;
        } else {
            // An escape takes four characters and the terminator.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", u);
            shown += escape;
        }
    }
    return shown;
}

TEST(TagNeutraliserAgainstReference, EveryGroupCombinationGivesTheSameBytes) {
    std::mt19937 random(7341);
    std::vector<std::string> texts = {"<p>x<script src=a>go()</script><img src=b><A HREF=c>d</A>"};
    for (int i = 0; i < 4; ++i) {
        texts.push_back(random_text(random, 120));
    }
    const std::string page = read_fixture("page.html");
    SwitchBoard board;
    // Mask 0 is included: with no group on, only mark bytes already in the text are expanded.
    for (unsigned mask = 0; mask < (1u << (tag_switch_capacity / tag_group_size)); ++mask) {
        board.set_groups(mask);
        for (const std::string& text : texts) {
            ASSERT_EQ(whole_through(neutralise_text, text, board.list),
                      whole_through(reference::neutralise_text, text, board.list))
                << "groups " << mask << " text '" << printable(text) << "'";
        }
        // The real page for a sample of the combinations: it is long for this many rounds.
        if (mask % 16 == random() % 16) {
            // Runs for about one mask in sixteen. The draw is made anew for each mask, so the
            // sample is not bound to a fixed pattern of the low groups.
            ASSERT_EQ(whole_through(neutralise_text, page, board.list),
                      whole_through(reference::neutralise_text, page, board.list))
                << "groups " << mask << " on the page";
        }
    }
}

TEST(TagNeutraliserAgainstReference, RandomTextsGiveTheSameBytesAndResults) {
    std::mt19937 random(90210);
    SwitchBoard board;
    for (int round = 0; round < 4000; ++round) {
        // Now and then a text long enough, and with All at Dele, for the expansion to meet
        // the output bound.
        const bool long_text = round % 100 == 99;
        std::string text = random_text(random, long_text ? 20000 : random() % 300);
        // The text has to leave room in the output buffer, which holds it before the expansion.
        if (text.size() > static_cast<std::size_t>(filter_output_bound)) {
            text.resize(filter_output_bound);
        }
        board.randomise(random);
        // Overrides what randomise chose, and use_table is needed because that may have been a
        // short list of odd tags. The remainder binds tighter than the bit-or, so the low 13 bits
        // are random and bit 13 is set in any case.
        if (long_text) {
            board.use_table();
            board.set_groups(random() % (1u << 13) | 1u << 13);
        }
        ASSERT_EQ(whole_through(neutralise_text, text, board.list),
                  whole_through(reference::neutralise_text, text, board.list))
            << "round " << round << " text '" << printable(text) << "'";

        // The two steps on their own: one tag text's marks with its result, and the
        // expansion of whatever marks the text holds.
        const TagSwitch& entry = *board.list.entries[random() % board.list.entries.size()];
        // Both marking functions write in place, so each gets its own copy of the same text.
        std::string marked = text;
        std::string expected_marks = text;
        const int result = mark_tags(marked.data(), static_cast<int>(marked.size()), entry.tag);
        const int expected_result = reference::mark_tags(
            expected_marks.data(), static_cast<int>(expected_marks.size()), entry.tag);
        // Compared in escaped form, so a failure message shows marks and NULs legibly.
        ASSERT_EQ(printable(marked), printable(expected_marks))
            << "round " << round << " tag '" << printable(entry.tag) << "'";
        ASSERT_EQ(result, expected_result) << "round " << round;
        // The lambdas give the expansion functions the signature whole_through calls and ignore
        // the list. The text holds the marks just made and those that random_text put in.
        ASSERT_EQ(
            whole_through(
                [](char* t, int n, const TagSwitchList&) { return expand_tag_marks(t, n); }, marked,
                board.list),
            whole_through([](char* t, int n,
                             const TagSwitchList&) { return reference::expand_tag_marks(t, n); },
                          marked, board.list))
            << "round " << round;
    }
}

// neutralise_text_into reads its text where it lies and writes into an output that still
// holds whatever the call before wrote there, and neutralise_text goes through a scratch
// buffer the thread keeps: a table of texts through the same thread, each after a longer
// one, must come out as the reference makes it, with the text left untouched.
TEST(TagNeutraliserAgainstReference, TextsThroughOneThreadKeepNothingOfTheTextBefore) {
    std::mt19937 random(2718);
    const std::string page = read_fixture("page.html");
    struct Case {
        const char* name;
        std::string text;
        bool odd_tags;  // tag texts that the one scan does not take
    };
    std::string nul_page = page.substr(0, 600);
    nul_page[17] = '\0';
    const Case cases[] = {
        {"long page", page, false},
        {"short text with a tag", "<p><img src=a>x", false},
        {"empty text", "", false},
        {"openers still waiting at the end", "<img <img a> <script", false},
        {"a NUL byte", nul_page, false},
        {"long random text", random_text(random, 20000).substr(0, 17000), false},
        {"tag texts for the passes", "<a>sc<img x>" + random_text(random, 400), true},
        {"short text after the passes", "<b>", false},
    };
    SwitchBoard board;
    // Kept through all cases and not cleared between them, so bytes of a longer result are still
    // behind a shorter one and would show if the length or terminator were wrong.
    std::vector<char> out(filter_output_size, '#');
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            // Once forwards and once backwards, so that each text follows another.
            const Case& c = cases[round == 0 ? i : std::size(cases) - 1 - i];
            SCOPED_TRACE(c.name);
            if (c.odd_tags) {
                clear_entries(board.list);
                // An order and choice of texts unlike the table's. "sc" comes first and marks
                // letters, not a '<', and "<a>" contains its own '>'.
                for (const char* tag : {"sc", "<img", "<a>"}) {
                    auto entry = new_entry<TagSwitch>();
                    copy_text(entry->tag, tag);
                    copy_text(entry->state, "1");
                    append_entry(board.list, std::move(entry));
                }
            } else {
                board.use_table();
                board.set_groups(1u << 13);  // All
            }
            const std::string expected =
                whole_through(reference::neutralise_text, c.text, board.list);
            const std::string text = c.text;
            const int length = neutralise_text_into(text.data(), static_cast<int>(text.size()),
                                                    out.data(), board.list);
            // Has to stop here on failure, because the length is used as an index next.
            ASSERT_GE(length, 0);
            EXPECT_EQ(out[static_cast<std::size_t>(length)], '\0');
            EXPECT_EQ(printable(std::string_view(out.data(), static_cast<std::size_t>(length))),
                      printable(expected));
            EXPECT_EQ(text, c.text) << "the text is only read";
            // Runs the same text through the in-place form as well, which has to agree with the
            // form that writes elsewhere.
            EXPECT_EQ(printable(whole_through(neutralise_text, c.text, board.list)),
                      printable(expected));
        }
    }
}

// Both neutralisers fed the same pieces side by side, each with its own buffers, the relays'
// flush rule applied to each carry, compared after every piece.
struct SideBySide {
    struct Side {
        // The filler makes a missing terminator visible, which a zeroed buffer would hide.
        std::vector<char> output_buffer = std::vector<char>(filter_output_size, '#');
        std::vector<char> carry_buffer = std::vector<char>(carry_size, '#');
        // Points into the vectors above, so they have to stay declared first.
        Piece output{output_buffer.data(), 0};
        Piece carry{carry_buffer.data(), 0};
        char message[message_capacity] = "";
        std::string sent;  // by the last piece
    };
    Side current;
    Side previous;
    const TagSwitchList& job;
    bool flush = true;

    explicit SideBySide(const TagSwitchList& list) : job(list) {}

    // Gives both sides the same carry before the first piece. The head has to be shorter than the
    // carry buffer, as a terminator is written behind it.
    void start_carry(std::string_view head) {
        for (Side* side : {&current, &previous}) {
            std::memcpy(side->carry.data, head.data(), head.size());
            side->carry.length = static_cast<int>(head.size());
            side->carry.data[head.size()] = '\0';
        }
    }

    // Takes the neutraliser as an argument so that both sides go through identical steps and a
    // difference can come from nowhere else. The bytes are copied for each side, since the call
    // receives a piece it may write to, and the length it leaves is handed back for comparison.
    template <class Neutralise>
    int feed_one(Side& side, Neutralise neutralise, std::string_view bytes, int* piece_left) {
        std::vector<char> read(bytes.begin(), bytes.end());
        read.push_back('\0');
        Piece piece{read.data(), static_cast<int>(bytes.size())};
        // Cleared per piece, so a difference is reported at the piece where it arises and not at
        // the end of the page.
        side.sent.clear();
        const int result = neutralise(piece, side.output, side.carry, job, side.message);
        *piece_left = piece.length;
        if (result == 1) {
            EXPECT_EQ(side.output.data[side.output.length], '\0');
            side.sent.append(side.output.data, static_cast<std::size_t>(side.output.length));
            side.output.length = 0;
        }
        // The flush follows the result of the side itself. If one side refuses a piece and the
        // other does not, their carries part as well.
        if (result != -1 && flush) {
            const std::string_view held(side.carry.data,
                                        static_cast<std::size_t>(side.carry.length));
            if (!held.empty() &&
                (held.find('<') == std::string_view::npos || carry_flush_length < held.size())) {
                side.sent.append(held);
                side.carry.length = 0;
            }
        }
        return result;
    }

    // The result of both, after checking that they agree on everything the relay sees.
    int feed(std::string_view bytes) {
        int current_left = 0;
        int previous_left = 0;
        const int result = feed_one(current, neutralise_piece, bytes, &current_left);
        const int expected = feed_one(previous, reference::neutralise_piece, bytes, &previous_left);
        EXPECT_EQ(result, expected);
        EXPECT_EQ(current_left, previous_left);
        EXPECT_STREQ(current.message, previous.message);
        // The text sent includes a flushed carry, and the carry compared next is what remains
        // after that flush.
        expect_same("sent", current.sent, previous.sent);
        expect_same(
            "carry",
            std::string_view(current.carry.data, static_cast<std::size_t>(current.carry.length)),
            std::string_view(previous.carry.data, static_cast<std::size_t>(previous.carry.length)));
        // The result of the reference, so the loop in the test follows it even if the two
        // disagree.
        return expected;
    }

    static void expect_same(const char* what, std::string_view current, std::string_view previous) {
        if (current != previous) {
            // Escapes the texts only on a mismatch, which keeps the many equal comparisons cheap.
            ADD_FAILURE() << what << " '" << printable(current) << "', expected '"
                          << printable(previous) << "'";
        }
    }
};

TEST(TagNeutraliserAgainstReference, RandomPieceCutsGiveTheSameOutputAndCarry) {
    std::mt19937 random(5150);
    SwitchBoard board;
    for (int round = 0; round < 1500; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string page = random_text(random, random() % 3000);
        // About one page in eight gets a run of 9000 to 15999 bytes, inserted anywhere from the
        // start to the very end.
        if (random() % 8 == 0) {
            // A stretch without '>' that outgrows the flush length, or the carry.
            page.insert(random() % (page.size() + 1), 9000 + random() % 7000, 'y');
        }
        board.randomise(random);
        // Refers to the board's list, which stays the same until the next round draws a new one.
        SideBySide run(board.list);
        // Some runs keep the carry to reach the overflow refusal; some start the carry with
        // a body head, as the relay for a body of known length does.
        run.flush = random() % 5 != 0;
        if (random() % 4 == 0) {
            // Cut to carry_flush_length, so the starting carry is no longer than one the flush
            // rule would let stand.
            const std::string head = random_text(random, random() % 200);
            run.start_carry(head.substr(0, carry_flush_length));
        }
        std::size_t at = 0;
        while (at < page.size()) {
            // A third of the pieces have at most 16 bytes, so cuts often fall inside a tag; the
            // others go up to a full block.
            const std::size_t longest = random() % 3 == 0 ? 16 : counted_block_size;
            // At least one byte is taken, so the loop ends, and at most what is left of the page.
            const std::size_t count =
                std::min<std::size_t>(1 + random() % longest, page.size() - at);
            // A refusal ends the run, as the piece was not taken and feeding the next one would
            // leave a hole in the page.
            if (run.feed(std::string_view(page).substr(at, count)) == -1) {
                break;
            }
            at += count;
            // feed reports differences without stopping, so the test looks for one after each
            // piece and ends while the page at fault is still at hand.
            if (::testing::Test::HasFailure()) {
                FAIL() << "page '" << printable(page) << "'";
            }
        }
        // Catches a difference in a refused piece too, since the break leaves the loop before the
        // test inside it.
        ASSERT_FALSE(::testing::Test::HasFailure());
    }
}

// ---- hiding SCRIPT and STYLE content ----------------------------------------------------

using testing::hidden_plainly;

std::string hidden_and_neutralised(const std::string& page, const TagSwitchList& job) {
    ContentHider hider(true);
    std::vector<char> out(filter_output_size);
    const int length = hide_and_neutralise_text_into(page.data(), static_cast<int>(page.size()),
                                                     out.data(), job, hider);
    return std::string(out.data(), static_cast<std::size_t>(length));
}

TEST(ContentHiding, SwitchOffGivesTodaysBytesOnEveryCut) {
    std::mt19937 random(1212);
    std::vector<std::string> pages = {read_fixture("page.html")};
    for (int i = 0; i < 40; ++i) {
        pages.push_back(random_text(random, 60));
    }
    for (const std::vector<std::string>& groups :
         {std::vector<std::string>{"SCRIPT", "STYLE", "IMG", "A"},
          std::vector<std::string>{"All"}}) {
        SCOPED_TRACE(groups.front());
        TugJob job(groups);
        for (const std::string& page : pages) {
            std::vector<char> out(filter_output_size);
            std::vector<char> today(filter_output_size);
            ContentHider off(false);
            const int length = hide_and_neutralise_text_into(
                page.data(), static_cast<int>(page.size()), out.data(), job, off);
            const int today_length =
                neutralise_text_into(page.data(), static_cast<int>(page.size()), today.data(), job);
            ASSERT_EQ(std::string_view(out.data(), static_cast<std::size_t>(length)),
                      std::string_view(today.data(), static_cast<std::size_t>(today_length)));
            for (std::size_t cut = 0; cut <= page.size(); ++cut) {
                ContentHider hider(false);
                ASSERT_EQ(through_pieces(page, {cut}, job, &hider), through_pieces(page, {cut}, job))
                    << "cut at " << cut;
            }
        }
    }
}

TEST(ContentHiding, NothingIsHiddenWhileScriptAndStyleArePassed) {
    const std::string page = read_fixture("page.html");
    for (const std::vector<std::string>& groups :
         {std::vector<std::string>{}, std::vector<std::string>{"IMG", "A", "BODY"}}) {
        TugJob job(groups);
        EXPECT_EQ(hidden_and_neutralised(page, job), neutralised(page, job));
    }
}

TEST(ContentHiding, ContentEndsWhereABrowserEndsIt) {
    struct Case {
        const char* name;
        std::vector<std::string> groups;
        std::string page;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"script", {"SCRIPT"}, "<p>a<script>alert(1)</script>b", "<p>a<!--<script>--><!--</script>-->b"},
        {"upper case", {"SCRIPT"}, "<SCRIPT SRC=x>go()</SCRIPT>.", "<!--<SCRIPT SRC=x>--><!--</SCRIPT>-->."},
        {"mixed case", {"SCRIPT"}, "<ScRiPt>go()</sCrIpT>.", "<!--<ScRiPt>--><!--</sCrIpT>-->."},
        // The tokenizer knows no strings in a script: the first closing tag ends it, and the
        // rest of the string is text of the page.
        {"closing tag in a string",
         {"SCRIPT"},
         "<script>var s=\"</script>\";f()</script>",
         "<!--<script>--><!--</script>-->\";f()<!--</script>-->"},
        {"closing name goes on", {"SCRIPT"}, "<script>a</scripts>b</script >c", "<!--<script>--><!--</script >-->c"},
        {"opening name goes on", {"SCRIPT"}, "<scriptx>shown</scriptx>", "<!--<scriptx>-->shown<!--</scriptx>-->"},
        {"self-closing", {"SCRIPT"}, "<script/>x</script\n>y", "<!--<script/>--><!--</script\n>-->y"},
        {"empty", {"SCRIPT"}, "<script src=a></script>", "<!--<script src=a>--><!--</script>-->"},
        {"style", {"STYLE"}, "<style>p{color:red}</STYLE>t", "<!--<style>--><!--</STYLE>-->t"},
        {"style passed", {"SCRIPT"}, "<style>p{}</style>", "<style>p{}</style>"},
        {"script passed", {"STYLE"}, "<script>f()</script>", "<script>f()</script>"},
        {"a style tag in a script", {"SCRIPT", "STYLE"}, "<script>\"<style>\"</script>x", "<!--<script>--><!--</script>-->x"},
        {"no closing tag", {"SCRIPT"}, "a<script>f(); <b>never</b>", "a<!--<script>-->"},
        {"no '>' to the opening tag", {"SCRIPT"}, "a<script src=x", "a<!--<script src=x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TugJob job(c.groups);
        const bool script =
            std::find(c.groups.begin(), c.groups.end(), "SCRIPT") != c.groups.end();
        const bool style = std::find(c.groups.begin(), c.groups.end(), "STYLE") != c.groups.end();
        EXPECT_EQ(hidden_and_neutralised(c.page, job), c.shown);
        EXPECT_EQ(neutralised(hidden_plainly(c.page, script, style), job), c.shown);
    }
}

TEST(ContentHiding, EveryCutGivesTheBytesOfTheWholePage) {
    const std::string page = read_fixture("page.html");
    const std::string short_page =
        "<p>x<script src=a>go(\"</scr\")</SCRIPT><STYLE>a{}</style ><img src=b>d</script>";
    for (const std::vector<std::string>& groups :
         {std::vector<std::string>{"SCRIPT", "STYLE", "IMG"},
          std::vector<std::string>{"SCRIPT", "STYLE", "All"}}) {
        SCOPED_TRACE(groups.back());
        TugJob job(groups);
        const std::string whole = hidden_and_neutralised(page, job);
        ASSERT_EQ(whole, neutralised(hidden_plainly(page, true, true), job));
        ASSERT_LT(whole.size(), neutralised(page, job).size());
        for (std::size_t cut = 0; cut <= page.size(); ++cut) {
            ContentHider hider(true);
            ASSERT_EQ(through_pieces(page, {cut}, job, &hider), whole) << "cut at " << cut;
        }
        const std::string short_whole = hidden_and_neutralised(short_page, job);
        ASSERT_EQ(short_whole, neutralised(hidden_plainly(short_page, true, true), job));
        for (std::size_t first = 0; first <= short_page.size(); ++first) {
            for (std::size_t second = first; second <= short_page.size(); ++second) {
                ContentHider hider(true);
                ASSERT_EQ(through_pieces(short_page, {first, second}, job, &hider), short_whole)
                    << "cuts at " << first << " and " << second;
            }
        }
    }
}

// Pages whose tags may lack their '>' come out of the neutraliser by their cuts, so each cut
// page is held to the same cuts of what a second hider lets through, neutralised without one;
// and what the hider lets through, piece by piece, to the plain way on the whole page.
TEST(ContentHiding, RandomTextsAgreeWithThePlainWay) {
    std::mt19937 random(4242);
    SwitchBoard board;
    for (int round = 0; round < 3000; ++round) {
        board.use_table();
        board.set_groups(static_cast<unsigned>(random()));
        const std::string page = random_text(random, 1 + random() % 80);
        bool script = false;
        bool style = false;
        for (const auto& entry : board.list.entries) {
            const std::string tag = lowered(entry->tag);
            script |= tag == "<script" && is_tag_neutralised(*entry);
            style |= tag == "<style" && is_tag_neutralised(*entry);
        }
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0; at < page.size(); at += 1 + random() % 12) {
            cuts.push_back(at);
        }
        ContentHider hider(true);
        FilterRun run(board.list, &hider);
        ContentHider beside(true);
        FilterRun plain(board.list);
        std::string let_through;
        std::size_t from = 0;
        for (std::size_t i = 0; i <= cuts.size(); ++i) {
            const std::size_t to = i < cuts.size() ? cuts[i] : page.size();
            const std::string piece = page.substr(from, to - from);
            from = to;
            std::vector<char> shown(piece.size() + content_hold_capacity);
            const int length = beside.hide(piece.data(), static_cast<int>(piece.size()),
                                           shown.data(), board.list);
            const std::string_view shown_piece(shown.data(), static_cast<std::size_t>(length));
            let_through.append(shown_piece);
            ASSERT_EQ(run.feed(piece), plain.feed(shown_piece));
        }
        ASSERT_EQ(let_through, hidden_plainly(page, script, style)) << printable(page);
        ASSERT_EQ(run.finish(), plain.finish()) << printable(page);
    }
}

TEST(ContentHiding, AnUnclosedScriptIsDroppedAsItComesAndNeverHeld) {
    TugJob job({"SCRIPT"});
    ContentHider hider(true);
    FilterRun run(job, &hider);
    ASSERT_EQ(run.feed("<p>a</p><script>"), 1);
    const std::string content(4000, 'x');
    for (int i = 0; i < 250; ++i) {
        // Every piece looks like the start of a tag that the next one ends.
        ASSERT_NE(run.feed(content + "<b>c</b> </scr"), -1);
        ASSERT_EQ(run.carry.length, 0);
        ASSERT_LE(hider.state().matched, content_hold_capacity);
    }
    EXPECT_EQ(run.finish(), "<p>a</p><!--<script>-->");
}

TEST(ContentHiding, ARefusedPieceLeavesTheHiderAsItWas) {
    TugJob job({"SCRIPT"});
    ContentHider hider(true);
    FilterRun run(job, &hider);
    ASSERT_EQ(run.feed("<script>x</scr"), 1);
    const ContentHider::State before = hider.state();
    // Behind a carry that fills the carry buffer nearly, any piece with a '>' is refused.
    run.flush = false;
    std::string open_tag = "<a " + std::string(carry_bound - 10, 'y');
    ASSERT_EQ(run.feed("ipt>" + open_tag), 1);
    const ContentHider::State held = hider.state();
    ASSERT_EQ(held.where, ContentHider::State::Where::outside);
    // The hider would go into a script's content here, but the refusal takes that back.
    ASSERT_EQ(run.feed("<script>" + std::string(20, 'z') + ">"), -1);
    EXPECT_EQ(hider.state().where, held.where);
    EXPECT_EQ(hider.state().matched, held.matched);
    EXPECT_NE(before.where, held.where);
    run.carry.length = 0;
    ASSERT_EQ(run.feed("<b>shown</b>"), 1);
    EXPECT_NE(run.sent.find("shown"), std::string::npos);
}

}  // namespace
}  // namespace tarnovex
