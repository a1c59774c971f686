#pragma once
// The edits that change Settings while the program runs, and the validators the window
// runs before an add.
//
// Each edit takes the settings lock for the whole change, count included, so readers see
// the old or the new list, never a half-changed one. The window runs each edit on a worker
// and waits for it with a time-out (common/worker.h); the edits take their request BY
// VALUE, so a worker that captured its request by value keeps a valid copy after the
// window stopped waiting:
//
//     run_worker_and_wait([request] { add_proxy(request); }, timing().list_edit_wait_ms,
//                         text(msg_proxy_add_failed));
//
// Edits report nothing: a position with no entry or a tag group that does not exist changes
// nothing. Adds do not test the capacity again (the window validated just before); an add
// to a full list is dropped. Running out of memory for an entry ends the process with box
// 1409 (settings.h).
#include "settings/settings.h"

namespace tarnovex {

// ---- requests --------------------------------------------------------------------------
// Each request is a plain record of fixed buffers, cheap to copy into a worker. The make_*
// helpers cut texts to the buffers; validate first, on the texts as typed.

struct UserAgentAddRequest {
    char text[sizeof(UserAgentEntry::text)];
};

struct ProxyAddRequest {
    char code[sizeof(UpstreamProxy::code)];
    char flag_a[sizeof(UpstreamProxy::flag_a)];
    char flag_b[sizeof(UpstreamProxy::flag_b)];
    char address[sizeof(UpstreamProxy::address)];
};

struct HeaderRuleAddRequest {
    char operation[sizeof(HeaderRule::operation)];
    char name[rule_name_capacity];
    char value[sizeof(HeaderRule::value)];
    char enabled[sizeof(HeaderRule::enabled)];
};

struct HttpsPortAddRequest {
    char port[sizeof(HttpsPort::port)];
};

struct PassHostAddRequest {
    char pattern[sizeof(PassHost::pattern)];
};

// keyword: at most 21 characters; value: at most 252.
struct SettingCommand {
    char keyword[22];
    char value[253];
};

UserAgentAddRequest make_user_agent_request(const char* text);
// The window passes "0", "0", "1" and the typed address.
ProxyAddRequest make_proxy_request(const char* code, const char* flag_a, const char* flag_b,
                                   const char* address);
// The window passes enabled "FALSE", so a new rule starts switched off.
HeaderRuleAddRequest make_header_rule_request(const char* operation, const char* name,
                                              const char* value, const char* enabled);
HttpsPortAddRequest make_https_port_request(const char* port);
PassHostAddRequest make_pass_host_request(const char* pattern);
SettingCommand make_setting_command(const char* keyword, const char* value);

// The lists the window edits by position, and the two rule lists.
enum class EditList { user_agents, proxies, send_rules, recv_rules, https_ports, pass_hosts };
enum class RuleList { send_rules, recv_rules };

// ---- validators --------------------------------------------------------------------------
// Run on the window's thread without the lock. 1 valid, -1 invalid, -2 the list is full.

// -1 unless plain text of at most 216 characters, not the single text "0", and not
// beginning with a section key or "END" (begins_with_section_key: the saved file would no
// longer load); then -2 when USER_AGENT_LIST holds 100 entries.
int validate_user_agent(const char* text);
// -2 when PROXY_LIST holds 100 entries; then -1 unless code has at most 3 characters and
// does not begin with a section key or "END" (the entry's line begins with it), both flags
// are exactly "0" or "1", and the address is plain text of at most 216 characters without a
// blank, with exactly one ':', not the last character, followed by digits only that read as
// a port of 1 to 65535. Whether the list holds the address already is add_new_proxy's
// question: the entries can only be read under the lock.
int validate_proxy(const char* code, const char* flag_a, const char* flag_b, const char* address);
// -2 when the list holds 15 rules, whatever the rule; then -1 unless the operation is
// "add", "delete" or "change", the name is plain text of at most 64 characters without
// ':', the value plain text of at most 155 characters, and enabled "TRUE" or "FALSE".
int validate_header_rule(RuleList list, const char* operation, const char* name, const char* value,
                         const char* enabled);

// -1 unless a port 1 to 65535 in plain digits without a leading zero; then -2 when
// HTTPS_PORT_LIST holds 100 entries.
int validate_https_port(const char* port);
// -1 unless a host pattern (pass_host_text_valid); then -2 when HTTPS_PASS_LIST holds 100
// entries.
int validate_pass_host(const char* pattern);

// The field checks without the capacity, shared with the settings file reader: 1 or -1.
int user_agent_text_valid(const char* text);
int proxy_fields_valid(const char* code, const char* flag_a, const char* flag_b,
                       const char* address);
int header_rule_fields_valid(const char* operation, const char* name, const char* value,
                             const char* enabled);
// "refuse", "tunnel" or "inspect".
int https_mode_valid(const char* mode);
int https_port_text_valid(const char* port);
// Plain text of 1 to 252 characters (its line in the file must stay within the reader's
// limit) without a blank or a ':'; a '*' only as a leading "*." before a domain; not
// beginning with a key of the file's block behind END (begins_with_extra_key), which its
// line would read as.
int pass_host_text_valid(const char* pattern);
// "0" (no extra CA file) or a path: 1 to 252 characters (its line in the file must stay
// within the reader's limit) without a control character. Whether the file reads as
// certificates is the caller's question.
int extra_ca_text_valid(const char* path);

// ---- edits -------------------------------------------------------------------------------

void add_user_agent(UserAgentAddRequest request);
void add_proxy(ProxyAddRequest request);
// As add_proxy, unless PROXY_LIST holds an entry of the same address already: then nothing
// changes. result_ok when added, result_failed when the address was listed. The window
// registers through this, on its worker, so that the test and the add see the same list.
int add_new_proxy(ProxyAddRequest request);
// The name is stored normalised, with its three case forms (derive_name_forms).
void add_header_rule(RuleList list, HeaderRuleAddRequest request);
void add_https_port(HttpsPortAddRequest request);
void add_pass_host(PassHostAddRequest request);

// Removes and frees the entry at the position. PROXY_SERVER and USER_AGENT stay as they
// are even when they name the removed entry.
void delete_entry(EditList list, int position);

// Sets `enabled` of the rule at the position to "TRUE" (enable) or "FALSE".
void set_rule_enabled(RuleList list, int position, bool enable);

// Sets one scalar setting by keyword ("http_version", "passive" (ALLOW_USER = value, then
// LOCAL_OR_PASSIVE = "passive"), "local", "access_log", "send_header_log",
// "recv_header_log", "send_recv_header_log", "proxy", "agent", "cookie", "setcookie",
// "port", "https_mode": HTTPS_MODE, and only to one of its three values, "https_extra_ca":
// HTTPS_EXTRA_CA, and only to a text extra_ca_text_valid takes, "tug_hide_content":
// TUG_HIDE_CONTENT, and only to "0" or "1"), or, for any other keyword
// read as a signed decimal number n, switches one tag group: n > 0 sets the four entries from
// position n to "1", n < 0 those from -n to "0"; 1 and -1 name the group at position 0, and 0
// changes nothing. tag_filter_active is recomputed after any nonzero n. The value is not validated,
// but a value longer than its target field holds is not stored (nothing changes).
void apply_setting_command(SettingCommand command);

}  // namespace tarnovex
