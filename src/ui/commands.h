#pragma once
// The window's commands and views, split by area. MainWindow::command(id) offers a command
// number to each handle_* function in turn; the first that knows the number carries it out
// and returns true. All of them run on the window's thread.
class MainWindow;

// Start, Stop, Clear, Save, the menu, DEBUG, the buttons that open dialogs, and the close
// sequence (server_commands_ui.cpp).
bool handle_server_command(MainWindow& window, int id);
// Returns false when the close was cancelled (the window stays open).
bool run_close_sequence(MainWindow& window);

// Registration, delete, choose and switch commands of the four list pages
// (list_commands.cpp).
bool handle_list_command(MainWindow& window, int id);

// Tag, cookie, HTTP version, log mode, access control and port commands
// (switch_commands.cpp).
bool handle_switch_command(MainWindow& window, int id);

// The HTTPS page's mode switches, tunnel ports, pass hosts and extra CA file
// (https_commands.cpp).
bool handle_https_command(MainWindow& window, int id);

// The certificate authority's Export and New buttons (authority_commands.cpp).
bool handle_authority_command(MainWindow& window, int id);
// Before Inspect is chosen: true when an authority is loaded, found in the program's
// folder, or made there because there was none (which the output pane reports). Damaged
// files give a box that asks whether to replace them; the files change only on Yes. Any
// box for a failure has been shown when it returns false.
bool ready_authority_for_inspect(MainWindow& window);
// At start, once the settings are read: reads the folder's authority for the fingerprint,
// and, when HTTPS_MODE is inspect, readies it as above; a No leaves the mode and reports
// that Inspect has no authority.
void start_authority(MainWindow& window);
// The fingerprint field: the loaded authority's, else the words for none or for damaged files.
void show_authority(MainWindow& window);

// The About, How to use and batch registration dialogs (dialogs.cpp).
bool handle_dialog_command(MainWindow& window, int id);

// The views of the settings (settings_view.cpp).
void show_proxy_list(MainWindow& window);
void show_user_agent_list(MainWindow& window);
void show_send_rules(MainWindow& window);
void show_recv_rules(MainWindow& window);
void show_switches(MainWindow& window);
void show_access_control(MainWindow& window);
void show_https_page(MainWindow& window);  // https_commands.cpp
void dump_settings_debug(MainWindow& window);
