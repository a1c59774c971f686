// Throughput of the message work on the hot path: the tag neutraliser as the filtered relay
// drives it, and the head check, field questions and edits that every request goes through.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded_text.h"
#include "http/field_section.h"
#include "http/header_edits.h"
#include "http/header_scan.h"
#include "http/line_ends.h"
#include "http/request_line.h"
#include "http/tag_neutraliser.h"
#include "net/transfers.h"
#include "settings/settings.h"

namespace tarnovex {
namespace {

constexpr const char* group_names[tag_switch_capacity / tag_group_size] = {
    "LINK",  "INPUT",  "BODY",   "FONT",  "A",    "IMG",    "SCRIPT",
    "STYLE", "APPLET", "OBJECT", "EMBED", "META", "IFRAME", "All"};

void fill_tug_job(TagSwitchList& list, const std::vector<std::string_view>& dele_groups) {
    for (int i = 0; i < tag_switch_capacity; ++i) {
        auto entry = new_entry<TagSwitch>();
        copy_text(entry->tag, tag_position_table[i]);
        bool dele = false;
        for (std::string_view group : dele_groups) {
            dele = dele || group == group_names[i / tag_group_size];
        }
        copy_text(entry->state, dele ? "1" : "0");
        append_entry(list, std::move(entry));
    }
}

// A news-like page: text, links, images and inline scripts, repeated to the size asked for.
// With a comparison in the scripts, a '<' that no '>' closes follows in every story.
std::string make_page(std::size_t size, bool comparison_in_scripts = false) {
    std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Front</title>\n";
    int n = 0;
    while (page.size() < size) {
        std::string i = std::to_string(n++);
        page += "<div class=\"story\"><h2><a href=\"/story/" + i + "\">Headline number " + i +
                "</a></h2>\n<img src=\"/img/" + i +
                ".jpg\" alt=\"photo\" width=\"320\" height=\"200\">\n<p>Some forty words of "
                "text about the story, with a <strong>bold</strong> phrase and a "
                "<a href=\"/tag/" +
                i +
                "\">tag link</a>, then more text to fill the column "
                "the way a real page does.</p>\n<script>" +
                (comparison_in_scripts ? "if (n < 3) " : "") + "track(\"story-" + i +
                "\", {slot: 3});</script>\n</div>\n";
    }
    page.resize(size);
    return page;
}

// The group sets measured: every '<' an opener (All), the script filter alone, and a
// set without All, where most '<' are tested against the tag texts and left alone.
const std::vector<std::vector<std::string_view>> group_sets = {
    {"SCRIPT", "IMG", "All"},
    {"SCRIPT"},
    {"SCRIPT", "IMG", "A"},
};

// The filtered relay's work on one page: pieces of a read's size, the flush rule behind
// each. Arguments: the group set, the page size in KiB.
void neutralise_page(benchmark::State& state, const std::string& page, bool hide = false) {
    auto job = std::make_unique<TagSwitchList>();
    fill_tug_job(*job, group_sets[static_cast<std::size_t>(state.range(0))]);
    std::vector<char> output_buffer(filter_output_size), carry_buffer(carry_size);
    std::vector<char> read(counted_block_size + 1);
    char message[message_capacity] = "";
    std::size_t sent = 0;
    for (auto _ : state) {
        ContentHider hider(hide);
        Piece output{output_buffer.data(), 0};
        Piece carry{carry_buffer.data(), 0};
        for (std::size_t at = 0; at < page.size(); at += counted_block_size) {
            std::size_t n = std::min<std::size_t>(counted_block_size, page.size() - at);
            std::memcpy(read.data(), page.data() + at, n);
            Piece piece{read.data(), static_cast<int>(n)};
            if (hide_and_neutralise_piece(piece, output, carry, *job, message, hider) == 1) {
                sent += static_cast<std::size_t>(output.length);
                output.length = 0;
            }
            // The relay's flush rule.
            if (carry.length > 0 &&
                (std::memchr(carry.data, '<', static_cast<std::size_t>(carry.length)) == nullptr ||
                 carry.length > carry_flush_length)) {
                sent += static_cast<std::size_t>(carry.length);
                carry.length = 0;
            }
        }
        sent += static_cast<std::size_t>(carry.length);
        benchmark::DoNotOptimize(sent);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(page.size()));
}
void BM_NeutralisePiece(benchmark::State& state) {
    neutralise_page(state, make_page(static_cast<std::size_t>(state.range(1)) * 1024));
}
BENCHMARK(BM_NeutralisePiece)
    ->ArgNames({"groups", "KiB"})
    ->ArgsProduct({{0, 1, 2}, {10, 100, 1024}});

// Inline scripts that compare with '<': with All at Dele such a '<' opens a tag that takes
// the next free '>', and the rest of the piece is left with an opener short of a '>'.
void BM_NeutralisePieceComparisons(benchmark::State& state) {
    neutralise_page(state, make_page(static_cast<std::size_t>(state.range(1)) * 1024, true));
}
BENCHMARK(BM_NeutralisePieceComparisons)
    ->ArgNames({"groups", "KiB"})
    ->ArgsProduct({{0, 1, 2}, {100}});

// The same pages with the content of SCRIPT and STYLE left out ahead of the neutraliser;
// every group set has SCRIPT at Dele.
void BM_NeutralisePieceHidingContent(benchmark::State& state) {
    neutralise_page(state,
                    make_page(static_cast<std::size_t>(state.range(1)) * 1024, state.range(2) != 0),
                    true);
}
BENCHMARK(BM_NeutralisePieceHidingContent)
    ->ArgNames({"groups", "KiB", "comparisons"})
    ->ArgsProduct({{0, 1, 2}, {100, 1024}, {0, 1}});

// A body that came whole with its header, in one text of the largest in-hand size.
void BM_NeutraliseText(benchmark::State& state) {
    auto job = std::make_unique<TagSwitchList>();
    fill_tug_job(*job, group_sets[static_cast<std::size_t>(state.range(0))]);
    const std::string page = make_page(carry_bound);
    std::vector<char> text(filter_output_size);
    for (auto _ : state) {
        std::memcpy(text.data(), page.data(), page.size());
        benchmark::DoNotOptimize(neutralise_text(text.data(), static_cast<int>(page.size()), *job));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_NeutraliseText)->ArgName("groups")->DenseRange(0, 2);

// Pages made almost only of tags: the marking must stay linear in the page length.
void BM_MarkTagsManyTags(benchmark::State& state) {
    std::string page;
    for (int i = 0; i < state.range(0); ++i) {
        page += "<a href=\"/" + std::to_string(i) + "\">x</a>";
    }
    std::vector<char> text(page.size());
    for (auto _ : state) {
        std::memcpy(text.data(), page.data(), page.size());
        benchmark::DoNotOptimize(mark_tags(text.data(), static_cast<int>(text.size()), "<a"));
        benchmark::DoNotOptimize(mark_tags(text.data(), static_cast<int>(text.size()), "</a"));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_MarkTagsManyTags)->RangeMultiplier(4)->Range(256, 4096);

const char* const browser_request =
    "Host: www.example.test\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n"
    "Origin: http://www.example.test\r\n"
    "Connection: keep-alive\r\n"
    "Referer: http://www.example.test/search?q=harbour+birds\r\n"
    "Cookie: session=7f3a9c1e5b2d4f60; theme=dark; consent=1\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Priority: u=0, i\r\n"
    "Proxy-Connection: keep-alive\r\n"
    "Content-Length: 27\r\n"
    "\r\n";

const std::string browser_head =
    std::string("GET http://www.example.test/search HTTP/1.1\r\n") + browser_request;

// The one strict reading of a request head: line ends, field names, framing.
void BM_CheckMessageHead(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(check_message_head(
            browser_head.data(), static_cast<int>(browser_head.size()), MessageKind::request));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(browser_head.size()));
}
BENCHMARK(BM_CheckMessageHead);

// The head put in the standard form before it goes on: nothing to do for a CR LF head (arg
// 0), a CR added to every line of an LF head (arg 1). Each round copies the head in first,
// as the receive leaves it.
void BM_WriteHeadWithCrLf(benchmark::State& state) {
    const bool lf = state.range(0) == 1;
    std::string head = browser_head;
    if (lf) {
        for (std::size_t at = head.find("\r\n"); at != std::string::npos;
             at = head.find("\r\n", at)) {
            head.erase(at, 1);
        }
    }
    const MessageHead checked =
        check_message_head(head.data(), static_cast<int>(head.size()), MessageKind::request);
    std::vector<char> buffer(header_buffer_size);
    for (auto _ : state) {
        std::memcpy(buffer.data(), head.data(), head.size());
        int count = static_cast<int>(head.size());
        int head_length = checked.head_length;
        benchmark::DoNotOptimize(write_head_with_crlf(buffer.data(), &count, &head_length,
                                                      checked.line_end, header_buffer_size));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(head.size()));
}
BENCHMARK(BM_WriteHeadWithCrLf)->ArgName("lf")->DenseRange(0, 1);

// The questions an exchange asks of the fields: keep-alive of the connection fields and the
// type of the body, each a walk over every line.
void BM_FieldQuestions(benchmark::State& state) {
    std::vector<char> block(header_block_size);
    copy_bounded(block.data(), block.size(), browser_request);
    for (auto _ : state) {
        benchmark::DoNotOptimize(asks_keep_alive(block.data(), "\r\n\r\n", "Proxy-Connection"));
        benchmark::DoNotOptimize(asks_keep_alive(block.data(), "\r\n\r\n", "Connection"));
        benchmark::DoNotOptimize(is_text_html(block.data(), "\r\n\r\n"));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 3 *
                            static_cast<int64_t>(std::strlen(browser_request)));
}
BENCHMARK(BM_FieldQuestions);

// The user-agent replacement: every User-Agent line removed, one added at the end.
void BM_EditHeaderField(benchmark::State& state) {
    std::vector<char> block(header_block_size);
    const std::size_t length = std::strlen(browser_request);
    for (auto _ : state) {
        std::memcpy(block.data(), browser_request, length + 1);
        remove_field_any_case(block.data(), "\r\n\r\n", "User-Agent");
        benchmark::DoNotOptimize(
            add_header_field(block.data(), "User-Agent", "Mozilla/5.0 (compatible)", "\r\n\r\n"));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(length));
}
BENCHMARK(BM_EditHeaderField);

}  // namespace
}  // namespace tarnovex
