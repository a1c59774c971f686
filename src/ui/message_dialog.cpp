#include "ui/message_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <algorithm>

#include "common/controls.h"
#include "common/window_port.h"
#include "ui/keyboard.h"
#include "ui/window_font.h"

namespace {

namespace control = tarnovex::control;

// The two templates' text areas, at the window's 9 point face: the narrowest a box gets.
constexpr int ok_text_width = 270;
constexpr int ok_text_min_height = 82;
constexpr int question_text_width = 282;
constexpr int question_text_min_height = 46;
constexpr int button_width = 75;
constexpr int button_height = 23;
// Past this the text wraps instead of widening the box further.
constexpr int widest_text = 640;

QString shown_text(const QString& text) {
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return shown;
}

// The widest run of the text that a line cannot be broken inside.
int widest_word(const QFontMetrics& metrics, const QString& text) {
    int widest = 0;
    const QStringList words =
        text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    for (const QString& word : words) {
        widest = std::max(widest, metrics.horizontalAdvance(word));
    }
    return widest;
}

}  // namespace

QFont box_caption_font() {
    QFont font = QApplication::font();
    font.setBold(true);
    if (font.pointSizeF() > 0 && font.pointSizeF() < 11) {
        font.setPointSizeF(11);
    }
    return font;
}

int box_caption_width(const QString& caption) {
    return QFontMetrics(box_caption_font()).horizontalAdvance(caption) + caption_bar_reserve;
}

MessageDialog::MessageDialog(QWidget* owner, const QString& text, const QString& caption, int kind)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint) {
    setModal(true);
    setWindowTitle(caption);
    setFont(window_font());

    const bool question = kind == tarnovex::box_yes_no_cancel;
    auto* label = new QLabel(shown_text(text), this);
    label->setObjectName(QString::number(question ? control::question_text : control::box_text));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setMinimumHeight(question ? question_text_min_height : ok_text_min_height);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto add_button = [&](int id, const char* caption_text, int answer) {
        auto* button = new CommandButton(QString::fromLatin1(caption_text), this);
        button->setObjectName(QString::number(id));
        button->setFixedSize(button_width, button_height);
        connect(button, &QPushButton::clicked, this, [this, answer] { done(answer); });
        buttons->addWidget(button);
        return button;
    };
    if (question) {
        add_button(control::box_yes_button, "Yes", tarnovex::answer_yes)->setDefault(true);
        add_button(control::box_no_button, "No", tarnovex::answer_no);
        harmless_ = add_button(control::box_cancel_button, "Cancel", tarnovex::answer_cancel);
    } else {
        harmless_ = add_button(control::box_ok_button, "OK", 0);
        harmless_->setDefault(true);
    }
    buttons->addStretch();

    auto* column = new QVBoxLayout(this);
    column->addWidget(label);
    column->addLayout(buttons);
    column->setSizeConstraint(QLayout::SetFixedSize);

    // The box is as wide as its caption needs, so the title bar shows it whole, and its text
    // area at least as wide as the template's and as the longest word of the text. The
    // text wraps within that width and the box grows down to show all of it.
    const QMargins margins = column->contentsMargins();
    const int caption_text_width = box_caption_width(caption) - margins.left() - margins.right();
    const int word_width = widest_word(label->fontMetrics(), label->text()) + 2 * label->margin();
    int text_width =
        std::max({question ? question_text_width : ok_text_width, caption_text_width, word_width});
    label->setFixedWidth(std::min(text_width, widest_text));
}

void MessageDialog::reject() {
    // Through the button itself, so Escape answers exactly as its click does.
    if (harmless_ != nullptr) {
        harmless_->click();
    }
}

void MessageDialog::closeEvent(QCloseEvent* event) {
    event->ignore();
}

int run_message_dialog(QWidget* owner, const QString& text, const QString& caption, int kind) {
    if (kind != tarnovex::box_ok && kind != tarnovex::box_yes_no_cancel) {
        return 0;
    }
    MessageDialog dialog(owner, text, caption, kind);
    int answer = dialog.exec();
    if (kind == tarnovex::box_ok) {
        return 0;
    }
    // A loop ended from outside (the application quitting) is no answer: take it as Cancel,
    // the one that changes nothing.
    if (answer != tarnovex::answer_yes && answer != tarnovex::answer_no) {
        return tarnovex::answer_cancel;
    }
    return answer;
}
