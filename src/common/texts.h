#pragma once
// The program's texts, addressed by their numbers (1401 to 1725). One table, built into the
// program and loaded once at start; every text shown to the user comes from here.
//
// text(n) never returns a null pointer: a number without a text (1415, 1659 and the unused
// numbers) gives the empty text.
namespace tarnovex {

constexpr int first_text_number = 1401;
constexpr int last_text_number = 1725;

// Loads the table. Idempotent; text() loads it on first use as well.
void load_texts();

const char* text(int number);

// The five words shared by the data file, the window and the rule engine.
constexpr int word_false = 1403;
constexpr int word_true = 1404;
constexpr int word_change = 1405;
constexpr int word_delete = 1406;
constexpr int word_add = 1407;

// Texts the code chooses between, by what each says. A text that only a table row names
// (the report of one switch, say) keeps its number in that row.
//
// Captions of boxes.
constexpr int caption_explanation = 1408;            // "Explanation"
constexpr int caption_error = 1410;                  // "Error"
constexpr int caption_confirms = 1416;               // "confirms"
constexpr int caption_registration_failed = 1443;    // every refused registration
constexpr int caption_registration_complete = 1445;  // the batch registrations
constexpr int caption_range_invalid = 1549;          // "It is Error of IP."
constexpr int caption_server_not_started = 1611;     // over the accepted port change

// The close question.
constexpr int msg_save_before_exit = 1414;

// The settings and their file.
constexpr int msg_memory_failed = 1409;
constexpr int caption_settings_unreadable = 1411;
constexpr int msg_settings_unreadable = 1412;
constexpr int msg_saved = 1423;
constexpr int msg_save_failed = 1424;

// A worker that did not end in time: the first half of its output line.
constexpr int msg_timeout = 1421;

// The server commands.
constexpr int caption_server_running = 1612;  // a second Start Server
constexpr int msg_server_running = 1613;
constexpr int msg_clients_cleared = 1621;

// The Proxy page and its batch dialog.
constexpr int msg_proxy_add_failed = 1429;      // also the time-out line of a registration
constexpr int msg_proxy_setting_failed = 1430;  // time-out of a delete, choice or clear
constexpr int msg_proxy_chosen = 1431;
constexpr int msg_proxy_deleted = 1432;
constexpr int msg_proxy_added = 1433;
constexpr int msg_proxy_cleared = 1437;
constexpr int msg_proxy_list_full = 1438;
constexpr int msg_proxy_invalid = 1440;
constexpr int msg_batch_too_long = 1442;
constexpr int msg_batch_registered = 1444;

// The UserAgent page and its batch dialog.
constexpr int msg_user_agent_add_failed = 1450;
constexpr int msg_user_agent_setting_failed = 1451;
constexpr int msg_user_agent_chosen = 1452;
constexpr int msg_user_agent_deleted = 1453;
constexpr int msg_user_agent_added = 1454;
constexpr int msg_user_agent_clear_failed = 1456;
constexpr int msg_user_agent_cleared = 1457;
constexpr int msg_user_agent_list_full = 1459;
constexpr int msg_user_agent_invalid = 1460;

// The OutgoingHeader and IncomingHeader pages.
constexpr int msg_send_rule_add_failed = 1516;
constexpr int msg_send_rule_added = 1517;
constexpr int msg_send_rule_edit_failed = 1518;  // time-out of a delete or switch
constexpr int msg_send_rule_enabled = 1519;
constexpr int msg_send_rule_disabled = 1520;
constexpr int msg_send_rule_deleted = 1521;
constexpr int msg_recv_rule_add_failed = 1526;
constexpr int msg_recv_rule_added = 1527;
constexpr int msg_recv_rule_edit_failed = 1528;
constexpr int msg_recv_rule_enabled = 1529;
constexpr int msg_recv_rule_disabled = 1530;
constexpr int msg_recv_rule_deleted = 1531;
constexpr int msg_rule_invalid = 1536;
constexpr int msg_recv_rule_list_full = 1538;
constexpr int msg_send_rule_list_full = 1539;

// The AccessControl page.
constexpr int msg_local_failed = 1540;
constexpr int msg_local_set = 1544;
constexpr int msg_range_set = 1545;
constexpr int msg_range_failed = 1546;
constexpr int msg_range_push_set = 1547;
constexpr int msg_range_invalid = 1548;
constexpr int msg_restart_to_apply = 1550;

// The port field on the OtherSetting page.
constexpr int msg_port_change_failed = 1600;  // the caption of a refusal, and the time-out line
constexpr int msg_port_not_digits = 1599;
constexpr int msg_port_out_of_range = 1601;
constexpr int msg_port_changed = 1602;

// The HTTPS page: its tab, its mode switches and its two lists.
constexpr int https_settings_tab = 1680;  // after the last of the range below
constexpr int msg_https_mode_set = 1681;
constexpr int msg_https_mode_failed = 1682;
constexpr int msg_https_port_added = 1683;
constexpr int msg_https_port_add_failed = 1684;
constexpr int msg_https_port_deleted = 1685;
constexpr int msg_https_port_delete_failed = 1686;
constexpr int msg_https_port_invalid = 1687;
constexpr int msg_https_port_list_full = 1688;
constexpr int msg_pass_host_added = 1689;
constexpr int msg_pass_host_add_failed = 1690;
constexpr int msg_pass_host_deleted = 1691;
constexpr int msg_pass_host_delete_failed = 1692;
constexpr int msg_pass_host_invalid = 1693;
constexpr int msg_pass_host_list_full = 1694;
constexpr int msg_https_mode_later = 1695;  // no longer shown: Inspect can be chosen
// The certificate authority of Inspect mode, and the extra CA file.
constexpr int msg_authority_made = 1696;     // the report line: trust it
constexpr int msg_authority_damaged = 1697;  // %s: the reason; asks for a new one
constexpr int caption_authority = 1698;      // every box about the authority
constexpr int msg_authority_renew_question = 1699;
constexpr int msg_authority_renewed = 1700;        // trust the new one again
constexpr int msg_authority_failed = 1701;         // %s: the reason
constexpr int msg_authority_none = 1702;           // Export with none loaded
constexpr int authority_none_shown = 1703;         // the fingerprint field with none
constexpr int msg_authority_export_failed = 1704;  // %s: the reason
constexpr int msg_authority_exported = 1705;       // the report line after the path
constexpr int caption_authority_export = 1706;     // the save dialog's title
constexpr int msg_extra_ca_invalid = 1707;
constexpr int msg_extra_ca_unreadable = 1708;  // %s the path, %s the reason
constexpr int msg_extra_ca_set = 1709;
constexpr int msg_extra_ca_failed = 1710;
constexpr int msg_inspect_without_authority = 1711;  // the report line after a No at start
constexpr int authority_damaged_shown = 1712;        // the fingerprint field, damaged files

// The second line of the box of a start that could not listen; %s the port.
constexpr int msg_port_in_use = 1713;
constexpr int msg_port_needs_rights = 1714;
constexpr int msg_port_unusable = 1715;  // %s the port, %s the system's text

// The tab names, in their order on the two tab bars.
constexpr int first_settings_tab = 1631;  // "Proxy" ... 1638 "OtherSetting"
constexpr int last_settings_tab = 1638;
constexpr int first_log_tab = 1639;  // "Access log" ... 1642
constexpr int last_log_tab = 1642;

// The status bar parts: a part with nothing chosen, or the words before the choice.
constexpr int status_no_proxy = 1643;
constexpr int status_proxy = 1644;
constexpr int status_no_user_agent = 1645;
constexpr int status_user_agent = 1646;
constexpr int status_received_cookie_kept = 1647;  // the part reads "Sending Cookie: PASS"
constexpr int status_received_cookie_deleted = 1648;
constexpr int status_sent_cookie_kept = 1649;  // "Received Cookie: PASS"
constexpr int status_sent_cookie_deleted = 1650;

// Short marks that a failed exchange leaves as its message, shown in the status box, where no
// text of the table fits. Each tells which step failed; they are too short to be worth an
// error page to the client (connection_handler.cpp).
namespace short_message {
constexpr char status_line_unsent[] = "no1";       // the status line to the client
constexpr char neutralised_unsent[] = "no3";       // a neutralised piece to the client
constexpr char carry_unsent[] = "no4a";            // held-back text flushed inside the body
constexpr char last_carry_unsent[] = "no4b";       // held-back text at the body's end
constexpr char chunked_error[] = "chunked error";  // chunk framing that cannot be followed
}  // namespace short_message

// Texts of the window that have no number.
extern const char* const about_notice_first_line;
extern const char* const about_notice_second_line;
extern const char* const help_address;

}  // namespace tarnovex
