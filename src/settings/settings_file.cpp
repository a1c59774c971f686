#include "settings/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/bounded_text.h"
#include "common/message_output.h"
#include "common/results.h"
#include "common/texts.h"
#include "common/timing.h"
#include "common/window_port.h"
#include "common/worker.h"
#include "settings/list_edits.h"
#include "settings/settings.h"

namespace tarnovex {
namespace {

using Hold = std::lock_guard<std::recursive_mutex>;

std::atomic<int (*)()> save_hook{nullptr};

// One save at a time, taken before the settings lock (common/lock_order.h). Never destroyed:
// a save that timed out may still be writing while the process exits.
std::mutex& save_lock() {
    static std::mutex* const the_lock = new std::mutex;
    return *the_lock;
}

// The keys that open the four list sections and the terminator, in file order: each list
// section runs up to the line that begins with the key after its own.
constexpr const char* section_keys[] = {"USER_AGENT_LIST", "PROXY_LIST", "SEND_HEADER_LIST",
                                        "RECV_HEADER_LIST", "END"};

// The block behind END, in file order; each key is optional and EXTRA_END closes the block.
constexpr const char* extra_keys[] = {"TUG_HIDE_CONTENT", "HTTPS_MODE",      "HTTPS_EXTRA_CA",
                                      "HTTPS_PORT_LIST",  "HTTPS_PASS_LIST", "EXTRA_END"};
constexpr const char* default_https_port = "443";

// ---- reading -----------------------------------------------------------------------------

// Reads "data" one line at a time. A line is taken whole with its line end, at most
// data_line_limit characters; a longer line, a read error or a zero byte (which would cut
// a value short without anyone noticing) stop the reader for good.
class DataReader {
  public:
    explicit DataReader(std::FILE* file) : file_(file) {}

    // True when a line was read; false at the end of the file or on a bad line.
    bool next() {
        std::size_t length = 0;
        for (;;) {
            int c = std::getc(file_);
            if (c == EOF) {
                if (std::ferror(file_) || length == 0) {
                    return false;
                }
                break;
            }
            if (c == '\0' || length == static_cast<std::size_t>(data_line_limit)) {
                return false;
            }
            line_[length++] = static_cast<char>(c);
            if (c == '\n') {
                break;
            }
        }
        line_[length] = '\0';
        // The value is the line up to its first CR or LF.
        std::size_t value_length = std::strcspn(line_, "\r\n");
        copy_bounded(value_, sizeof value_, std::string_view(line_, value_length));
        return true;
    }

    // A key line is recognised by its beginning; the rest of it is ignored.
    bool is_key(const char* key) const { return starts_with(line_, key); }
    // The current line, without its line end.
    char* value() { return value_; }

  private:
    std::FILE* file_;
    char line_[data_line_limit + 1];
    char value_[data_line_limit + 1];
};

// Splits "a:b:...:last" into `count` fields in place. Every field before the last must be
// non-empty; the last runs to the end of the line and may hold ':' itself.
bool split_fields(char* text, int count, char** fields) {
    char* rest = text;
    for (int i = 0; i < count - 1; ++i) {
        char* colon = std::strchr(rest, ':');
        if (colon == nullptr || colon == rest) {
            return false;
        }
        *colon = '\0';
        fields[i] = rest;
        rest = colon + 1;
    }
    fields[count - 1] = rest;
    return true;
}

class Loader {
  public:
    explicit Loader(std::FILE* file) : reader_(file) {}

    bool run() {
        if (!next_key("TUG_JOB") || !reader_.next() || !read_tag_switches(reader_.value())) {
            return false;
        }
        if (!reader_.next()) {
            return false;
        }
        for (int first = 0; first < scalar_setting_count;) {
            int end = first + 1;
            while (end < scalar_setting_count &&
                   scalar_settings[end].group == scalar_settings[first].group) {
                ++end;
            }
            if (!read_group(first, end)) {
                return false;
            }
            first = end;
        }
        return reader_.is_key(section_keys[0]) &&
               read_section(section_keys[1], &Loader::add_agent) &&
               read_section(section_keys[2], &Loader::add_proxy_line) &&
               read_section(section_keys[3], &Loader::add_send_rule) &&
               read_section(section_keys[4], &Loader::add_recv_rule) && read_extra_block();
    }

  private:
    bool next_key(const char* key) { return reader_.next() && reader_.is_key(key); }

    void store(const ScalarSetting& row, const char* value) {
        copy_bounded(field(settings(), row), row.capacity, value);
    }

    // The rows [first, end) of one group, from the current line, which must be the group's
    // first key; the line behind the group becomes the current one. A group that older
    // files lack takes its absent values when its first key is not there, and the current
    // line stays for the next group.
    bool read_group(int first, int end) {
        if (scalar_settings[first].group != ScalarGroup::always &&
            !reader_.is_key(scalar_settings[first].key)) {
            for (int row = first; row < end; ++row) {
                const ScalarSetting& setting = scalar_settings[row];
                store(setting,
                      setting.absent_value != nullptr ? setting.absent_value : setting.start_value);
            }
            return true;
        }
        for (int row = first; row < end; ++row) {
            const ScalarSetting& setting = scalar_settings[row];
            const bool at_key = row == first ? reader_.is_key(setting.key) : next_key(setting.key);
            if (!at_key || !read_value(setting)) {
                return false;
            }
        }
        return reader_.next();
    }

    // Reads the value line of a key, checks it and stores it.
    bool read_value(const ScalarSetting& row) {
        if (!reader_.next()) {
            return false;
        }
        const char* value = reader_.value();
        std::size_t length = std::strlen(value);
        if (length == 0 || length >= row.capacity || !row.check(value)) {
            return false;
        }
        store(row, value);
        return true;
    }

    // The states in position order, separated by ':' (empty items skipped, so a trailing
    // ':' is fine). Every position of the table gets an entry: the older 48-position files,
    // and shorter lines as well, get "0" for the positions they lack, so every tag group
    // the window switches exists.
    bool read_tag_switches(char* line) {
        TagSwitchList& tags = settings().TUG_JOB;
        int items = 0;
        for (char* item = line; *item != '\0';) {
            std::size_t length = std::strcspn(item, ":");
            if (length > 0) {
                std::string_view state(item, length);
                if ((state != "0" && state != "1") || !add_tag_switch(state)) {
                    return false;
                }
                ++items;
            }
            item += length;
            if (*item == ':') {
                ++item;
            }
        }
        if (items == 0) {
            return false;
        }
        // A line of the older 48-position table, or any shorter one, is topped up with
        // Pass so that every tag group exists.
        while (tags.count() < tag_switch_capacity) {
            add_tag_switch("0");
        }
        return true;
    }

    bool add_tag_switch(std::string_view state) {
        TagSwitchList& tags = settings().TUG_JOB;
        if (tags.count() >= tag_switch_capacity) {
            return false;
        }
        auto entry = new_entry<TagSwitch>();
        copy_text(entry->state, state);
        copy_text(entry->tag, tag_position_table[tags.count()]);
        return append_entry(tags, std::move(entry)) == result_ok;
    }

    // Entry lines up to the line that begins with the next section's key; an empty line,
    // a bad entry, a full list or the end of the file fail the load.
    bool read_section(const char* next_section, bool (Loader::*add)(char*)) {
        for (;;) {
            if (!reader_.next()) {
                return false;
            }
            if (reader_.is_key(next_section)) {
                return true;
            }
            char* value = reader_.value();
            if (value[0] == '\0' || !(this->*add)(value)) {
                return false;
            }
        }
    }

    bool add_agent(char* line) {
        UserAgentList& list = settings().USER_AGENT_LIST;
        if (user_agent_text_valid(line) != result_ok || list.count() >= list.capacity) {
            return false;
        }
        auto entry = new_entry<UserAgentEntry>();
        copy_text(entry->text, line);
        return append_entry(list, std::move(entry)) == result_ok;
    }

    bool add_proxy_line(char* line) {
        char* f[4];
        ProxyList& list = settings().PROXY_LIST;
        if (!split_fields(line, 4, f) || proxy_fields_valid(f[0], f[1], f[2], f[3]) != result_ok ||
            list.count() >= list.capacity) {
            return false;
        }
        auto entry = new_entry<UpstreamProxy>();
        copy_text(entry->code, f[0]);
        copy_text(entry->flag_a, f[1]);
        copy_text(entry->flag_b, f[2]);
        copy_text(entry->address, f[3]);
        return append_entry(list, std::move(entry)) == result_ok;
    }

    bool add_rule(HeaderRuleList& list, char* line) {
        char* f[4];  // enabled, operation, name, value
        if (!split_fields(line, 4, f) || header_rule_fields_valid(f[1], f[2], f[3], f[0]) != 1 ||
            list.count() >= list.capacity) {
            return false;
        }
        auto entry = new_entry<HeaderRule>();
        copy_text(entry->enabled, f[0]);
        copy_text(entry->operation, f[1]);
        copy_text(entry->name, f[2]);
        derive_name_forms(entry->name, entry->name_lower, entry->name_upper, entry->name_words);
        copy_text(entry->value, f[3]);
        return append_entry(list, std::move(entry)) == result_ok;
    }

    bool add_send_rule(char* line) { return add_rule(settings().SEND_HEADER_LIST, line); }
    bool add_recv_rule(char* line) { return add_rule(settings().RECV_HEADER_LIST, line); }

    // The settings behind END. Files of older versions end at END, or carry lines there that
    // were always ignored; only a line right behind END that begins with one of the block's
    // keys opens the block, and everything else behind END is still ignored, so every such
    // file loads with the block's defaults. An open block is read strictly up to EXTRA_END.
    bool read_extra_block() {
        Settings& s = settings();
        copy_text(s.TUG_HIDE_CONTENT, tug_hide_content_start_value);
        copy_text(s.HTTPS_MODE, https_mode_start_value);
        copy_text(s.HTTPS_EXTRA_CA, https_extra_ca_start_value);
        clear_entries(s.HTTPS_PORT_LIST);
        clear_entries(s.HTTPS_PASS_LIST);
        if (!reader_.next() || !begins_with_extra_key(reader_.value())) {
            return add_https_port(default_https_port);
        }
        if (reader_.is_key(extra_keys[0]) &&
            (!read_extra_value(s.TUG_HIDE_CONTENT, sizeof s.TUG_HIDE_CONTENT, switch_valid) ||
             !reader_.next())) {
            return false;
        }
        if (reader_.is_key(extra_keys[1]) &&
            (!read_extra_value(s.HTTPS_MODE, sizeof s.HTTPS_MODE, https_mode_valid) ||
             !reader_.next())) {
            return false;
        }
        if (reader_.is_key(extra_keys[2]) &&
            (!read_extra_value(s.HTTPS_EXTRA_CA, sizeof s.HTTPS_EXTRA_CA, extra_ca_valid) ||
             !reader_.next())) {
            return false;
        }
        if (!reader_.is_key(extra_keys[3])) {
            add_https_port(default_https_port);
        } else if (!read_extra_section(4, &Loader::add_https_port)) {
            return false;
        }
        if (reader_.is_key(extra_keys[4]) && !read_extra_section(5, &Loader::add_pass_host)) {
            return false;
        }
        return reader_.is_key(extra_keys[5]);
    }

    // Only the two values the window writes: anything else is damage, not a guess at a switch.
    static int switch_valid(const char* value) {
        return std::strcmp(value, "0") == 0 || std::strcmp(value, "1") == 0 ? result_ok
                                                                              : result_failed;
    }

    static int extra_ca_valid(const char* value) {
        for (const char* c = value; *c != '\0'; ++c) {
            const auto byte = static_cast<unsigned char>(*c);
            if (byte < 0x20 || byte == 0x7f) {
                return result_failed;
            }
        }
        return result_ok;
    }

    bool read_extra_value(char* target, std::size_t capacity, int (*check)(const char*)) {
        if (!reader_.next()) {
            return false;
        }
        const char* value = reader_.value();
        const std::size_t length = std::strlen(value);
        if (length == 0 || length >= capacity || check(value) != result_ok) {
            return false;
        }
        copy_bounded(target, capacity, value);
        return true;
    }

    // Entry lines up to the first line that begins with any key from extra_keys[first_after]
    // on (the keys between are optional); the rules of read_section hold otherwise.
    bool read_extra_section(int first_after, bool (Loader::*add)(const char*)) {
        for (;;) {
            if (!reader_.next()) {
                return false;
            }
            for (int key = first_after; key < static_cast<int>(std::size(extra_keys)); ++key) {
                if (reader_.is_key(extra_keys[key])) {
                    return true;
                }
            }
            const char* value = reader_.value();
            if (value[0] == '\0' || !(this->*add)(value)) {
                return false;
            }
        }
    }

    bool add_https_port(const char* line) {
        HttpsPortList& list = settings().HTTPS_PORT_LIST;
        if (https_port_text_valid(line) != result_ok || list.count() >= list.capacity) {
            return false;
        }
        auto entry = new_entry<HttpsPort>();
        copy_text(entry->port, line);
        return append_entry(list, std::move(entry)) == result_ok;
    }

    bool add_pass_host(const char* line) {
        PassHostList& list = settings().HTTPS_PASS_LIST;
        if (pass_host_text_valid(line) != result_ok || list.count() >= list.capacity) {
            return false;
        }
        auto entry = new_entry<PassHost>();
        copy_text(entry->pattern, line);
        return append_entry(list, std::move(entry)) == result_ok;
    }

    DataReader reader_;
};

// ---- writing -----------------------------------------------------------------------------

void add_line(std::string& out, std::string_view text) {
    out.append(text);
    out.append("\r\n");
}

// The start values of every group but the access settings, which a file without them takes
// at their start values all the same.
std::string default_file_text() {
    std::string out;
    add_line(out, "TUG_JOB");
    std::string states;
    for (int i = 0; i < tag_switch_capacity; ++i) {
        states.append(i == 0 ? "0" : ":0");
    }
    add_line(out, states);
    for (const auto& row : scalar_settings) {
        if (row.group != ScalarGroup::access) {
            add_line(out, row.key);
            add_line(out, row.start_value);
        }
    }
    for (const char* key : section_keys) {
        add_line(out, key);
    }
    return out;
}

// True when every setting of the block behind END has its default, so the file can end at
// END as every file before the block did.
bool extra_settings_at_defaults(const Settings& s) {
    const bool default_ports =
        s.HTTPS_PORT_LIST.count() == 1 &&
        std::strcmp(entry_at(s.HTTPS_PORT_LIST, 0)->port, default_https_port) == 0;
    return std::strcmp(s.TUG_HIDE_CONTENT, tug_hide_content_start_value) == 0 &&
           std::strcmp(s.HTTPS_MODE, https_mode_start_value) == 0 &&
           std::strcmp(s.HTTPS_EXTRA_CA, https_extra_ca_start_value) == 0 && default_ports &&
           s.HTTPS_PASS_LIST.count() == 0;
}

// Once any of them differs, every key is written, so the file says all there is to know.
void add_extra_block(std::string& out, const Settings& s) {
    if (extra_settings_at_defaults(s)) {
        return;
    }
    add_line(out, extra_keys[0]);
    add_line(out, s.TUG_HIDE_CONTENT);
    add_line(out, extra_keys[1]);
    add_line(out, s.HTTPS_MODE);
    add_line(out, extra_keys[2]);
    add_line(out, s.HTTPS_EXTRA_CA);
    add_line(out, extra_keys[3]);
    for (const auto& port : s.HTTPS_PORT_LIST.entries) {
        add_line(out, port->port);
    }
    add_line(out, extra_keys[4]);
    for (const auto& host : s.HTTPS_PASS_LIST.entries) {
        add_line(out, host->pattern);
    }
    add_line(out, extra_keys[5]);
}

// Callers hold the settings lock.
std::string settings_file_text() {
    const Settings& s = settings();
    std::string out;
    add_line(out, "TUG_JOB");
    for (const auto& tag : s.TUG_JOB.entries) {
        out.append(tag->state).append(":");
    }
    out.append("\r\n");
    for (const auto& row : scalar_settings) {
        add_line(out, row.key);
        add_line(out, field(s, row));
    }
    add_line(out, "USER_AGENT_LIST");
    for (const auto& agent : s.USER_AGENT_LIST.entries) {
        add_line(out, agent->text);
    }
    add_line(out, "PROXY_LIST");
    for (const auto& proxy : s.PROXY_LIST.entries) {
        out.append(proxy->code).append(":").append(proxy->flag_a).append(":");
        out.append(proxy->flag_b).append(":");
        add_line(out, proxy->address);
    }
    const HeaderRuleList* rule_lists[] = {&s.SEND_HEADER_LIST, &s.RECV_HEADER_LIST};
    const char* rule_keys[] = {"SEND_HEADER_LIST", "RECV_HEADER_LIST"};
    for (int i = 0; i < 2; ++i) {
        add_line(out, rule_keys[i]);
        for (const auto& rule : rule_lists[i]->entries) {
            out.append(rule->enabled).append(":").append(rule->operation).append(":");
            out.append(rule->name).append(":");
            add_line(out, rule->value);
        }
    }
    add_line(out, "END");
    add_extra_block(out, s);
    return out;
}

bool write_all(int fd, const std::string& content) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Puts `content` in place as "data" all at once: written whole to the temporary file and
// flushed to disk, then renamed over "data", so "data" is always either the old file or the
// new one. The file keeps the permissions of the "data" it replaces.
int replace_data_file(const std::string& content, bool call_save_hook) {
    struct stat old_file {};
    bool had_old = ::stat(data_file_name, &old_file) == 0;
    int fd = ::open(data_temp_file_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return result_failed;
    }
    bool written = write_all(fd, content) && ::fsync(fd) == 0;
    if (written && had_old) {
        written = ::fchmod(fd, old_file.st_mode & 07777) == 0;
    }
    written = (::close(fd) == 0) && written;
    if (written && call_save_hook) {
        int (*hook)() = save_hook.load();
        written = hook == nullptr || hook() == result_ok;
    }
    if (!written || ::rename(data_temp_file_name, data_file_name) != 0) {
        ::unlink(data_temp_file_name);
        return result_failed;
    }
    // The rename itself reaches the disk only with the folder.
    int folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return result_ok;
}

}  // namespace

bool begins_with_section_key(const char* line) {
    for (const char* key : section_keys) {
        if (starts_with(line, key)) {
            return true;
        }
    }
    return false;
}

bool begins_with_extra_key(const char* line) {
    for (const char* key : extra_keys) {
        if (starts_with(line, key)) {
            return true;
        }
    }
    return false;
}

int load_settings() {
    std::FILE* file = std::fopen(data_file_name, "rb");
    if (file == nullptr) {
        // Only a missing file is replaced by the defaults: one that exists but cannot be
        // read (permissions, a folder of that name) must not be overwritten.
        if (errno != ENOENT || write_default_file() != result_ok) {
            return result_failed;
        }
        file = std::fopen(data_file_name, "rb");
        if (file == nullptr) {
            return result_failed;
        }
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
    // release_settings waits for saves, which must not happen under the settings lock.
    release_settings();
    Hold hold(settings_lock());
    Loader loader(file);
    if (!loader.run()) {
        return result_failed;
    }
    settings().tag_filter_active = compute_tag_filter_active();
    return result_ok;
}

void load_settings_or_exit() {
    if (load_settings() == result_ok) {
        return;
    }
    show_message_box(text(msg_settings_unreadable), text(caption_settings_unreadable), box_ok);
    release_settings();
    std::exit(1);
}

int write_default_file() {
    return replace_data_file(default_file_text(), false);
}

int save_settings() {
    std::lock_guard<std::mutex> one_save(save_lock());
    std::string text;
    std::optional<SaveInProgress> writing;
    {
        Hold hold(settings_lock());
        // Settings that were never loaded, or were released at close while this save waited
        // for a lock, have no tag switches: writing them would replace the user's file with
        // one that does not load.
        if (settings().TUG_JOB.count() == 0) {
            return result_failed;
        }
        text = settings_file_text();
        writing.emplace();
    }
    return replace_data_file(text, true);
}

int run_save_command() {
    auto outcome = std::make_shared<std::atomic<int>>(result_failed);
    WorkerResult ended =
        run_worker([outcome] { outcome->store(save_settings()); }, timing().save_wait_ms);
    if (ended == WorkerResult::not_started) {
        show_message_box("error", "thread error", box_ok);
        return result_failed;
    }
    if (ended == WorkerResult::ended && outcome->load() == result_ok) {
        append_output_line(text(msg_saved), "...OK", "saved");
        return result_ok;
    }
    append_output_line(text(msg_timeout), text(msg_save_failed), "output");
    return result_failed;
}

void set_save_hook_for_test(int (*hook)()) {
    save_hook.store(hook);
}

}  // namespace tarnovex
