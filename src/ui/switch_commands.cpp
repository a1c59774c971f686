// Placeholder until the switch page commands land.
#include "ui/commands.h"

bool handle_switch_command(MainWindow&, int) { return false; }
