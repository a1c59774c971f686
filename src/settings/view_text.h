#pragma once
// What the window shows of the settings, decided without a toolkit: the list-box lines, the
// rule display line, the status bar texts, the radio marks of the switch pages, the split of
// the address range, the DEBUG dump, and the cleaning and splitting of a batch text. The Qt
// code only puts these into its controls.
//
// The functions that read the process-wide Settings take the settings lock only while they
// copy, and return copies: a worker that timed out may still change a list afterwards, and
// the caller may open a box or touch widgets without holding the lock. The forms that take a
// `const Settings&` leave the locking to the caller.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"

namespace tarnovex {

// ---- rule display line -----------------------------------------------------------------

// A name or value of this many characters or more is cut in the list box.
constexpr std::size_t rule_display_cut_length = 20;
// Shown name and value are at most 20 characters each; operation and enabled are short
// words. The room beyond that keeps a stray long word from being cut mid-way.
constexpr std::size_t rule_display_capacity = 128;

struct RuleDisplayLine {
    char text[rule_display_capacity];
};

// "name:value => operation = enabled". A name of 20 characters or more shows its first 16
// and "...:", a value of 20 or more its first 17 and "...".
RuleDisplayLine rule_display_line(const char* name, const char* value, const char* operation,
                                  const char* enabled);
RuleDisplayLine rule_display_line(const HeaderRule& rule);

// ---- list boxes --------------------------------------------------------------------------
// One line per entry, in list order, so that line i is position i.

std::vector<std::string> proxy_list_lines();       // each entry's address
std::vector<std::string> user_agent_list_lines();  // each entry's text
std::vector<std::string> send_rule_lines();        // rule display lines
std::vector<std::string> recv_rule_lines();
std::vector<std::string> https_port_lines();  // each tunnel port
std::vector<std::string> pass_host_lines();   // each pass host pattern

// The HTTPS page's switch that HTTPS_MODE names: https_refuse, https_tunnel or https_inspect,
// or 0 for a mode the page has no switch for.
int https_mode_switch();

// ---- status bar --------------------------------------------------------------------------

constexpr int status_bar_parts = 4;
// "Proxy server:" or "change of User-Agent: " followed by the longest value those settings
// hold, with room to spare.
constexpr std::size_t status_bar_text_capacity = 300;

struct StatusBarText {
    char text[status_bar_text_capacity];
};

// Status bar part 0 shows PROXY_SERVER, 1 USER_AGENT, 2 SET_COOKIE, 3 COOKIE: the "NONE" / "PASS"
// text when the setting is exactly "0", else the proxy or user agent after its prefix, or "DEL".
// Any other part gives the empty text.
StatusBarText status_bar_text(const Settings& settings, int part);
// The same from the process-wide Settings, copied under the settings lock.
StatusBarText status_bar_text(int part);

// ---- switch pages ------------------------------------------------------------------------

// One step of filling the switch pages: check the radio button `check_id`, or, when it is 0,
// show the box caption_error "Error" / "error" for a tag group whose state is neither "0" nor
// "1".
struct SwitchMark {
    int check_id;
};

// The steps in the window's order (the controls of common/controls.h): SET_COOKIE
// received_cookie_yes/no, COOKIE sent_cookie_yes/no, HTTP_VERSION http_version_11/10 (neither
// when it is not "1.1" or "1.0"), the four log modes by their first character, then the
// fourteen tag groups by the state of each group's first entry. Only
// checks are listed; nothing is unchecked.
std::vector<SwitchMark> switch_marks(const Settings& settings);
std::vector<SwitchMark> switch_marks();

// ---- access control ------------------------------------------------------------------------

struct AccessControlView {
    int checked_id;     // control::passive_choice when LOCAL_OR_PASSIVE begins with "passive",
                        // else control::local_choice
    std::string first;  // ALLOW_USER before its first "to"
    std::string last;   // after it; empty when there is no "to"
};

AccessControlView access_control_view(const Settings& settings);
AccessControlView access_control_view();

// ---- DEBUG dump ----------------------------------------------------------------------------

// One line of the dump; the pane shows "\r\n" label ":" value.
struct DumpLine {
    std::string label;
    std::string value;
};

// The scalars (TARN_PORT is not part of it), then the user agents, proxies, both rule lists,
// the 56 tag switches, and the HTTPS settings (mode, extra CA file, tunnel ports, pass
// hosts), each line as the pane shows it.
std::vector<DumpLine> settings_dump_lines(const Settings& settings);
std::vector<DumpLine> settings_dump_lines();

// ---- batch registration --------------------------------------------------------------------

// A batch text longer than this many characters is refused as a whole.
constexpr std::size_t batch_text_limit = 4096;

// The batch text with every line break as CR LF, whatever the edit gave (a lone CR or LF, or
// CR LF), so the cleaning and the "entry and its line break" cut below see one form.
std::string batch_text_with_crlf(std::string_view edit_text);
// Back to the edit's form: CR LF and lone CRs become LF.
std::string batch_text_with_lf(std::string_view batch_text);

// Removes every CR and LF at the very start, then replaces CR LF CR LF by CR LF until none is
// left, so blank lines vanish.
void clean_batch_text(std::string& text);

// The pieces between CRs and LFs, in order; empty pieces are skipped.
std::vector<std::string> split_batch_entries(std::string_view text);

}  // namespace tarnovex
