#pragma once
// The process-wide Settings record: twelve scalar settings held as texts under their file
// keys, five ordered lists, and the derived tag_filter_active flag. One re-entrant lock, the
// settings lock, guards all of it (and the access log's pending text). The window thread and
// every exchange take it, so it is held for copies and edits, never across disk I/O or a
// wait; common/lock_order.h has its place among the other locks.
//
// Capacities are behaviour: a field of "max N" characters has N + 1 bytes, and every write
// goes through the bounded helpers of common/bounded_text.h.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace tarnovex {

// ---- entry records -------------------------------------------------------------------

struct UserAgentEntry {
    char text[220];  // at most 216 characters; never the single text "0"
};

struct UpstreamProxy {
    char code[10];      // at most 3 characters; carried, not used
    char flag_a[4];     // "0" or "1"; carried, not used
    char flag_b[4];     // "0" or "1"; carried, not used
    char address[222];  // host:port, at most 216 characters
};

constexpr std::size_t rule_name_capacity = 66;  // names of 1 to 64 characters

struct HeaderRule {
    char enabled[8];                // "TRUE" or "FALSE"
    char operation[8];              // "add", "delete" or "change"
    char name[rule_name_capacity];  // normalised: first letter upper, rest lower
    char name_lower[rule_name_capacity];
    char name_upper[rule_name_capacity];
    char name_words[rule_name_capacity];  // each letter after '-' upper case
    char value[160];                      // at most 155 characters
};

// HTTPS: a port that CONNECT may name, and a host that is always tunnelled, never inspected.
struct HttpsPort {
    char port[6];  // 1 to 65535, plain digits
};

struct PassHost {
    char pattern[256];  // at most 253 characters: a host name, or "*." and a domain
};

struct TagSwitch {
    char state[4];  // "1" Dele (neutralise), "0" Pass
    char tag[12];   // from the tag position table; not stored in the file
};

// ---- lists ---------------------------------------------------------------------------

// An ordered list of separately allocated entries. Position i is the i-th entry; new
// entries go to the end; nothing reorders a list. Change it only through append_entry,
// remove_entry_at and clear_entries, under the settings lock, so that the published count
// follows the entries.
template <class Entry, int Capacity>
struct EntryList {
    static constexpr int capacity = Capacity;
    std::vector<std::unique_ptr<Entry>> entries;
    // The count as of the last change. The window's validators read it without the lock
    // while an edit that timed out may still be changing the list, so it must be atomic.
    std::atomic<int> published_count{0};
    // Callers hold the settings lock.
    int count() const { return static_cast<int>(entries.size()); }
};

constexpr int user_agent_capacity = 100;
constexpr int proxy_capacity = 100;
constexpr int header_rule_capacity = 15;
constexpr int tag_switch_capacity = 56;
constexpr int tag_group_size = 4;
constexpr int https_port_capacity = 100;
constexpr int pass_host_capacity = 100;

using UserAgentList = EntryList<UserAgentEntry, user_agent_capacity>;
using ProxyList = EntryList<UpstreamProxy, proxy_capacity>;
using HeaderRuleList = EntryList<HeaderRule, header_rule_capacity>;
using TagSwitchList = EntryList<TagSwitch, tag_switch_capacity>;
using HttpsPortList = EntryList<HttpsPort, https_port_capacity>;
using PassHostList = EntryList<PassHost, pass_host_capacity>;

// ---- the record ----------------------------------------------------------------------

// Start values of the settings behind END: Refuse is what a proxy without HTTPS did.
constexpr const char* https_mode_start_value = "refuse";
constexpr const char* https_extra_ca_start_value = "0";
// Off: a neutralised SCRIPT or STYLE keeps its content, as before the switch was there.
constexpr const char* tug_hide_content_start_value = "0";

struct Settings {
    char LOCAL_OR_PASSIVE[65];
    char ALLOW_USER[46];
    char HTTP_VERSION[4];
    char ACCESS_LOG[2];
    char SEND_HEADER_LOG[2];
    char RECV_HEADER_LOG[2];
    char SEND_RECV_HEADER_LOG[2];
    char TARN_PORT[6];
    char PROXY_SERVER[220];
    char COOKIE[2];
    char SET_COOKIE[2];
    char USER_AGENT[253];

    UserAgentList USER_AGENT_LIST;
    ProxyList PROXY_LIST;
    HeaderRuleList SEND_HEADER_LIST;
    HeaderRuleList RECV_HEADER_LIST;
    TagSwitchList TUG_JOB;

    // The settings kept behind END in the data file, in the block that EXTRA_END closes.
    char TUG_HIDE_CONTENT[2];   // "0" (the start value) or "1": SCRIPT and STYLE content left out
    char HTTPS_MODE[8];         // "refuse" (the start value), "tunnel" or "inspect"
    char HTTPS_EXTRA_CA[4097];  // "0" (the start value) or the path of a PEM file of CAs
    HttpsPortList HTTPS_PORT_LIST;
    PassHostList HTTPS_PASS_LIST;

    int tag_filter_active;
};

// The groups of keys in the settings file. Files of older versions lack the two later
// groups; such a file loads with the group's absent values.
enum class ScalarGroup {
    always,  // every file has these keys
    logs,    // HTTP_VERSION and the four log modes; the files before them logged to files
    access,  // LOCAL_OR_PASSIVE and ALLOW_USER; the default file is written without them too
};

// One row per scalar setting, in the order of the settings file: its file key, its field,
// the value it has before the file is read, the check of a value read from the file, and
// its group. The reader, the writer, the default file, the start-up values and the tests
// loop over it.
struct ScalarSetting {
    const char* key;
    char* (*field_of)(Settings&);
    std::size_t capacity;  // bytes of the field, terminating zero included
    const char* start_value;
    // True when a value read from the file may stand; the length limit of the field is
    // checked besides, for every value.
    bool (*check)(const char* value);
    ScalarGroup group;
    const char* absent_value;  // stored when a file lacks the group; null: the start value
};
constexpr int scalar_setting_count = 12;
extern const ScalarSetting scalar_settings[scalar_setting_count];

// The field of `settings` that `row` describes.
char* field(Settings& settings, const ScalarSetting& row);
const char* field(const Settings& settings, const ScalarSetting& row);
// The row of a key, or null.
const ScalarSetting* find_scalar_setting(const char* key);

// The process-wide record and its lock; both live until the process ends, so a thread that
// still runs at exit never touches a destroyed lock or list.
Settings& settings();
std::recursive_mutex& settings_lock();

// Puts every scalar to its start-up value (TUG_HIDE_CONTENT "0", HTTPS_MODE "refuse",
// HTTPS_EXTRA_CA "0"), empties
// every list, clears tag_filter_active, and waits for saves still writing as
// release_settings does.
void reset_settings();

// ---- the tag position table ----------------------------------------------------------

// 56 texts in 14 groups of four; "dummy" marks a position without a tag.
extern const char* const tag_position_table[tag_switch_capacity];
constexpr const char* dummy_tag = "dummy";

// ---- operations ----------------------------------------------------------------------

// Box 1409 with caption 1410, then the process ends: memory for an entry could not be had.
[[noreturn]] void fail_out_of_memory();

// Puts the entry at the end of the list. -2 (and the entry is dropped) when the list is at
// its capacity; 1 otherwise. Running out of memory for the list's own storage ends the
// process like running out for an entry.
template <class Entry, int Capacity>
int append_entry(EntryList<Entry, Capacity>& list, std::unique_ptr<Entry> entry) {
    if (list.count() >= Capacity) {
        return -2;
    }
    try {
        list.entries.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
        fail_out_of_memory();
    }
    list.published_count.store(list.count());
    return 1;
}

// Removes and frees the entry at a 0-based position: 1, or -1 (nothing changes) when there
// is no entry there.
template <class Entry, int Capacity>
int remove_entry_at(EntryList<Entry, Capacity>& list, int position) {
    if (position < 0 || position >= list.count()) {
        return -1;
    }
    list.entries.erase(list.entries.begin() + position);
    list.published_count.store(list.count());
    return 1;
}

// Frees every entry of the list.
template <class Entry, int Capacity>
void clear_entries(EntryList<Entry, Capacity>& list) {
    list.entries.clear();
    list.published_count.store(0);
}

// The entry at a 0-based position, or null when there is none.
template <class Entry, int Capacity>
Entry* entry_at(EntryList<Entry, Capacity>& list, int position) {
    if (position < 0 || position >= list.count()) {
        return nullptr;
    }
    return list.entries[static_cast<std::size_t>(position)].get();
}
template <class Entry, int Capacity>
const Entry* entry_at(const EntryList<Entry, Capacity>& list, int position) {
    if (position < 0 || position >= list.count()) {
        return nullptr;
    }
    return list.entries[static_cast<std::size_t>(position)].get();
}

// Allocates a cleared entry. When memory cannot be had, shows box 1409 / 1410 and ends the
// process (a partial entry is never linked into a list).
template <class Entry>
std::unique_ptr<Entry> new_entry();

// Normalises `name` in place (lower case with its first letter upper) and writes its three
// other case forms. Names are at most 64 characters; each buffer has rule_name_capacity.
void derive_name_forms(char* name, char* name_lower, char* name_upper, char* name_words);

// True when the entry's tag is to be neutralised: its state reads as the number 1 (so "01"
// too) and its tag does not begin with "dummy". Read under the settings lock.
bool is_tag_neutralised(const TagSwitch& entry);

// 1 when some TUG_JOB entry is_tag_neutralised; takes the settings lock itself.
int compute_tag_filter_active();

// 1 when every character lies in ' '..'~' and is neither '%' nor '\'; the empty text passes.
int is_plain_text(const char* text);
// 1 when every character is '0'..'9'; the empty text passes.
int is_digits(const char* text);

// Frees every entry of the five lists and empties them, then waits until no save is still
// writing a copy of the record (see SaveInProgress); the wait has no bound, so a close never
// ends the process under a save that is writing the user's settings. The settings lock is
// held for the emptying only.
void release_settings();

// Marks a save that has copied the record and is writing that copy to disk, from its
// construction to its destruction. It is made under the settings lock, in the same hold as
// the copy: release_settings empties the lists first and then waits for every mark, so a save
// either copied before the release (and the release waits for its write) or finds the lists
// empty afterwards (and must write nothing).
class SaveInProgress {
  public:
    SaveInProgress();
    ~SaveInProgress();
    SaveInProgress(const SaveInProgress&) = delete;
    SaveInProgress& operator=(const SaveInProgress&) = delete;
};

// ---- implementation of the template above -------------------------------------------

template <class Entry>
std::unique_ptr<Entry> new_entry() {
    Entry* raw = new (std::nothrow) Entry{};
    if (raw == nullptr) {
        fail_out_of_memory();
    }
    return std::unique_ptr<Entry>(raw);
}

}  // namespace tarnovex
