#include "settings/settings.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "common/bounded_text.h"
#include "common/ipv4_text.h"
#include "common/message_output.h"
#include "common/number_text.h"
#include "common/texts.h"
#include "common/window_port.h"

namespace tarnovex {
namespace {

Settings* make_record();

// Neither the record nor its lock is ever destroyed: a save or an edit that timed out may
// still hold the lock and walk the lists while the process runs its exit handlers. Both are
// made on first use, so a reader in another file's static initialiser already finds the
// start-up values.
Settings& record() {
    static Settings* const the_record = make_record();
    return *the_record;
}

std::recursive_mutex& lock() {
    static std::recursive_mutex* const the_lock = new std::recursive_mutex;
    return *the_lock;
}

// The saves that have copied the record and are still writing the copy. Never destroyed,
// like the lock: a save that timed out may still end while the process exits.
struct SavesWriting {
    std::mutex lock;
    std::condition_variable none_left;
    int count = 0;
};

SavesWriting& saves_writing() {
    static SavesWriting* const the_saves = new SavesWriting;
    return *the_saves;
}

// Callers hold the settings lock.
void clear_lists() {
    clear_entries(record().USER_AGENT_LIST);
    clear_entries(record().PROXY_LIST);
    clear_entries(record().SEND_HEADER_LIST);
    clear_entries(record().RECV_HEADER_LIST);
    clear_entries(record().TUG_JOB);
    clear_entries(record().HTTPS_PORT_LIST);
    clear_entries(record().HTTPS_PASS_LIST);
}

void wait_for_saves_writing() {
    SavesWriting& saves = saves_writing();
    std::unique_lock<std::mutex> hold(saves.lock);
    saves.none_left.wait(hold, [&] { return saves.count == 0; });
}

bool same(const char* a, const char* b) {
    return std::strcmp(a, b) == 0;
}

bool is_log_code(const char* v) {
    return v[0] >= '0' && v[0] <= '3' && v[1] == '\0';
}
bool is_switch(const char* v) {
    return same(v, "0") || same(v, "1");
}

bool is_port(const char* v) {
    std::size_t n = std::strlen(v);
    if (n < 1 || n > 5 || is_digits(v) != 1) {
        return false;
    }
    const long long port = read_decimal_text(v, 65535 + 1).magnitude;
    return port >= 1024 && port <= 65535;
}

constexpr std::size_t allow_user_half_capacity = sizeof(Settings::ALLOW_USER);

bool is_address_range(const char* v) {
    const char* to = std::strstr(v, "to");
    if (to == nullptr) {
        return false;
    }
    char first[allow_user_half_capacity];
    char last[allow_user_half_capacity];
    copy_text(first, std::string_view(v, static_cast<std::size_t>(to - v)));
    copy_text(last, to + 2);
    return is_valid_ipv4_text(first) == 1 && is_valid_ipv4_text(last) == 1;
}

bool is_bind_mode(const char* v) {
    return same(v, "local") || same(v, "passive");
}
bool is_http_version(const char* v) {
    return same(v, "1.0") || same(v, "1.1");
}
bool any_text(const char*) {
    return true;
}

// clang-format off
#define TARNOVEX_SCALAR(key, start, check, group, absent)                                     \
    {#key, [](Settings& s) -> char* { return s.key; }, sizeof(Settings::key), start, check, \
     ScalarGroup::group, absent}
// clang-format on

}  // namespace

const ScalarSetting scalar_settings[scalar_setting_count] = {
    TARNOVEX_SCALAR(LOCAL_OR_PASSIVE, "local", is_bind_mode, access, nullptr),
    TARNOVEX_SCALAR(ALLOW_USER, "127.0.0.1to127.0.0.1", is_address_range, access, nullptr),
    TARNOVEX_SCALAR(HTTP_VERSION, "1.1", is_http_version, logs, nullptr),
    // Files from before the log settings existed: their logs went to files.
    TARNOVEX_SCALAR(ACCESS_LOG, "0", is_log_code, logs, "1"),
    TARNOVEX_SCALAR(SEND_HEADER_LOG, "0", is_log_code, logs, "1"),
    TARNOVEX_SCALAR(RECV_HEADER_LOG, "0", is_log_code, logs, "1"),
    TARNOVEX_SCALAR(SEND_RECV_HEADER_LOG, "0", is_log_code, logs, "1"),
    TARNOVEX_SCALAR(TARN_PORT, "8080", is_port, always, nullptr),
    TARNOVEX_SCALAR(PROXY_SERVER, "0", any_text, always, nullptr),
    TARNOVEX_SCALAR(COOKIE, "0", is_switch, always, nullptr),
    TARNOVEX_SCALAR(SET_COOKIE, "0", is_switch, always, nullptr),
    TARNOVEX_SCALAR(USER_AGENT, "0", any_text, always, nullptr),
};

#undef TARNOVEX_SCALAR

namespace {
Settings* make_record() {
    Settings* made = new Settings{};
    for (const auto& row : scalar_settings) {
        copy_bounded(row.field_of(*made), row.capacity, row.start_value);
    }
    copy_text(made->TUG_HIDE_CONTENT, tug_hide_content_start_value);
    copy_text(made->HTTPS_MODE, https_mode_start_value);
    copy_text(made->HTTPS_EXTRA_CA, https_extra_ca_start_value);
    return made;
}
}  // namespace

const char* const tag_position_table[tag_switch_capacity] = {
    "<link",   "<LINK",    "dummy",   "dummy",     // LINK
    "<input",  "<INPUT",   "dummy",   "dummy",     // INPUT
    "<body",   "</body",   "<BODY",   "</BODY",    // BODY
    "<font",   "</font",   "<FONT",   "</FONT",    // FONT
    "<a",      "</a",      "<A",      "</A",       // A
    "<img",    "<IMG",     "dummy",   "dummy",     // IMG
    "<script", "</script", "<SCRIPT", "</SCRIPT",  // SCRIPT
    "<style",  "</style",  "<STYLE",  "</STYLE",   // STYLE
    "<applet", "</applet", "<APPLET", "</APPLET",  // APPLET
    "<object", "</object", "<OBJECT", "</OBJECT",  // OBJECT
    "<embed",  "<EMBED",   "dummy",   "dummy",     // EMBED
    "<meta",   "<META",    "dummy",   "dummy",     // META
    "<iframe", "</iframe", "<IFRAME", "</IFRAME",  // IFRAME
    "<",       "dummy",    "dummy",   "dummy",     // All
};

char* field(Settings& s, const ScalarSetting& row) {
    return row.field_of(s);
}

const char* field(const Settings& s, const ScalarSetting& row) {
    return row.field_of(const_cast<Settings&>(s));
}

const ScalarSetting* find_scalar_setting(const char* key) {
    for (const auto& row : scalar_settings) {
        if (std::strcmp(row.key, key) == 0) {
            return &row;
        }
    }
    return nullptr;
}

Settings& settings() {
    return record();
}

std::recursive_mutex& settings_lock() {
    return lock();
}

void reset_settings() {
    {
        std::lock_guard<std::recursive_mutex> hold(lock());
        for (const auto& row : scalar_settings) {
            copy_bounded(field(record(), row), row.capacity, row.start_value);
        }
        copy_text(record().TUG_HIDE_CONTENT, tug_hide_content_start_value);
        copy_text(record().HTTPS_MODE, https_mode_start_value);
        copy_text(record().HTTPS_EXTRA_CA, https_extra_ca_start_value);
        clear_lists();
        record().tag_filter_active = 0;
    }
    wait_for_saves_writing();
}

void fail_out_of_memory() {
    show_message_box(text(msg_memory_failed), text(caption_error), box_ok);
    std::_Exit(1);
}

void derive_name_forms(char* name, char* name_lower, char* name_upper, char* name_words) {
    std::size_t n = length_bounded(name, rule_name_capacity - 1);
    for (std::size_t i = 0; i < n; ++i) {
        char c = name[i];
        name_upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        name_lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    name_upper[n] = '\0';
    name_lower[n] = '\0';
    copy_bounded(name, rule_name_capacity, std::string_view(name_lower, n));
    if (n > 0 && name[0] >= 'a' && name[0] <= 'z') {
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
    }
    copy_bounded(name_words, rule_name_capacity, std::string_view(name, n));
    for (std::size_t i = 1; i < n; ++i) {
        if (name_words[i - 1] == '-' && name_words[i] >= 'a' && name_words[i] <= 'z') {
            name_words[i] = static_cast<char>(name_words[i] - 'a' + 'A');
        }
    }
}

bool is_tag_neutralised(const TagSwitch& entry) {
    const DecimalText state = read_decimal_text(entry.state, 1);
    const bool dele =
        state.has_digits && !state.negative && !state.above_ceiling && state.magnitude == 1;
    return dele && !starts_with(entry.tag, dummy_tag);
}

int compute_tag_filter_active() {
    std::lock_guard<std::recursive_mutex> hold(lock());
    for (const auto& entry : record().TUG_JOB.entries) {
        if (is_tag_neutralised(*entry)) {
            return 1;
        }
    }
    return 0;
}

int is_plain_text(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7E || c == '%' || c == '\\') {
            return 0;
        }
    }
    return 1;
}

int is_digits(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return 0;
        }
    }
    return 1;
}

void release_settings() {
    {
        std::lock_guard<std::recursive_mutex> hold(lock());
        clear_lists();
    }
    // Lists first, wait second: a save that copies after the clear finds no tag switches
    // and writes nothing, and one that copied before it is counted, so this wait covers it.
    wait_for_saves_writing();
}

SaveInProgress::SaveInProgress() {
    SavesWriting& saves = saves_writing();
    std::lock_guard<std::mutex> hold(saves.lock);
    ++saves.count;
}

SaveInProgress::~SaveInProgress() {
    SavesWriting& saves = saves_writing();
    std::lock_guard<std::mutex> hold(saves.lock);
    if (--saves.count == 0) {
        saves.none_left.notify_all();
    }
}

}  // namespace tarnovex
