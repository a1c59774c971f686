#pragma once
// The window and its dialogs answer the keyboard the way a dialog does:
//   - Return or keypad Enter on a focused button presses it (CommandButton, SwitchButton);
//   - Tab visits the controls in the order of the layout (set_tab_chain), and visits a row
//     of switches once, at its marked button;
//   - the arrow keys move between the buttons of one row of switches (a Dele/Pass pair, a
//     Yes/No pair, the four modes of a log) and never out of it. They only move: choosing
//     a switch runs a command, so it takes Space, Return or a click;
//   - in the batch edit, Tab leaves the edit and Ctrl+Tab types a tab (BatchEdit);
//   - Escape in a box or dialog presses its button that changes nothing (message_dialog.h,
//     dialogs.cpp), and Ctrl+Tab, Ctrl+Shift+Tab, Ctrl+PageDown and Ctrl+PageUp turn the
//     window's pages (main_window.h).
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <initializer_list>
#include <vector>

class QKeyEvent;
class QFocusEvent;
class QWidget;

class CommandButton : public QPushButton {
  public:
    using QPushButton::QPushButton;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
};

class SwitchRow;

// A button of a row of switches. A command switch does not check itself when clicked: its
// command checks it once the change it stands for has been made, so the marks always show
// the settings. An automatic one checks itself and unchecks the others of its row.
class SwitchButton : public QRadioButton {
    Q_OBJECT

  public:
    enum class Marks { by_command, automatic };
    SwitchButton(const QString& text, QWidget* parent, Marks marks);

    SwitchRow* row() const { return row_; }

  protected:
    void nextCheckState() override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

  private:
    friend class SwitchRow;
    Marks marks_;
    SwitchRow* row_ = nullptr;
};

// The buttons of one row, in their order on the screen. Only one of them is a Tab stop: the
// one last focused, or else the marked one, or else the first.
class SwitchRow : public QObject {
  public:
    SwitchRow(QObject* owner, std::vector<SwitchButton*> buttons);

    const std::vector<SwitchButton*>& buttons() const { return buttons_; }
    // Moves the focus `step` buttons on (negative: back), round the row.
    void move_focus(SwitchButton* from, int step);
    // Makes `stop` the row's one Tab stop.
    void make_tab_stop(SwitchButton* stop);

  private:
    void follow_marks();

    std::vector<SwitchButton*> buttons_;
};

// Chains the widgets for Tab in the order given. Hidden and disabled widgets are passed
// over by Tab wherever they stand in the chain.
void set_tab_chain(const std::vector<QWidget*>& widgets);

// The multi-line edit of the batch dialogs.
class BatchEdit : public QPlainTextEdit {
  public:
    explicit BatchEdit(QWidget* parent);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
};
