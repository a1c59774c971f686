// Placeholder until the dialogs land.
#include "ui/commands.h"

bool handle_dialog_command(MainWindow&, int) { return false; }
