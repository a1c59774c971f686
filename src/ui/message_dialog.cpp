#include "ui/message_dialog.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/window_port.h"

namespace {

// The two templates' text areas, at the window's 9 point face.
constexpr int ok_text_width = 270;
constexpr int ok_text_min_height = 82;
constexpr int question_text_width = 282;
constexpr int question_text_min_height = 46;
constexpr int button_width = 75;
constexpr int button_height = 23;

QString shown_text(const QString& text) {
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return shown;
}

}  // namespace

MessageDialog::MessageDialog(QWidget* owner, const QString& text, const QString& caption, int kind)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint) {
    setModal(true);
    setWindowTitle(caption);
    setFont(QFont(QStringLiteral("Times New Roman"), 9));

    const bool question = kind == tarnovex::box_yes_no_cancel;
    auto* label = new QLabel(shown_text(text), this);
    label->setObjectName(QString::number(question ? 1208 : 1205));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setFixedWidth(question ? question_text_width : ok_text_width);
    label->setMinimumHeight(question ? question_text_min_height : ok_text_min_height);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto add_button = [&](int id, const char* caption_text, int answer) {
        auto* button = new QPushButton(QString::fromLatin1(caption_text), this);
        button->setObjectName(QString::number(id));
        button->setFixedSize(button_width, button_height);
        connect(button, &QPushButton::clicked, this, [this, answer] { done(answer); });
        buttons->addWidget(button);
        return button;
    };
    if (question) {
        add_button(1189, "Yes", tarnovex::answer_yes)->setDefault(true);
        add_button(1206, "No", tarnovex::answer_no);
        add_button(1207, "Cancel", tarnovex::answer_cancel);
    } else {
        add_button(1189, "OK", 0)->setDefault(true);
    }
    buttons->addStretch();

    auto* column = new QVBoxLayout(this);
    column->addWidget(label);
    column->addLayout(buttons);
    column->setSizeConstraint(QLayout::SetFixedSize);
}

void MessageDialog::reject() {}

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
