// Start, Stop, Clear, Save, Exit, DEBUG and the close sequence. The engine and the settings
// file carry out the work and write their own reports; the window only forwards.
#include <chrono>
#include <thread>

#include "common/controls.h"
#include "common/message_output.h"
#include "common/texts.h"
#include "common/timing.h"
#include "common/window_port.h"
#include "engine/listener.h"
#include "engine/server_commands.h"
#include "settings/settings_file.h"
#include "ui/busy_cursor.h"
#include "ui/commands.h"
#include "ui/main_window.h"

using namespace tarnovex;

bool handle_server_command(MainWindow& window, int id) {
    switch (id) {
        case control::start_button:
            // On the window's own thread: start_server waits only on its short bind-mode
            // thread, never on the settings lock.
            start_server();
            return true;
        case control::stop_button:
            run_stop_command();
            return true;
        case control::clear_button:
            run_clear_command();
            return true;
        case control::save_button:
        case control::menu_save:
            run_save_command();
            return true;
        case control::exit_button:
        case control::menu_exit:
            // closeEvent runs the close sequence, as the close box does.
            window.close();
            return true;
        case control::debug_button:
            dump_settings_debug(window);
            return true;
        default:
            return false;
    }
}

bool run_close_sequence(MainWindow&) {
    if (changed_since_save() != 0) {
        int answer =
            show_message_box(text(msg_save_before_exit), text(caption_confirms), box_yes_no_cancel);
        if (answer == answer_cancel) {
            return false;
        }
        if (answer == answer_yes) {
            // Its own report line; a save that failed or timed out does not hold up the close.
            run_save_command();
        }
    }
    // From here on the window only waits (Clear, Stop, the pause, the release), for several
    // seconds at worst; one busy cursor spans it all.
    BusyCursor busy;
    run_clear_command();
    run_stop_command();
    std::this_thread::sleep_for(std::chrono::milliseconds(timing().exit_pause_ms));
    // Frees the lists. Threads still running after this never see freed entries: readers
    // copy under the settings lock and find the lists empty, a save that timed out either
    // copied the lists first (and the release waits for its write) or refuses to write lists
    // that are already empty, and the record and its lock are never destroyed.
    close_listener_at_exit();
    return true;
}
