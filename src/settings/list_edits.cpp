#include "settings/list_edits.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "common/bounded_text.h"
#include "common/number_text.h"
#include "common/results.h"
#include "common/texts.h"
#include "settings/settings_file.h"

namespace tarnovex {
namespace {

constexpr std::size_t user_agent_max = 216;
constexpr std::size_t proxy_code_max = 3;
constexpr std::size_t proxy_address_max = 216;
constexpr std::size_t rule_name_max = 64;
constexpr std::size_t rule_value_max = 155;
// The longest pattern whose line, with its CR LF, the settings file reader still takes.
constexpr std::size_t pass_host_max = 252;
// The same bound for the extra CA file's path, for the same reason.
constexpr std::size_t extra_ca_max = 252;

using Hold = std::lock_guard<std::recursive_mutex>;

bool same(const char* a, const char* b) {
    return std::strcmp(a, b) == 0;
}

bool is_switch_text(const char* text) {
    return same(text, "0") || same(text, "1");
}

// host:port with exactly one ':' and only digits, at least one, after it.
bool is_proxy_address(const char* address) {
    const char* colon = std::strchr(address, ':');
    if (colon == nullptr || std::strchr(colon + 1, ':') != nullptr || colon[1] == '\0') {
        return false;
    }
    return is_digits(colon + 1) == 1;
}

// What the window takes on top of what a stored entry may hold: a port a connection can be
// made to, and no blank, which no host name has. Files keep loading the entries that an older
// window let through.
bool is_usable_proxy_address(const char* address) {
    if (std::strchr(address, ' ') != nullptr) {
        return false;
    }
    const char* port = std::strchr(address, ':') + 1;
    while (*port == '0') {
        ++port;
    }
    return *port != '\0' && std::strlen(port) <= 5 && std::atol(port) <= 65535;
}

HeaderRuleList& rule_list(RuleList list) {
    return list == RuleList::send_rules ? settings().SEND_HEADER_LIST : settings().RECV_HEADER_LIST;
}

// A request's text as far as it is terminated inside its buffer; a buffer without a
// terminating zero reads as one character too long for it, so it is never stored.
template <std::size_t N>
std::string_view bounded_view(const char (&text)[N]) {
    return std::string_view(text, length_bounded(text, N));
}

// Copies `value` into a field of `capacity` bytes only when it fits whole.
bool store_if_fits(char* field, std::size_t capacity, std::string_view value) {
    if (value.size() >= capacity) {
        return false;
    }
    copy_bounded(field, capacity, value);
    return true;
}

bool store_scalar(const char* key, std::string_view value) {
    const ScalarSetting* row = find_scalar_setting(key);
    return row != nullptr && store_if_fits(field(settings(), *row), row->capacity, value);
}

struct KeywordTarget {
    const char* keyword;
    const char* key;
};

// Keywords that set one scalar to the value as it stands ("passive" and "local" are
// handled on their own).
constexpr KeywordTarget keyword_targets[] = {
    {"http_version", "HTTP_VERSION"},
    {"access_log", "ACCESS_LOG"},
    {"send_header_log", "SEND_HEADER_LOG"},
    {"recv_header_log", "RECV_HEADER_LOG"},
    {"send_recv_header_log", "SEND_RECV_HEADER_LOG"},
    {"proxy", "PROXY_SERVER"},
    {"agent", "USER_AGENT"},
    {"cookie", "COOKIE"},
    {"setcookie", "SET_COOKIE"},
    {"port", "TARN_PORT"},
};

// A signed decimal number the way a standard conversion reads one: leading blanks, an
// optional sign, digits up to the first non-digit; no digits read as 0. Huge numbers stay
// huge instead of wrapping, so they name no group.
long long read_signed_number(std::string_view text) {
    const DecimalText number = read_decimal_text(text, 1000000000LL);
    return number.negative ? -number.magnitude : number.magnitude;
}

void switch_tag_group(long long n) {
    if (n == 0) {
        return;
    }
    long long start = (n == 1 || n == -1) ? 0 : (n < 0 ? -n : n);
    TagSwitchList& tags = settings().TUG_JOB;
    if (start + tag_group_size <= tags.count()) {
        const char* state = n > 0 ? "1" : "0";
        for (int i = 0; i < tag_group_size; ++i) {
            copy_text(entry_at(tags, static_cast<int>(start) + i)->state, state);
        }
    }
    settings().tag_filter_active = compute_tag_filter_active();
}

}  // namespace

// ---- requests ------------------------------------------------------------------------------

UserAgentAddRequest make_user_agent_request(const char* text) {
    UserAgentAddRequest request{};
    copy_text(request.text, text);
    return request;
}

ProxyAddRequest make_proxy_request(const char* code, const char* flag_a, const char* flag_b,
                                   const char* address) {
    ProxyAddRequest request{};
    copy_text(request.code, code);
    copy_text(request.flag_a, flag_a);
    copy_text(request.flag_b, flag_b);
    copy_text(request.address, address);
    return request;
}

HeaderRuleAddRequest make_header_rule_request(const char* operation, const char* name,
                                              const char* value, const char* enabled) {
    HeaderRuleAddRequest request{};
    copy_text(request.operation, operation);
    copy_text(request.name, name);
    copy_text(request.value, value);
    copy_text(request.enabled, enabled);
    return request;
}

HttpsPortAddRequest make_https_port_request(const char* port) {
    HttpsPortAddRequest request{};
    copy_text(request.port, port);
    return request;
}

PassHostAddRequest make_pass_host_request(const char* pattern) {
    PassHostAddRequest request{};
    copy_text(request.pattern, pattern);
    return request;
}

SettingCommand make_setting_command(const char* keyword, const char* value) {
    SettingCommand command{};
    copy_text(command.keyword, keyword);
    copy_text(command.value, value);
    return command;
}

// ---- validators --------------------------------------------------------------------------

int user_agent_text_valid(const char* text) {
    if (is_plain_text(text) != 1 || std::strlen(text) > user_agent_max || same(text, "0")) {
        return result_failed;
    }
    return result_ok;
}

int proxy_fields_valid(const char* code, const char* flag_a, const char* flag_b,
                       const char* address) {
    if (std::strlen(code) > proxy_code_max || !is_switch_text(flag_a) || !is_switch_text(flag_b)) {
        return result_failed;
    }
    if (is_plain_text(address) != 1 || std::strlen(address) > proxy_address_max ||
        !is_proxy_address(address)) {
        return result_failed;
    }
    return result_ok;
}

int header_rule_fields_valid(const char* operation, const char* name, const char* value,
                             const char* enabled) {
    if (!same(operation, text(word_add)) && !same(operation, text(word_delete)) &&
        !same(operation, text(word_change))) {
        return result_failed;
    }
    if (is_plain_text(name) != 1 || std::strchr(name, ':') != nullptr ||
        std::strlen(name) > rule_name_max) {
        return result_failed;
    }
    if (is_plain_text(value) != 1 || std::strlen(value) > rule_value_max) {
        return result_failed;
    }
    if (!same(enabled, text(word_true)) && !same(enabled, text(word_false))) {
        return result_failed;
    }
    return result_ok;
}

int https_mode_valid(const char* mode) {
    return same(mode, "refuse") || same(mode, "tunnel") || same(mode, "inspect") ? result_ok
                                                                                 : result_failed;
}

int https_port_text_valid(const char* port) {
    // One spelling per port, so that a port on the list is found by its text as well.
    const std::size_t length = std::strlen(port);
    if (length == 0 || length > 5 || port[0] == '0' || is_digits(port) != 1) {
        return result_failed;
    }
    return std::atol(port) <= 65535 ? result_ok : result_failed;
}

int pass_host_text_valid(const char* pattern) {
    const std::size_t length = std::strlen(pattern);
    if (length == 0 || length > pass_host_max || is_plain_text(pattern) != 1 ||
        std::strpbrk(pattern, " :") != nullptr) {
        return result_failed;
    }
    // A star stands for "this domain and every name below it", so it makes sense only as
    // the first label, and a pattern that is nothing but the star matches no host.
    const char* rest = starts_with(pattern, "*.") ? pattern + 2 : pattern;
    if (*rest == '\0' || std::strchr(rest, '*') != nullptr) {
        return result_failed;
    }
    // Its line in the file would read as a key of the block it stands in.
    return begins_with_extra_key(pattern) ? result_failed : result_ok;
}

int extra_ca_text_valid(const char* path) {
    const std::size_t length = std::strlen(path);
    if (length == 0 || length > extra_ca_max) {
        return result_failed;
    }
    // A path may be in any language, but a control character would break its line in the
    // file, or hide what the path is when it is shown.
    for (const char* c = path; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7f) {
            return result_failed;
        }
    }
    return result_ok;
}

int validate_https_port(const char* port) {
    if (https_port_text_valid(port) != result_ok) {
        return result_failed;
    }
    if (settings().HTTPS_PORT_LIST.published_count.load() >= https_port_capacity) {
        return result_full;
    }
    return result_ok;
}

int validate_pass_host(const char* pattern) {
    if (pass_host_text_valid(pattern) != result_ok) {
        return result_failed;
    }
    if (settings().HTTPS_PASS_LIST.published_count.load() >= pass_host_capacity) {
        return result_full;
    }
    return result_ok;
}

int validate_user_agent(const char* text) {
    // The entry is its whole line in the file.
    if (user_agent_text_valid(text) != result_ok || begins_with_section_key(text)) {
        return result_failed;
    }
    if (settings().USER_AGENT_LIST.published_count.load() >= user_agent_capacity) {
        return result_full;
    }
    return result_ok;
}

int validate_proxy(const char* code, const char* flag_a, const char* flag_b, const char* address) {
    if (settings().PROXY_LIST.published_count.load() >= proxy_capacity) {
        return result_full;
    }
    // The entry's line in the file begins with its code; a key holds no ':', so only the
    // code can make the line look like one.
    if (begins_with_section_key(code)) {
        return result_failed;
    }
    if (proxy_fields_valid(code, flag_a, flag_b, address) != result_ok ||
        !is_usable_proxy_address(address)) {
        return result_failed;
    }
    return result_ok;
}

int validate_header_rule(RuleList list, const char* operation, const char* name, const char* value,
                         const char* enabled) {
    if (rule_list(list).published_count.load() >= header_rule_capacity) {
        return result_full;
    }
    return header_rule_fields_valid(operation, name, value, enabled);
}

// ---- edits -------------------------------------------------------------------------------

void add_user_agent(UserAgentAddRequest request) {
    Hold hold(settings_lock());
    auto entry = new_entry<UserAgentEntry>();
    copy_text(entry->text, bounded_view(request.text));
    append_entry(settings().USER_AGENT_LIST, std::move(entry));
}

void add_proxy(ProxyAddRequest request) {
    Hold hold(settings_lock());
    auto entry = new_entry<UpstreamProxy>();
    copy_text(entry->code, bounded_view(request.code));
    copy_text(entry->flag_a, bounded_view(request.flag_a));
    copy_text(entry->flag_b, bounded_view(request.flag_b));
    copy_text(entry->address, bounded_view(request.address));
    append_entry(settings().PROXY_LIST, std::move(entry));
}

int add_new_proxy(ProxyAddRequest request) {
    Hold hold(settings_lock());
    const std::string_view address = bounded_view(request.address);
    for (const auto& entry : settings().PROXY_LIST.entries) {
        if (address == entry->address) {
            return result_failed;
        }
    }
    add_proxy(request);
    return result_ok;
}

void add_header_rule(RuleList list, HeaderRuleAddRequest request) {
    // The case forms need nothing shared, so they are made before the lock is taken.
    char name_lower[rule_name_capacity];
    char name_upper[rule_name_capacity];
    char name_words[rule_name_capacity];
    request.name[rule_name_capacity - 1] = '\0';
    derive_name_forms(request.name, name_lower, name_upper, name_words);

    Hold hold(settings_lock());
    auto entry = new_entry<HeaderRule>();
    copy_text(entry->enabled, bounded_view(request.enabled));
    copy_text(entry->operation, bounded_view(request.operation));
    copy_text(entry->name, request.name);
    copy_text(entry->name_lower, name_lower);
    copy_text(entry->name_upper, name_upper);
    copy_text(entry->name_words, name_words);
    copy_text(entry->value, bounded_view(request.value));
    append_entry(rule_list(list), std::move(entry));
}

void add_https_port(HttpsPortAddRequest request) {
    Hold hold(settings_lock());
    auto entry = new_entry<HttpsPort>();
    copy_text(entry->port, bounded_view(request.port));
    append_entry(settings().HTTPS_PORT_LIST, std::move(entry));
}

void add_pass_host(PassHostAddRequest request) {
    Hold hold(settings_lock());
    auto entry = new_entry<PassHost>();
    copy_text(entry->pattern, bounded_view(request.pattern));
    append_entry(settings().HTTPS_PASS_LIST, std::move(entry));
}

void delete_entry(EditList list, int position) {
    Hold hold(settings_lock());
    Settings& s = settings();
    switch (list) {
        case EditList::user_agents:
            remove_entry_at(s.USER_AGENT_LIST, position);
            break;
        case EditList::proxies:
            remove_entry_at(s.PROXY_LIST, position);
            break;
        case EditList::send_rules:
            remove_entry_at(s.SEND_HEADER_LIST, position);
            break;
        case EditList::recv_rules:
            remove_entry_at(s.RECV_HEADER_LIST, position);
            break;
        case EditList::https_ports:
            remove_entry_at(s.HTTPS_PORT_LIST, position);
            break;
        case EditList::pass_hosts:
            remove_entry_at(s.HTTPS_PASS_LIST, position);
            break;
    }
}

void set_rule_enabled(RuleList list, int position, bool enable) {
    Hold hold(settings_lock());
    HeaderRule* rule = entry_at(rule_list(list), position);
    if (rule != nullptr) {
        copy_text(rule->enabled, text(enable ? word_true : word_false));
    }
}

void apply_setting_command(SettingCommand command) {
    std::string_view keyword = bounded_view(command.keyword);
    std::string_view value = bounded_view(command.value);

    Hold hold(settings_lock());
    Settings& s = settings();
    for (const auto& target : keyword_targets) {
        if (keyword == target.keyword) {
            store_scalar(target.key, value);
            return;
        }
    }
    if (keyword == "passive") {
        // A range that does not fit is not stored, and then the bind mode stays too: the
        // listener must never open up with a range the user did not give.
        if (store_if_fits(s.ALLOW_USER, sizeof s.ALLOW_USER, value)) {
            copy_text(s.LOCAL_OR_PASSIVE, "passive");
        }
        return;
    }
    if (keyword == "https_mode") {
        // The engine knows these three modes only; anything else would leave it guessing.
        if (value == "refuse" || value == "tunnel" || value == "inspect") {
            copy_text(s.HTTPS_MODE, value);
        }
        return;
    }
    if (keyword == "tug_hide_content") {
        // The file reads back only these two values.
        if (value == "0" || value == "1") {
            copy_text(s.TUG_HIDE_CONTENT, value);
        }
        return;
    }
    if (keyword == "https_extra_ca") {
        // The file block is read back with the same check, so nothing is stored that would
        // make the next start refuse the file.
        if (extra_ca_text_valid(std::string(value).c_str()) == result_ok) {
            copy_text(s.HTTPS_EXTRA_CA, value);
        }
        return;
    }
    if (keyword == "local") {
        copy_text(s.LOCAL_OR_PASSIVE, "local");
        return;
    }
    switch_tag_group(read_signed_number(keyword));
}

}  // namespace tarnovex
