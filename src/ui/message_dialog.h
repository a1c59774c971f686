#pragma once
// The program's two small modal message dialogs: an OK box (control::box_text and
// box_ok_button "OK") and a Yes/No/Cancel box (control::question_text, box_yes_button "Yes",
// box_no_button "No", box_cancel_button "Cancel"; common/controls.h). Only the buttons close
// them: Escape presses the one that changes nothing (OK, or Cancel in a question) and the
// close box does nothing, so a question is never answered by accident with Yes or No. The
// caption is the caller's.
#include <QDialog>
#include <QFont>
#include <QString>

class QPushButton;
class QWidget;

class MessageDialog : public QDialog {
    Q_OBJECT

  public:
    // kind is tarnovex::box_ok or tarnovex::box_yes_no_cancel; the text keeps its line
    // breaks (CR LF, CR or LF).
    MessageDialog(QWidget* owner, const QString& text, const QString& caption, int kind);

    // Escape ends up here: it presses the button that changes nothing.
    void reject() override;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    QPushButton* harmless_ = nullptr;
};

// The desktop draws a box's caption in its title bar, in a face of its own. The box is made
// wide enough for the caption in this face (the application's, bold, 11 points at least)
// and for the title bar's icon and buttons beside it.
constexpr int caption_bar_reserve = 120;
QFont box_caption_font();
// The width a box needs so that its title bar shows `caption` whole.
int box_caption_width(const QString& caption);

// Opens the box modally and returns when a button closed it: 0 for an OK box;
// tarnovex::answer_yes, answer_no or answer_cancel for a Yes/No/Cancel box. Any other kind opens
// nothing and gives 0.
int run_message_dialog(QWidget* owner, const QString& text, const QString& caption, int kind);
