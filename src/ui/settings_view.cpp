// Placeholder until the settings views land.
#include "ui/commands.h"

void show_proxy_list(MainWindow&) {}
void show_user_agent_list(MainWindow&) {}
void show_send_rules(MainWindow&) {}
void show_recv_rules(MainWindow&) {}
void show_switches(MainWindow&) {}
void show_access_control(MainWindow&) {}
void dump_settings_debug(MainWindow&) {}
