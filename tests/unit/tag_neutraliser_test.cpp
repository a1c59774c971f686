#include "http/tag_neutraliser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded_text.h"
#include "net/transfers.h"
#include "settings/settings.h"
#include "support/tug_job.h"

namespace tarnovex {
namespace {

using namespace std::literals;

using testing::TugJob;

// The marking and expansion written the plain way: every search from the start of the text,
// the expansion into a second buffer, cut at the output bound.
std::string reference_mark(std::string text, const std::string& tag, int* result = nullptr) {
    if (result != nullptr) {
        *result = 1;
    }
    for (;;) {
        std::size_t opener = text.find(tag);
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
    if (result.size() > static_cast<std::size_t>(filter_output_bound)) {
        result.resize(filter_output_bound);
    }
    return result;
}

std::string reference_neutralise(std::string text, const TagSwitchList& job) {
    for (const auto& entry : job.entries) {
        if (std::string_view(entry->state) == "1" && !starts_with(entry->tag, dummy_tag)) {
            text = reference_mark(text, entry->tag);
        }
    }
    return reference_expand(text);
}

std::string neutralised(const std::string& text, const TagSwitchList& job) {
    std::vector<char> buffer(filter_output_size);
    if (text.size() >= buffer.size()) {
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

    explicit FilterRun(const TagSwitchList& list) : job(list) {}

    int feed(std::string_view bytes) {
        // Exactly sized, so that reading past the piece is caught by the sanitizers.
        std::vector<char> read(bytes.begin(), bytes.end());
        read.push_back('\0');
        Piece piece{read.data(), static_cast<int>(bytes.size())};
        int result = neutralise_piece(piece, output, carry, job, message);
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

    std::string finish() {
        sent.append(carry.data, static_cast<std::size_t>(carry.length));
        carry.length = 0;
        return sent;
    }
};

std::string through_pieces(std::string_view page, const std::vector<std::size_t>& cuts,
                           const TagSwitchList& job) {
    FilterRun run(job);
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        EXPECT_NE(run.feed(page.substr(from, cut - from)), -1);
        from = cut;
    }
    EXPECT_NE(run.feed(page.substr(from)), -1);
    return run.finish();
}

std::string read_fixture(const char* name) {
    std::filesystem::path path =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "html" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << path;
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Undoes the wrapping: what is left must be the page as it came.
std::string unwrap(std::string text) {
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
        {"img in lower and upper case, not in mixed case",
         {"IMG"},
         "<img src=a><IMG SRC=b><Img src=c>",
         "<!--<img src=a>--><!--<IMG SRC=b>--><Img src=c>"},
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
    const std::vector<std::string> tags = {"<", "<a", "</a", "<script", "<A", "<<", "sc"};
    std::mt19937 random(20240611);
    for (int round = 0; round < 3000; ++round) {
        std::string text(random() % 200, ' ');
        for (char& c : text) {
            c = alphabet[random() % alphabet.size()];
        }
        const std::string& tag = tags[random() % tags.size()];
        int expected_result = 0;
        std::string expected = reference_mark(text, tag, &expected_result);
        std::string marked = text;
        int result = mark_tags(marked.data(), static_cast<int>(marked.size()), tag.c_str());
        ASSERT_EQ(marked, expected) << "text '" << text << "' tag '" << tag << "'";
        ASSERT_EQ(result, expected_result) << "text '" << text << "' tag '" << tag << "'";
    }
    // Thousands of tags in one page, where the rescan used to cost the most.
    std::string many;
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
        EXPECT_EQ(piece.length, c.result == 1 ? 0 : static_cast<int>(c.piece.size()));
    }
}

TEST(TagNeutraliser, PiecesHoldBackAnUnfinishedTagUntilItCloses) {
    TugJob job({"SCRIPT"});
    FilterRun run(job);
    std::vector<std::string> log;
    auto step = [&](std::string_view bytes) {
        int result = run.feed(bytes);
        log.push_back(std::to_string(result) + " sent=" + run.sent +
                      " carry=" + std::string(run.carry.data, run.carry.length));
    };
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
    const std::string held = "<script " + std::string(14000, 'x');
    ASSERT_EQ(run.feed(held), 0);
    ASSERT_EQ(run.carry.length, static_cast<int>(held.size()));
    std::string piece(carry_bound - static_cast<int>(held.size()) + 1, 'y');
    piece.back() = '>';
    EXPECT_EQ(run.feed(piece), -1);
    EXPECT_STREQ(run.message, "TARNOVEX Error\n");
    EXPECT_EQ(std::string(run.carry.data, run.carry.length), held);
    EXPECT_EQ(run.output.length, 0);
    // One byte less fits, and the whole tag comes out wrapped.
    piece.erase(0, 1);
    EXPECT_EQ(run.feed(piece), 1);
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
    run.feed("<img src=a>");
    {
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
        for (std::size_t cut = 0; cut <= page.size(); ++cut) {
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
            for (std::size_t second = first; second <= short_page.size(); ++second) {
                ASSERT_EQ(through_pieces(short_page, {first, second}, job), whole)
                    << "cuts at " << first << " and " << second;
            }
        }
    }
}

TEST(TagNeutraliser, NulBytesAndUtf16PagesPassWhole) {
    TugJob job({"SCRIPT", "IMG", "A"});
    // An ASCII page with a NUL after every 37 bytes, fed in relay-sized pieces.
    std::string page;
    for (char c : read_fixture("page.html")) {
        page += c;
        if (page.size() % 38 == 37) {
            page += '\0';
        }
    }
    std::string repeated;
    for (int i = 0; i < 6; ++i) {
        repeated += page;
    }
    std::vector<std::size_t> cuts;
    for (std::size_t at = counted_block_size; at < repeated.size(); at += counted_block_size) {
        cuts.push_back(at);
    }
    std::string sent = through_pieces(repeated, cuts, job);
    EXPECT_EQ(sent, reference_neutralise(repeated, job));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), '\0'),
              std::count(repeated.begin(), repeated.end(), '\0'));

    // UTF-16LE: NULs between the letters, so no tag text matches and the page comes out as it
    // went in, byte for byte.
    std::string utf16 = "\xff\xfe";
    for (int i = 0; i < 6; ++i) {
        for (char c : read_fixture("page.html")) {
            utf16 += c;
            utf16 += '\0';
        }
    }
    cuts.clear();
    for (std::size_t at = counted_block_size; at < utf16.size(); at += counted_block_size) {
        cuts.push_back(at);
    }
    EXPECT_EQ(through_pieces(utf16, cuts, job), utf16);
}

}  // namespace
}  // namespace tarnovex
