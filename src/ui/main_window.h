#pragma once
// The program's one window. Every control is a child widget whose objectName is its control
// number (common/controls.h names them all), so commands, views and tests reach it with
// control<W>(id). The controls have absolute positions in a client area that opens at
// 715 x 670 below the menu bar (the status bar included). The window can be resized and
// maximised: the room it gains goes to the settings lists, the two small panes and the log
// panes, and what sits below or right of them moves along; buttons and labels keep their
// sizes. The client area never shrinks below its opening size: in a smaller window, or on a
// screen smaller than the window, it scrolls.
//
// Clicks, menu actions and the keys that press buttons all arrive at command(id), which
// offers the number to the command handlers of commands.h in turn. The keyboard works as in
// a dialog (keyboard.h): Tab in the order of the layout, Return on a button or in an entry
// edit, the arrow keys within a row of switches. Every control has an accessible name
// (accessible_names.h). Closing the window (close box, the Exit button, the menu's Exit) runs
// the close sequence; a cancelled close keeps the window open. Ctrl+Tab and Ctrl+PageDown
// turn to the next settings page, Ctrl+Shift+Tab and Ctrl+PageUp to the one before, round
// the tabs; with the focus in the log tabs or a log pane they turn the log pages instead.
//
// All members run on the GUI thread only; other threads reach the window through the window
// port (qt_window_port.h).
#include <QMainWindow>
#include <QRect>
#include <QString>
#include <vector>

class QCloseEvent;
class QEvent;
class QShowEvent;
class QLabel;
class QPixmap;
class QStatusBar;
class StatusPart;

class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    // Builds every control, the menu and the status bar, but fills nothing from the settings
    // and shows nothing: build_main_window does that in its order.
    MainWindow();
    ~MainWindow() override;

    // The control with number `id`, or nullptr when there is none of that kind.
    template <class W>
    W* control(int id) const {
        return findChild<W*>(QString::number(id));
    }

    // The command dispatch: the number of a clicked button or a chosen menu item.
    void command(int id);

    // Settings tab page 0..8 and log tab page 0..3: hides the other pages' controls, shows
    // the chosen page's and selects the tab. An index out of range shows nothing but hides.
    void show_settings_page(int index);
    void show_log_page(int index);
    // Hides every control that belongs to a settings page.
    void hide_all_pages();

    // Status bar parts 0..3 (proxy server, user agent, sent cookie, received cookie). The
    // parts share the bar's width out as at the opening size; a part too narrow shows its
    // text cut at the end, and status_part still gives the whole text.
    void set_status_part(int part, const QString& text);
    QString status_part(int part) const;
    // Rewrites the four parts from the settings (takes the settings lock itself).
    void refresh_status_bar();

    // Sizes the window to the opening client area, fitted to the screen it is on (part of
    // build_main_window).
    void layout_main_window();

    // The widget that holds every control; it scrolls within the window when the window is
    // smaller than it.
    QWidget* client_area() const { return client_; }

    // Turns the settings pages (or, with the focus among the logs, the log pages) `step`
    // tabs on, round the tabs.
    void turn_page(int step);

    static constexpr int status_part_count = 4;

  signals:
    // The close sequence ran to its end and the window closed (main() ends the program).
    void closed();

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    // A control as the layout places it in the opening client area; id 0 and -1 are the
    // panels under the settings and log tabs.
    struct Placed {
        QWidget* widget;
        int id;
        QRect opening;
    };

    void build_controls();
    void grow_controls();
    void fit_screen();
    void build_keyboard();
    void build_menu();
    void build_status_bar();
    void place_status_parts(int bar_width);

    StatusPart* status_labels_[status_part_count] = {};
    QStatusBar* status_bar_ = nullptr;
    QWidget* client_ = nullptr;
    std::vector<Placed> placed_;
    bool closing_ = false;
    bool fitted_ = false;
};

// Our images by their resource numbers. The numbers name the image files too.
namespace image {
constexpr int window_icon = 109;
constexpr int dialog_bitmap = 117;  // About and How to use
constexpr int start_button = 118;
constexpr int stop_button = 119;
constexpr int exit_button = 120;
constexpr int clear_button = 123;
constexpr int save_button = 129;
}  // namespace image

// The image of one of the numbers above; a null pixmap for any other.
QPixmap resource_image(int number);

// The program's start on the GUI thread: texts, the window port (install_qt_window_port,
// then set_qt_port_window on the new window, so the core's writes reach it from the first
// one on), window, bitmaps, icon, settings (a file that fails to load shows its box and ends
// the process with exit code 1 before the window is shown), views, combo boxes, pages, port
// and kind, tab items, show, status bar, and the certificate authority (start_authority,
// whose box for damaged files stands over the shown window). Needs only the QApplication.
// The caller owns the window.
MainWindow* build_main_window();
