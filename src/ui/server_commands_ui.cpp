// Placeholder until the window's server commands land.
#include "ui/commands.h"

bool handle_server_command(MainWindow&, int) { return false; }
bool run_close_sequence(MainWindow&) { return true; }
