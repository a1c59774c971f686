// Placeholder until the list page commands land.
#include "ui/commands.h"

bool handle_list_command(MainWindow&, int) { return false; }
