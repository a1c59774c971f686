// Public collections of hostile HTTP messages, thrown at the connection handler: requests from
// the client, responses from the origin. Every handler ends within the shortened time-outs,
// the client and keep-alive counts return to 0, nothing crashes (the sanitizer build reports
// nothing). How everything the proxy let through is framed is judged: whatever reaches the
// origin must read as clean requests to a strict reader, and whatever reaches the client must
// split into the same responses whether a reader trusts Transfer-Encoding or Content-Length
// (see support/message_oracle.h). A case that fails this is ambiguous; each file's tally of
// answers and of ambiguous cases is printed, and every file must have none.
//
// Which cases the proxy refuses, forwards or relays is not judged against a rule but held to
// a golden table: vector_outcomes/<test name>.txt beside this file lists, for every file and
// way of delivery, how many cases ended each way and each case that ended otherwise than most.
// Any difference fails the test and shows which cases moved. When a change of outcome is
// meant, run the suite with TARNOVEX_WRITE_GOLDEN=1 to write the tables anew and commit them.
// The tables hold case ids and outcomes only, never the vectors' bytes.
//
// The collections are read at run time from the folder named by TARNOVEX_VECTORS and are
// never copied into the repository; a missing folder or file skips its case, saying so.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/handler_fixture.h"
#include "support/message_oracle.h"

namespace tarnovex::testing {
namespace {

using namespace std::chrono_literals;

// Just enough JSON for the vector files: objects, arrays, strings (a \u escape below 256 is
// one octet, as the files store octets), and the rest kept as its raw text.
struct Json {
    enum class Kind { null, scalar, string, array, object } kind = Kind::null;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    const Json* get(const std::string& key) const {
        for (const auto& [name, value] : members) {
            if (name == key) {
                return &value;
            }
        }
        return nullptr;
    }
    std::string string_at(const std::string& key) const {
        const Json* value = get(key);
        return value != nullptr && value->kind == Kind::string ? value->text : std::string();
    }
};

class JsonReader {
  public:
    explicit JsonReader(const std::string& text) : text_(text) {}

    std::optional<Json> document() {
        Json value;
        if (!parse(value)) {
            return std::nullopt;
        }
        skip_space();
        return at_ == text_.size() ? std::optional<Json>(std::move(value)) : std::nullopt;
    }

  private:
    void skip_space() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) {
            ++at_;
        }
    }

    bool parse_string(std::string& out) {
        ++at_;  // the opening quote
        while (at_ < text_.size() && text_[at_] != '"') {
            char c = text_[at_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) {
                return false;
            }
            c = text_[at_++];
            switch (c) {
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    if (at_ + 4 > text_.size()) {
                        return false;
                    }
                    const unsigned long code =
                        std::strtoul(text_.substr(at_, 4).c_str(), nullptr, 16);
                    at_ += 4;
                    if (code < 0x100) {
                        out += static_cast<char>(code);
                    } else if (code < 0x800) {
                        out += static_cast<char>(0xC0 | (code >> 6));
                        out += static_cast<char>(0x80 | (code & 0x3F));
                    } else {
                        out += static_cast<char>(0xE0 | (code >> 12));
                        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                        out += static_cast<char>(0x80 | (code & 0x3F));
                    }
                    break;
                }
                default:
                    out += c;
                    break;
            }
        }
        if (at_ >= text_.size()) {
            return false;
        }
        ++at_;
        return true;
    }

    bool parse(Json& value) {
        skip_space();
        if (at_ >= text_.size()) {
            return false;
        }
        const char c = text_[at_];
        if (c == '"') {
            value.kind = Json::Kind::string;
            return parse_string(value.text);
        }
        if (c == '[' || c == '{') {
            const bool object = c == '{';
            value.kind = object ? Json::Kind::object : Json::Kind::array;
            ++at_;
            skip_space();
            if (at_ < text_.size() && text_[at_] == (object ? '}' : ']')) {
                ++at_;
                return true;
            }
            for (;;) {
                std::string name;
                if (object) {
                    skip_space();
                    if (at_ >= text_.size() || text_[at_] != '"' || !parse_string(name)) {
                        return false;
                    }
                    skip_space();
                    if (at_ >= text_.size() || text_[at_++] != ':') {
                        return false;
                    }
                }
                Json item;
                if (!parse(item)) {
                    return false;
                }
                if (object) {
                    value.members.emplace_back(std::move(name), std::move(item));
                } else {
                    value.items.push_back(std::move(item));
                }
                skip_space();
                if (at_ >= text_.size()) {
                    return false;
                }
                const char next = text_[at_++];
                if (next == (object ? '}' : ']')) {
                    return true;
                }
                if (next != ',') {
                    return false;
                }
            }
        }
        value.kind = Json::Kind::scalar;
        while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != ']' && text_[at_] != '}' &&
               !std::isspace(static_cast<unsigned char>(text_[at_]))) {
            value.text += text_[at_++];
        }
        if (value.text == "null") {
            value.kind = Json::Kind::null;
        }
        return !value.text.empty();
    }

    const std::string& text_;
    std::size_t at_ = 0;
};

std::string from_base64(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned int bits = 0;
    int count = 0;
    for (char c : text) {
        const std::size_t value = alphabet.find(c);
        if (value == std::string::npos) {
            continue;  // padding and line breaks
        }
        bits = (bits << 6) | static_cast<unsigned int>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// The octets of a message field: its base64 twin when there is one.
std::string octets(const Json& item, const std::string& key) {
    const Json* twin = item.get(key + "_b64");
    return twin != nullptr ? from_base64(twin->text) : item.string_at(key);
}

// The cases of a vector file, or nothing (and the reason) when it cannot be read.
std::optional<Json> load_vectors(const std::string& file, std::string* why) {
    const char* folder = std::getenv("TARNOVEX_VECTORS");
    if (folder == nullptr || *folder == '\0') {
        *why = "TARNOVEX_VECTORS is not set";
        return std::nullopt;
    }
    const std::string path = std::string(folder) + "/" + file;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = path + " is absent";
        return std::nullopt;
    }
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    std::optional<Json> document = JsonReader(text).document();
    if (!document || document->get("cases") == nullptr) {
        *why = path + " is not a vector file";
        return std::nullopt;
    }
    return document;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The origin and proxy a case is sent to, for the placeholders.
struct Places {
    std::string origin_port;
    std::string proxy_port;
};

// The octets of a message with its placeholders filled in, cut into pieces where the origin
// pauses, and whether the origin closes after them. Nothing when a placeholder is a scenario
// step this test does not act out.
struct Script {
    std::vector<OriginPiece> pieces;
    bool close = false;
    bool no_answer = false;
    std::string joined() const {
        std::string all;
        for (const OriginPiece& piece : pieces) {
            all += piece.bytes;
        }
        return all;
    }
};

std::optional<Script> fill_in(std::string text, const Places& places) {
    replace_all(text, "{ORIGIN}", "127.0.0.1:" + places.origin_port);
    replace_all(text, "{ORIGIN_PORT}", places.origin_port);
    replace_all(text, "{PROXY}", "127.0.0.1:" + places.proxy_port);
    replace_all(text, "{PROXY_PSEUDONYM}", "proxy");
    Script script;
    script.pieces.push_back({0, ""});
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t open = text.find('{', at);
        const std::size_t close = open == std::string::npos ? open : text.find('}', open);
        if (open == std::string::npos || close == std::string::npos) {
            script.pieces.back().bytes += text.substr(at);
            break;
        }
        script.pieces.back().bytes += text.substr(at, open - at);
        const std::string token = text.substr(open + 1, close - open - 1);
        at = close + 1;
        std::string& bytes = script.pieces.back().bytes;
        unsigned long count = 0;
        char letter = 0;
        int used = 0;
        if (std::sscanf(token.c_str(), "%c*%lu%n", &letter, &count, &used) == 2 &&
            used == static_cast<int>(token.size())) {
            bytes.append(count, letter);
        } else if (std::sscanf(token.c_str(), "PAD_TO_%lu%n", &count, &used) == 1 &&
                   used == static_cast<int>(token.size())) {
            // Padding so that the header block, blank line included, has `count` octets.
            std::string rest = text.substr(at);
            const std::size_t blank = rest.find("\r\n\r\n");
            const std::size_t tail = blank == std::string::npos ? rest.size() : blank + 4;
            const std::size_t have = bytes.size() + tail;
            bytes.append(count > have ? count - have : 0, 'a');
        } else if (token == "2000 x \"a:b\\r\\n\"") {
            for (int i = 0; i < 2000; ++i) {
                bytes += "a:b\r\n";
            }
        } else if (token == "close") {
            script.close = true;
        } else if (token == "40010 octets then close") {
            bytes.append(40010, 'a');
            script.close = true;
        } else if (token == "...") {
            // filler of the next step
        } else if (token == "close after 1000 octets") {
            const std::size_t head = bytes.find("\r\n\r\n");
            const std::size_t body = head == std::string::npos ? 0 : bytes.size() - head - 4;
            bytes.append(body < 1000 ? 1000 - body : 0, 'x');
            script.close = true;
        } else if (token == "1 octet/s") {
            for (int i = 0; i < 20; ++i) {
                script.pieces.push_back({40, "s"});
            }
        } else if (token == "pause 1 s") {
            script.pieces.push_back({150, ""});
        } else if (token == "accept, read the request, send nothing") {
            script.no_answer = true;
        } else if (token == "read request, close") {
            script.close = true;
        } else if (token.empty() || token.find_first_of(" ,") == std::string::npos) {
            // Braces that are part of the message itself, such as "{}" in a target.
            bytes += "{" + token + "}";
        } else {
            return std::nullopt;
        }
    }
    return script;
}

// `bytes` cut into at most `count` pieces of uneven sizes, so that reads end in the middle of
// a line, of a field name, of a chunk size.
std::vector<std::string> cut(const std::string& bytes, std::size_t count) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    for (std::size_t i = 1; at < bytes.size(); ++i) {
        const std::size_t left = bytes.size() - at;
        std::size_t size =
            i == count ? left
                       : std::max<std::size_t>(1, (left / (count - i + 1)) * (i % 3 + 1) / 2);
        size = std::min(size, left);
        pieces.push_back(bytes.substr(at, size));
        at += size;
    }
    return pieces;
}

// How the client delivers a request case.
enum class Delivery {
    whole,     // in one send
    one_byte,  // one byte per send, each after a short pause: any read can end anywhere
    cut,       // in uneven pieces with short pauses
    leave,     // in one send, then the client closes at once
    reset,     // in one send, then the connection is reset at once
};

const char* delivery_name(Delivery delivery) {
    static const char* const names[] = {" (whole)", " (one byte per write)", " (in pieces)",
                                        " (client leaves)", " (client resets)"};
    return names[static_cast<int>(delivery)];
}

// The client reads every answer of these, so the framing of the whole exchange is judged.
bool awaits_answers(Delivery delivery) {
    return delivery == Delivery::whole || delivery == Delivery::one_byte;
}

// How the proxy answered a case, from what the client received.
enum class Answer { forwarded, page, closed, held };

const char* const origin_mark = "X-Vector-Origin: yes";

Answer classify(const std::string& received, bool peer_closed) {
    if (received.find(origin_mark) != std::string::npos) {
        return Answer::forwarded;
    }
    if (!received.empty()) {
        return Answer::page;
    }
    return peer_closed ? Answer::closed : Answer::held;
}

bool is_error_page(std::string_view message) {
    return message.starts_with("HTTP/1.0 500 InternalServerError\r\n") &&
           message.find("<title>Proxy Error</title>") != std::string_view::npos;
}

// What the origin answers to every request that reaches it in a request case: a small
// counted answer, without its body when the request is a HEAD.
OriginReply small_answer(std::string_view request) {
    const std::string head =
        std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n") + origin_mark + "\r\n\r\n";
    return reply(request.starts_with("HEAD ") ? head : head + "ok");
}

// The origin of a request case takes a request where the strict reader finds one, and
// elsewhere where the scripted origin's own lenient reader does: it answers whatever a
// forgiving server would take for a request, so that every reading the proxy let through
// shows at the client.
std::size_t origin_framer(std::string_view pending) {
    const std::size_t strict = strict_request_length(pending);
    return strict > 0 ? strict : complete_message_length(std::string(pending), false, false, false);
}

// Why the bytes of a request case could be read more than one way, from what each upstream
// connection carried and what the client received; empty when they could not. The origin
// must have received nothing, or clean requests only (the last one possibly still waiting
// for body bytes the client never sent), and the client one answer for each of them, read
// alike whichever framing field a reader trusts, then at most the error page.
std::string judge_request_exchange(const std::vector<std::string>& streams,
                                   const std::string& received) {
    std::size_t forwarded = 0;
    std::vector<bool> heads;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const StrictReading reading = read_requests_strictly(streams[i]);
        if (!reading.clean()) {
            return "upstream connection " + std::to_string(i + 1) + " carried \"" +
                   printable(streams[i], 200) + "\": " + reading.faults();
        }
        for (const StrictRequest& request : reading.requests) {
            if (request.complete) {
                ++forwarded;
                heads.push_back(request.method == "HEAD");
            }
        }
    }
    const std::string disagreement = framing_disagreement(received, heads);
    if (!disagreement.empty()) {
        return "the client's bytes \"" + printable(received, 200) + "\" " + disagreement;
    }
    std::size_t answers = 0;
    bool paged = false;
    for (const ReadMessage& message :
         read_responses(received, Precedence::transfer_encoding, heads)) {
        const std::string_view bytes = message.bytes(received);
        if (paged) {
            return "bytes behind the error page: \"" + printable(bytes) + "\"";
        }
        if (is_error_page(bytes)) {
            paged = true;
            continue;
        }
        if (message.interim || !message.complete ||
            view_response(bytes).head.find(origin_mark) == std::string::npos) {
            return "the client received \"" + printable(bytes) +
                   "\", neither an answer of the origin nor the error page";
        }
        ++answers;
    }
    if (answers != forwarded) {
        return std::to_string(forwarded) + " requests reached the origin, " +
               std::to_string(answers) + " answers the client";
    }
    return {};
}

// How a request case ended, as the golden table keeps it: whether the origin's answers and
// the error page reached the client, in that order, and how many requests the origin took
// when that was not one per answer (counted only when the client waited the exchange out).
std::string request_outcome(const std::string& received, bool closed, bool whole_exchange,
                            std::size_t origin_requests) {
    std::size_t answers = 0;
    for (std::size_t at = received.find(origin_mark); at != std::string::npos;
         at = received.find(origin_mark, at + 1)) {
        ++answers;
    }
    const bool page = received.find("HTTP/1.0 500 InternalServerError\r\n") != std::string::npos;
    std::string text;
    if (answers == 0 && !page) {
        text = closed ? "closed" : "held";
    } else {
        if (answers > 0) {
            text = answers == 1 ? "forwarded" : "forwarded x" + std::to_string(answers);
        }
        if (page) {
            text += answers > 0 ? " then refused" : "refused";
        }
    }
    if (whole_exchange && origin_requests != answers) {
        text += ", origin took " + std::to_string(origin_requests);
    }
    return text;
}

// How a response case ended: the first answer relayed (with its status) or refused with the
// error page, and whether the next site then answered on the same connection.
std::string response_outcome(const std::string& first, bool next_site_answered, bool closed) {
    if (first.empty()) {
        return closed ? "closed" : "held";
    }
    if (is_error_page(first)) {
        return "refused";
    }
    const std::string status = first.starts_with("HTTP/") && first.size() >= 12
                                   ? first.substr(9, 3)
                                   : std::string("without a status line");
    return "relayed " + status +
           (next_site_answered ? ", next site answered" : ", connection ended");
}

// The second site of a response case: its answer must be the client's second response.
const char* const second_mark = "X-Second-Site: real";
const char* const second_body = "the second site";

std::string second_answer() {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 15\r\n") + second_mark + "\r\n\r\n" +
           second_body;
}

struct RequestCase {
    std::string id;
    std::string bytes;  // placeholders still in
};

struct ResponseCase {
    std::string id;
    std::string client_request;  // empty: a plain GET
    std::string origin_sends;
};

struct Tally {
    std::map<std::string, int> answers;  // forwarded / page <status line> / closed / held
    int forwarded = 0, page = 0, closed = 0, held = 0, skipped = 0;
    int skipped_answer = 0;  // sent, but the client did not wait for an answer
    int judged = 0;          // cases whose framing was judged
    std::size_t origin_requests = 0;
    std::vector<std::string> held_ids;
    std::vector<std::string> ambiguous;  // "id: why"
    // How each case ended, for the golden table; none for cases the client did not wait out.
    std::vector<std::pair<std::string, std::string>> outcomes;
    void add(const std::string& id, Answer answer, const std::string& received) {
        switch (answer) {
            case Answer::forwarded:
                ++forwarded;
                break;
            case Answer::page: {
                ++page;
                ++answers[received.substr(0, received.find("\r\n"))];
                break;
            }
            case Answer::closed:
                ++closed;
                break;
            case Answer::held:
                ++held;
                held_ids.push_back(id);
                break;
        }
    }
    void judge(const std::string& id, const std::string& why) {
        ++judged;
        if (!why.empty()) {
            ambiguous.push_back(id + ": " + why);
        }
    }
    void merge(const Tally& other) {
        forwarded += other.forwarded;
        page += other.page;
        closed += other.closed;
        held += other.held;
        skipped += other.skipped;
        skipped_answer += other.skipped_answer;
        judged += other.judged;
        origin_requests += other.origin_requests;
        for (const auto& [line, count] : other.answers) {
            answers[line] += count;
        }
        held_ids.insert(held_ids.end(), other.held_ids.begin(), other.held_ids.end());
        ambiguous.insert(ambiguous.end(), other.ambiguous.begin(), other.ambiguous.end());
        outcomes.insert(outcomes.end(), other.outcomes.begin(), other.outcomes.end());
    }
    std::string summary(const std::string& file) const {
        std::string text = file + ": forwarded " + std::to_string(forwarded) +
                           ", refused with page " + std::to_string(page) + ", closed " +
                           std::to_string(closed) + ", held open " + std::to_string(held) +
                           ", skipped " + std::to_string(skipped) +
                           (skipped_answer > 0 ? ", not awaited " + std::to_string(skipped_answer)
                                               : std::string()) +
                           "; the origin received " + std::to_string(origin_requests) + " requests";
        if (judged > 0) {
            text +=
                "; ambiguous " + std::to_string(ambiguous.size()) + " of " + std::to_string(judged);
        }
        for (const auto& [line, count] : answers) {
            text += "\n    page \"" + line + "\": " + std::to_string(count);
        }
        for (const std::string& id : held_ids) {
            text += "\n    held open: " + id;
        }
        return text;
    }
    // The ambiguous cases, the first `limit` of them in full.
    std::string ambiguous_cases(std::size_t limit = 12) const {
        std::vector<std::string> sorted = ambiguous;
        std::sort(sorted.begin(), sorted.end());
        std::string text;
        for (std::size_t i = 0; i < sorted.size() && i < limit; ++i) {
            text += "\n    " + sorted[i];
        }
        if (sorted.size() > limit) {
            text += "\n    ... and " + std::to_string(sorted.size() - limit) + " more";
        }
        return text;
    }
};

// Cases run in a few parallel lanes. Every case has origins of its own, so that one case's
// bytes never reach another's; those a handler may still use after its client has gone
// are kept until every handler has ended, so that no later origin can take their port.
constexpr int lanes = 8;

using KeptOrigins = std::vector<std::unique_ptr<ScriptedOrigin>>;

class HostileVectorTest : public HandlerTest {
  protected:
    std::atomic<int> connections_made{0};

    HostileVectorTest() {
        TimingTable& t = timing();
        t.wait_slice_ms = 20;  // a silent transfer gives up after 200 ms
        t.header_wait_ms = 200;
        t.keep_alive_wait_ms = 200;
        t.connect_ms = 500;
    }

    // Runs every case on the lanes; `one` sends a case and tallies its answer.
    template <typename Case, typename One>
    Tally run_lanes(const std::vector<Case>& cases, One one) {
        std::atomic<std::size_t> next{0};
        std::vector<Tally> tallies(lanes);
        std::vector<KeptOrigins> kept(lanes);
        std::vector<std::thread> workers;
        for (int lane = 0; lane < lanes; ++lane) {
            workers.emplace_back([&, lane] {
                for (std::size_t index = next++; index < cases.size(); index = next++) {
                    one(cases[index], tallies[lane], kept[lane]);
                }
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        expect_all_ended();
        Tally total;
        for (const Tally& tally : tallies) {
            total.merge(tally);
        }
        return total;
    }

    // A client that leaves at once may still wait in the accept queue when its lane is done,
    // and a case that names the proxy itself makes connections of its own: the handlers are
    // done once every handler started has ended and no more start. (A reset can also undo a
    // connection before it is taken: then fewer start than were made.)
    void expect_all_ended() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        bool settled = false;
        while (!settled && std::chrono::steady_clock::now() < deadline) {
            const int started = host.started();
            const auto quiet = started >= connections_made.load() ? 20ms : 300ms;
            settled = host.wait_ended(started, 10s) &&
                      (std::this_thread::sleep_for(quiet), host.started() == started);
        }
        EXPECT_TRUE(settled) << host.started() - host.ended() << " connection handlers still run";
        const ConnectionCounters counters = read_connection_counters();
        EXPECT_EQ(counters.active_clients, 0);
        EXPECT_EQ(counters.active_keep_alive, 0);
    }

    // Sends a request case through the proxy to an origin of its own, which answers every
    // request it reads with a small 200 and keeps the connection; then, when the client
    // waited for the answers, judges the framing of the exchange.
    void send_request(const RequestCase& item, Tally& tally, KeptOrigins& kept, Delivery delivery) {
        auto origin = std::make_unique<ScriptedOrigin>();
        origin->use_raw_mode(origin_framer, small_answer);
        const std::optional<Script> script =
            fill_in(item.bytes, {origin->port_text(), std::to_string(host.port())});
        if (!script) {
            ++tally.skipped;
            return;
        }
        RawClient client(host.port());
        ++connections_made;
        if (!client.connected()) {
            ADD_FAILURE() << item.id << ": cannot connect to the proxy";
            return;
        }
        const std::string bytes = script->joined();
        if (delivery == Delivery::cut) {
            for (const std::string& piece : cut(bytes, 12)) {
                client.send(piece);
                std::this_thread::sleep_for(2ms);
            }
        } else if (delivery == Delivery::one_byte) {
            client.send_without_delay();
            for (std::size_t i = 0; i < bytes.size() && client.send(bytes.substr(i, 1)); ++i) {
                std::this_thread::sleep_for(50us);
            }
        } else {
            client.send(bytes);
        }
        if (delivery == Delivery::leave || delivery == Delivery::reset) {
            if (delivery == Delivery::reset) {
                client.reset();
            }
            client.close();
            ++tally.skipped_answer;
            kept.push_back(std::move(origin));
            return;
        }
        // Awaited deliveries read until the proxy ends the connection; cut ones leave after
        // the first answer, so the proxy sees its client go while it waits for the next
        // request.
        const std::string received = awaits_answers(delivery) ? client.read_until_close(2s)
                                                              : client.read_response(false, 2s);
        const bool closed = !awaits_answers(delivery) || client.closed_by_peer(0ms);
        tally.add(item.id, classify(received, closed), received);
        client.close();
        if (awaits_answers(delivery) && closed) {
            // The proxy has closed its side; the origin still has to read the last bytes.
            origin->wait_all_closed(1s);
            tally.judge(item.id, judge_request_exchange(origin->streams(), received));
        } else if (awaits_answers(delivery)) {
            tally.judge(item.id, "the proxy kept the client waiting for more than 2 s");
        }
        const std::size_t origin_requests = origin->requests().size();
        tally.origin_requests += origin_requests;
        tally.outcomes.emplace_back(
            item.id, request_outcome(received, closed, awaits_answers(delivery), origin_requests));
        if (!awaits_answers(delivery) || !closed) {
            kept.push_back(std::move(origin));
        }
    }

    // The first answer of a response case: everything until the proxy closes, or until both
    // readers hold a whole first response and a short quiet follows, or a longer quiet after
    // the first bytes.
    static std::string read_first_answer(RawClient& client, const std::vector<bool>& heads) {
        std::string received;
        const auto start = std::chrono::steady_clock::now();
        auto last_bytes = start;
        for (;;) {
            const std::string more = client.read_until_close(20ms);
            const auto now = std::chrono::steady_clock::now();
            if (!more.empty()) {
                received += more;
                last_bytes = now;
            }
            if (client.closed_by_peer(0ms) || now - start > 2500ms) {
                return received;
            }
            bool whole = true;
            for (const Precedence precedence :
                 {Precedence::transfer_encoding, Precedence::content_length}) {
                bool found = false;
                for (const ReadMessage& m : read_responses(received, precedence, heads)) {
                    if (!m.interim) {
                        found = m.complete && !m.until_close;
                        break;
                    }
                }
                whole = whole && found;
            }
            if (!received.empty() &&
                ((whole && now - last_bytes >= 60ms) || now - last_bytes >= 250ms)) {
                return received;
            }
        }
    }

    // Sends a GET (or the case's own request) through the proxy; the case's origin answers
    // it with the case's bytes, then keeps or closes its connection as `close_after` says.
    // Unless the proxy has closed by then, the client asks a second site next on the same
    // connection, as a browser does, and the second site's answer must be what it reads.
    void send_response(const ResponseCase& item, Tally& tally, KeptOrigins& kept, bool close_after,
                       bool in_pieces) {
        auto origin = std::make_unique<ScriptedOrigin>();
        auto second = std::make_unique<ScriptedOrigin>();
        const Places places{origin->port_text(), std::to_string(host.port())};
        const std::optional<Script> answer = fill_in(item.origin_sends, places);
        const std::string request_text =
            item.client_request.empty() ? "GET http://{ORIGIN}/ HTTP/1.1\r\nHost: {ORIGIN}\r\n\r\n"
                                        : item.client_request;
        const std::optional<Script> request = fill_in(request_text, places);
        if (!answer || !request) {
            ++tally.skipped;
            return;
        }
        OriginReply scripted =
            slow_reply(answer->pieces, close_after || answer->close ? OriginReply::After::close
                                                                    : OriginReply::After::keep);
        if (in_pieces) {
            std::vector<OriginPiece> pieces;
            for (const OriginPiece& piece : answer->pieces) {
                bool first = true;
                for (std::string& part : cut(piece.bytes, 12)) {
                    pieces.push_back({first ? piece.pause_ms : 2, std::move(part)});
                    first = false;
                }
            }
            scripted.pieces = std::move(pieces);
        }
        if (answer->no_answer) {
            scripted.pieces.clear();
            scripted.after = OriginReply::After::keep;
        }
        origin->add_reply(std::move(scripted));
        second->add_reply(reply(second_answer()));
        RawClient client(host.port());
        ++connections_made;
        if (!client.connected()) {
            ADD_FAILURE() << item.id << ": cannot connect to the proxy";
            return;
        }
        const std::string request_bytes = request->joined();
        const std::vector<bool> heads = {request_bytes.starts_with("HEAD ")};
        client.send(request_bytes);
        const std::string first = read_first_answer(client, heads);
        std::string rest;
        if (!client.closed_by_peer(0ms)) {
            const std::string authority = "127.0.0.1:" + second->port_text();
            client.send("GET http://" + authority + "/next HTTP/1.1\r\nHost: " + authority +
                        "\r\n\r\n");
            rest = client.read_until_close(2s);
        }
        const bool closed = client.closed_by_peer(0ms);
        // Responses are the origin's own bytes, so the mark cannot tell them apart: any
        // status line counts as relayed unless it is one of the proxy's own pages.
        Answer result = Answer::closed;
        if (!first.empty()) {
            result = is_error_page(first) ? Answer::page : Answer::forwarded;
        } else if (!closed) {
            result = Answer::held;
        }
        tally.add(item.id, result, first);
        tally.outcomes.emplace_back(
            item.id, response_outcome(first, rest.find(second_mark) != std::string::npos, closed));
        const std::string all = first + rest;
        std::string why = framing_disagreement(all, heads);
        if (why.empty()) {
            why = second_response_mismatch(all, heads, second_mark, second_body);
        }
        if (!why.empty()) {
            why = "the client received \"" + printable(all, 200) + "\": " + why;
        }
        tally.judge(item.id, why);
        client.close();
        tally.origin_requests += origin->requests().size();
        kept.push_back(std::move(origin));
        kept.push_back(std::move(second));
    }

    // Every rewriting switched on: cookies, user agent, rules on both sides (a response's
    // length among them), and every tag group neutralised, so the hostile bytes also pass
    // through the rule and tag code. (A "change" adds a field that is absent, so a framing
    // field on the request side would turn every case into a wait for a body.)
    // Without a response length the proxy relays until the origin closes, which the request
    // cases' origin does not: there `response_length` is false.
    void rewrite_everything(bool response_length) {
        set_setting("COOKIE", "1");
        set_setting("SET_COOKIE", "1");
        set_setting("USER_AGENT", "Vector/1.0");
        Settings& s = settings();
        add_rule(s.SEND_HEADER_LIST, "TRUE", "delete", "Referer", "");
        add_rule(s.SEND_HEADER_LIST, "TRUE", "add", "X-Added", "1");
        add_rule(s.SEND_HEADER_LIST, "TRUE", "change", "Accept", "*/*");
        add_rule(s.RECV_HEADER_LIST, "TRUE", "add", "X-Seen", "1");
        if (response_length) {
            add_rule(s.RECV_HEADER_LIST, "TRUE", "delete", "Content-Length", "");
        }
        add_rule(s.RECV_HEADER_LIST, "TRUE", "change", "Connection", "close");
        set_dele_groups({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
    }

    // The request cases of a file, each taken from `field`.
    static std::vector<RequestCase> request_cases(const Json& document, const std::string& field,
                                                  const char* side = nullptr) {
        std::vector<RequestCase> cases;
        for (const Json& item : document.get("cases")->items) {
            if (side != nullptr && item.string_at("side") != side) {
                continue;
            }
            cases.push_back({item.string_at("id"), octets(item, field)});
        }
        return cases;
    }

    // Every case in each of the deliveries given; no delivery that the client waits out may
    // leave an ambiguous case.
    void run_request_file(const std::string& file, const std::vector<RequestCase>& cases,
                          std::initializer_list<Delivery> deliveries) {
        for (const Delivery delivery : deliveries) {
            const Tally tally = run_lanes(
                cases, [this, delivery](const RequestCase& item, Tally& lane, KeptOrigins& kept) {
                    send_request(item, lane, kept, delivery);
                });
            report(file + delivery_name(delivery), tally);
        }
    }

    void run_response_file(const std::string& file, const std::vector<ResponseCase>& cases,
                           std::initializer_list<int> ways = {0, 1, 2}) {
        for (const int way : ways) {
            const bool close_after = way != 0;
            const bool in_pieces = way == 2;
            const Tally tally =
                run_lanes(cases, [this, close_after, in_pieces](const ResponseCase& item,
                                                                Tally& lane, KeptOrigins& kept) {
                    send_response(item, lane, kept, close_after, in_pieces);
                });
            const char* const how[] = {" (origin keeps)", " (origin closes after)",
                                       " (origin sends pieces, closes)"};
            report(file + how[way], tally);
        }
    }

    void report(const std::string& name, const Tally& tally) {
        std::printf("%s%s\n", tally.summary(name).c_str(), tally.ambiguous_cases().c_str());
        std::fflush(stdout);
        EXPECT_TRUE(tally.ambiguous.empty()) << name << ": " << tally.ambiguous.size()
                                             << " ambiguous cases" << tally.ambiguous_cases(40);
        sections_.emplace_back("== " + name, outcome_section(tally));
    }

    // The golden table's section of a run: how many cases ended each way, then every case
    // that ended otherwise than most of the run did, by id.
    static std::string outcome_section(const Tally& tally) {
        std::map<std::string, int> counts;
        for (const auto& [id, outcome] : tally.outcomes) {
            ++counts[outcome];
        }
        std::string usual;
        int most = 0;
        for (const auto& [outcome, count] : counts) {
            if (count > most) {
                usual = outcome;
                most = count;
            }
        }
        std::string text = "cases " + std::to_string(tally.outcomes.size()) + ", skipped " +
                           std::to_string(tally.skipped) + ", not awaited " +
                           std::to_string(tally.skipped_answer) + "\n";
        for (const auto& [outcome, count] : counts) {
            text += "  " + outcome + ": " + std::to_string(count) + "\n";
        }
        std::vector<std::pair<std::string, std::string>> cases = tally.outcomes;
        std::sort(cases.begin(), cases.end());
        for (const auto& [id, outcome] : cases) {
            if (outcome != usual) {
                text += "    " + printable(id) + ": " + outcome + "\n";
            }
        }
        return text;
    }

    // Every run's section against the test's golden file, or the file written anew.
    void TearDown() override {
        if (sections_.empty()) {
            return;
        }
        const std::string path = std::string(TARNOVEX_TESTS_DIR) + "/integration/vector_outcomes/" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                 ".txt";
        const char* write = std::getenv("TARNOVEX_WRITE_GOLDEN");
        if (write != nullptr && std::string(write) == "1") {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << golden_preamble;
            for (const auto& [key, text] : sections_) {
                out << key << "\n" << text;
            }
            ASSERT_TRUE(out.good()) << "cannot write " << path;
            std::printf("wrote %s\n", path.c_str());
            return;
        }
        const std::map<std::string, std::string> golden = read_golden(path);
        ASSERT_FALSE(golden.empty()) << "no golden outcomes in " << path << golden_advice;
        std::set<std::string> seen;
        for (const auto& [key, text] : sections_) {
            seen.insert(key);
            const auto found = golden.find(key);
            if (found == golden.end()) {
                ADD_FAILURE() << path << " has no section \"" << key << "\"" << golden_advice;
                continue;
            }
            if (found->second != text) {
                ADD_FAILURE() << "the outcomes of \"" << key << "\" changed:\n"
                              << line_changes(found->second, text) << golden_advice;
            }
        }
        for (const auto& [key, text] : golden) {
            EXPECT_TRUE(seen.contains(key)) << path << " has a section this test no longer runs: \""
                                            << key << "\"" << golden_advice;
        }
    }

    static constexpr const char* golden_preamble =
        "# How the proxy ended every hostile vector case, one section per file and way of\n"
        "# delivery: the count of each outcome, then each case whose outcome is not the most\n"
        "# common one. Written by hostile_vectors_test with TARNOVEX_WRITE_GOLDEN=1; the test\n"
        "# fails on any difference, so a change in how a vector is handled shows here.\n";
    static constexpr const char* golden_advice =
        "\nIf the change is meant, write the table anew: TARNOVEX_WRITE_GOLDEN=1 "
        "build/bin/integration_hostile_vectors_test, and commit "
        "tests/integration/vector_outcomes/.";

    static std::map<std::string, std::string> read_golden(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::map<std::string, std::string> sections;
        std::string line;
        std::string* current = nullptr;
        while (std::getline(in, line)) {
            if (line.starts_with("#")) {
                continue;
            }
            if (line.starts_with("== ")) {
                current = &sections[line];
                continue;
            }
            if (current != nullptr) {
                *current += line + "\n";
            }
        }
        return sections;
    }

    // The lines only the golden section has ("-") and those only the new one has ("+").
    static std::string line_changes(const std::string& golden, const std::string& now) {
        auto lines = [](const std::string& text) {
            std::multiset<std::string> all;
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);) {
                all.insert(line);
            }
            return all;
        };
        const std::multiset<std::string> before = lines(golden);
        const std::multiset<std::string> after = lines(now);
        std::string text;
        std::vector<std::string> gone;
        std::vector<std::string> added;
        std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                            std::back_inserter(gone));
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                            std::back_inserter(added));
        for (const std::string& line : gone) {
            text += "- " + line + "\n";
        }
        for (const std::string& line : added) {
            text += "+ " + line + "\n";
        }
        return text;
    }

    std::vector<std::pair<std::string, std::string>> sections_;
};

// Each gadget as the first field of the template, once with each probe's length and body.
// With `sample`, only the gadgets that go one byte per write: where a read ends matters only
// where a line can end, so every gadget with a CR, an LF or a NUL, and of the others every
// eighth. (All 2222 probes one byte at a time would take a minute on two cores.)
std::vector<RequestCase> gadget_cases(const Json& document, bool sample = false) {
    const std::string form = document.string_at("request_template");
    const Json* probes = document.get("probes");
    std::vector<RequestCase> cases;
    if (form.empty() || probes == nullptr) {
        return cases;
    }
    std::size_t plain = 0;
    for (const Json& item : document.get("cases")->items) {
        const std::string gadget = octets(item, "gadget");
        const bool line_bytes = gadget.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
        if (sample && !line_bytes && plain++ % 8 != 0) {
            continue;
        }
        for (const auto& [probe, values] : probes->members) {
            std::string bytes = form;
            replace_all(bytes, "{GADGET}", gadget);
            replace_all(bytes, "{CL}", values.string_at("CL"));
            replace_all(bytes, "{BODY}", values.string_at("BODY"));
            cases.push_back({item.string_at("id") + " " + probe, bytes});
        }
    }
    return cases;
}

std::vector<ResponseCase> curated_responses(const Json& document) {
    std::vector<ResponseCase> cases;
    for (const Json& item : document.get("cases")->items) {
        if (item.string_at("side") == "response") {
            cases.push_back({item.string_at("id"), octets(item, "client_request"),
                             octets(item, "origin_sends")});
        }
    }
    return cases;
}

std::vector<ResponseCase> fixture_responses(const Json& document) {
    std::vector<ResponseCase> cases;
    for (const Json& item : document.get("cases")->items) {
        cases.push_back({item.string_at("id"), "", octets(item, "original")});
    }
    return cases;
}

// The large files go whole, one byte per write and in pieces; the small ones also with a
// client that leaves or resets at once. (A reset frees the client's port at once, and a new
// connection that takes it again can wait a second for the old one to clear on the proxy's
// side.)
constexpr std::initializer_list<Delivery> usual_deliveries = {Delivery::whole, Delivery::one_byte,
                                                              Delivery::cut};
constexpr std::initializer_list<Delivery> every_delivery = {
    Delivery::whole, Delivery::one_byte, Delivery::cut, Delivery::leave, Delivery::reset};

#define LOAD_OR_SKIP(document, file)                               \
    std::string why;                                               \
    const std::optional<Json> document = load_vectors(file, &why); \
    if (!document) {                                               \
        GTEST_SKIP() << "hostile vectors not run: " << why;        \
    }

TEST_F(HostileVectorTest, CuratedEdgeCaseRequests) {
    LOAD_OR_SKIP(document, "proxy-edge-cases.json");
    run_request_file("proxy-edge-cases.json (requests)",
                     request_cases(*document, "request", "request"), every_delivery);
}

TEST_F(HostileVectorTest, CuratedEdgeCaseResponses) {
    LOAD_OR_SKIP(document, "proxy-edge-cases.json");
    run_response_file("proxy-edge-cases.json (responses)", curated_responses(*document));
}

TEST_F(HostileVectorTest, ParserFixtureRequests) {
    LOAD_OR_SKIP(document, "llhttp-requests.json");
    run_request_file("llhttp-requests.json", request_cases(*document, "proxy_request"),
                     usual_deliveries);
}

TEST_F(HostileVectorTest, ParserFixtureResponses) {
    LOAD_OR_SKIP(document, "llhttp-responses.json");
    run_response_file("llhttp-responses.json", fixture_responses(*document));
}

TEST_F(HostileVectorTest, DesyncClassificationRequests) {
    LOAD_OR_SKIP(document, "desync-guardian-requests.json");
    run_request_file("desync-guardian-requests.json", request_cases(*document, "request"),
                     usual_deliveries);
}

TEST_F(HostileVectorTest, TransferEncodingGadgets) {
    LOAD_OR_SKIP(document, "smuggler-te-gadgets.json");
    const std::vector<RequestCase> cases = gadget_cases(*document);
    ASSERT_FALSE(cases.empty()) << "no template, probes or gadgets";
    run_request_file("smuggler-te-gadgets.json", cases, {Delivery::whole});
    run_request_file("smuggler-te-gadgets.json, sample", gadget_cases(*document, true),
                     {Delivery::one_byte});
}

TEST_F(HostileVectorTest, TransducerPayloads) {
    LOAD_OR_SKIP(document, "http-garden-transducer-payloads.json");
    run_request_file("http-garden-transducer-payloads.json",
                     request_cases(*document, "proxy_request"), every_delivery);
}

// The same hostile requests and responses with every rewriting on.
TEST_F(HostileVectorTest, RequestsWithEveryRewriting) {
    rewrite_everything(false);
    const std::vector<std::pair<const char*, const char*>> files = {
        {"proxy-edge-cases.json", "request"},
        {"llhttp-requests.json", "proxy_request"},
        {"desync-guardian-requests.json", "request"},
        {"http-garden-transducer-payloads.json", "proxy_request"},
        {"smuggler-te-gadgets.json", nullptr},
    };
    int run = 0;
    for (const auto& [file, field] : files) {
        std::string why;
        const std::optional<Json> document = load_vectors(file, &why);
        if (!document) {
            std::printf("not run: %s\n", why.c_str());
            continue;
        }
        ++run;
        const std::vector<RequestCase> cases =
            field == nullptr
                ? gadget_cases(*document)
                : request_cases(*document, field,
                                std::string(file) == "proxy-edge-cases.json" ? "request" : nullptr);
        run_request_file(std::string(file) + " rewritten", cases, {Delivery::whole});
    }
    if (run == 0) {
        GTEST_SKIP() << "hostile vectors not run: no request file found";
    }
}

TEST_F(HostileVectorTest, ResponsesWithEveryRewriting) {
    rewrite_everything(true);
    LOAD_OR_SKIP(curated, "proxy-edge-cases.json");
    run_response_file("proxy-edge-cases.json (responses) rewritten", curated_responses(*curated),
                      {1, 2});
    std::string more;
    const std::optional<Json> fixtures = load_vectors("llhttp-responses.json", &more);
    if (fixtures) {
        run_response_file("llhttp-responses.json rewritten", fixture_responses(*fixtures), {1, 2});
    }
}

}  // namespace
}  // namespace tarnovex::testing
