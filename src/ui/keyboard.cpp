/*
 * Keys arrive in the focused widget's keyPressEvent, which accepts those it answers and hands the
 * rest to its Qt base class. Return ends in click(), so a key press runs the same clicked handlers
 * as the mouse. Arrow keys go from a switch to its SwitchRow, which moves the focus; the focus
 * event then comes back through the button and makes it the Tab stop. That stop is kept nowhere
 * but in the focus policies of the buttons, so the row rewrites all of them at each change.
 */
#include "ui/keyboard.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <algorithm>

namespace {

// Keypad Enter carries KeypadModifier, so that one modifier is masked out. With Ctrl, Shift or Alt
// held this is false and the key goes to the base class.
bool is_return(const QKeyEvent* event) {
    return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
           (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

// A button that takes the focus by a click but is passed over by Tab.
constexpr Qt::FocusPolicy off_the_tab_chain = Qt::ClickFocus;

}  // namespace

void CommandButton::keyPressEvent(QKeyEvent* event) {
    if (is_return(event)) {
        event->accept();
        click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

SwitchButton::SwitchButton(const QString& text, QWidget* parent, Marks marks)
    : QRadioButton(text, parent), marks_(marks) {
    // The row keeps the automatic buttons exclusive; Qt's own grouping would also move the
    // mark with the arrow keys.
    setAutoExclusive(false);
}

// Qt calls this within a click, before it emits clicked. Returning early leaves the mark alone,
// yet the command still runs.
void SwitchButton::nextCheckState() {
    if (marks_ == Marks::by_command) {
        return;
    }
    setChecked(true);
    if (row_ != nullptr) {
        for (SwitchButton* other : row_->buttons()) {
            if (other != this) {
                other->setChecked(false);
            }
        }
    }
}

void SwitchButton::keyPressEvent(QKeyEvent* event) {
    if (is_return(event)) {
        event->accept();
        click();
        return;
    }
    if (row_ != nullptr && event->modifiers() == Qt::NoModifier) {
        switch (event->key()) {
            case Qt::Key_Left:
            case Qt::Key_Up:
                event->accept();
                row_->move_focus(this, -1);
                return;
            case Qt::Key_Right:
            case Qt::Key_Down:
                event->accept();
                row_->move_focus(this, 1);
                return;
            default:
                break;
        }
    }
    QRadioButton::keyPressEvent(event);
}

void SwitchButton::focusInEvent(QFocusEvent* event) {
    QRadioButton::focusInEvent(event);
    if (row_ != nullptr) {
        row_->make_tab_stop(this);
    }
}

// The buttons must exist already: each gets its back pointer here, and without it the arrow keys
// and the Tab stop handling do nothing.
SwitchRow::SwitchRow(QObject* owner, std::vector<SwitchButton*> buttons)
    : QObject(owner), buttons_(std::move(buttons)) {
    for (SwitchButton* button : buttons_) {
        button->row_ = this;
        connect(button, &QAbstractButton::toggled, this, [this] { follow_marks(); });
    }
    follow_marks();
}

void SwitchRow::move_focus(SwitchButton* from, int step) {
    const auto count = static_cast<int>(buttons_.size());
    auto found = std::find(buttons_.begin(), buttons_.end(), from);
    if (found == buttons_.end() || count < 2) {
        return;
    }
    int index = static_cast<int>(found - buttons_.begin());
    for (int tried = 1; tried < count; ++tried) {
        // Adding count before the second % keeps a step back in range: with four buttons, index 0
        // and step -1 give (-1 + 4) % 4 = 3. Hidden and disabled buttons are stepped over, and the
        // loop ends before it returns to the starting button.
        index = ((index + step) % count + count) % count;
        SwitchButton* next = buttons_[static_cast<std::size_t>(index)];
        if (next->isVisible() && next->isEnabled()) {
            next->setFocus(step < 0 ? Qt::BacktabFocusReason : Qt::TabFocusReason);
            return;
        }
    }
}

void SwitchRow::make_tab_stop(SwitchButton* stop) {
    for (SwitchButton* button : buttons_) {
        button->setFocusPolicy(button == stop ? Qt::StrongFocus : off_the_tab_chain);
    }
}

void SwitchRow::follow_marks() {
    // While the row has the focus, Tab comes back to where the user was.
    for (SwitchButton* button : buttons_) {
        if (button->hasFocus()) {
            return;
        }
    }
    SwitchButton* stop = buttons_.empty() ? nullptr : buttons_.front();
    for (SwitchButton* button : buttons_) {
        if (button->isChecked()) {
            stop = button;
            break;
        }
    }
    make_tab_stop(stop);
}

void set_tab_chain(const std::vector<QWidget*>& widgets) {
    QWidget* before = nullptr;
    for (QWidget* widget : widgets) {
        if (widget == nullptr) {
            continue;
        }
        // A null entry leaves `before` unchanged, so the widgets on either side of it are linked
        // directly.
        if (before != nullptr) {
            QWidget::setTabOrder(before, widget);
        }
        before = widget;
    }
}

BatchEdit::BatchEdit(QWidget* parent) : QPlainTextEdit(parent) {
    setTabChangesFocus(true);
}

void BatchEdit::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Tab && event->modifiers() == Qt::ControlModifier) {
        event->accept();
        insertPlainText(QStringLiteral("\t"));
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}
