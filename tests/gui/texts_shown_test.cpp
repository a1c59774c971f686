// What the window and its boxes show of their texts: every character of the texts table in
// a face that has it, boxes as wide as their captions with their texts whole, and the output
// pane scrolled to its newest line. Each box and the window are saved as pictures too (see
// gui_support::save_screenshot), to be looked at by eye.
#include <QFontDatabase>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRawFont>
#include <QScrollBar>
#include <QTabBar>
#include <QTextBlock>
#include <QtTest>

#include "command_test_support.h"
#include "common/message_output.h"
#include "common/texts.h"
#include "common/window_port.h"
#include "dialog_test_support.h"
#include "gui_support.h"
#include "tls/authority.h"
#include "ui/commands.h"
#include "ui/message_dialog.h"
#include "ui/window_font.h"

using gui_support::WindowFixture;

namespace {

QString text_of(int number) {
    return QString::fromUtf8(tarnovex::text(number));
}

struct Box {
    const char* name;  // of its picture
    QString text;
    QString caption;
    int kind;
};

// Every box the program opens, with the texts it opens it with.
std::vector<Box> program_boxes() {
    const int ok = tarnovex::box_ok;
    auto numbered = [ok](const char* name, int text, int caption) {
        return Box{name, text_of(text), text_of(caption), ok};
    };
    return {
        numbered("box_damaged_file", tarnovex::msg_settings_unreadable,
                 tarnovex::caption_settings_unreadable),
        {"box_close_question", text_of(tarnovex::msg_save_before_exit),
         text_of(tarnovex::caption_confirms), tarnovex::box_yes_no_cancel},
        numbered("box_memory", tarnovex::msg_memory_failed, tarnovex::caption_error),
        numbered("box_second_start", tarnovex::msg_server_running,
                 tarnovex::caption_server_running),
        numbered("box_proxy_refused", tarnovex::msg_proxy_invalid,
                 tarnovex::caption_registration_failed),
        numbered("box_proxy_list_full", tarnovex::msg_proxy_list_full,
                 tarnovex::caption_registration_failed),
        numbered("box_user_agent_refused", tarnovex::msg_user_agent_invalid,
                 tarnovex::caption_registration_failed),
        numbered("box_user_agent_list_full", tarnovex::msg_user_agent_list_full,
                 tarnovex::caption_registration_failed),
        numbered("box_rule_refused", tarnovex::msg_rule_invalid,
                 tarnovex::caption_registration_failed),
        numbered("box_outgoing_rules_full", tarnovex::msg_send_rule_list_full,
                 tarnovex::caption_registration_failed),
        numbered("box_incoming_rules_full", tarnovex::msg_recv_rule_list_full,
                 tarnovex::caption_registration_failed),
        numbered("box_range_applied", tarnovex::msg_restart_to_apply,
                 tarnovex::caption_explanation),
        numbered("box_push_set", tarnovex::msg_range_push_set, tarnovex::caption_explanation),
        numbered("box_not_an_address", tarnovex::msg_range_invalid,
                 tarnovex::caption_range_invalid),
        numbered("box_port_not_a_number", tarnovex::msg_port_not_digits,
                 tarnovex::msg_port_change_failed),
        numbered("box_port_out_of_range", tarnovex::msg_port_out_of_range,
                 tarnovex::msg_port_change_failed),
        numbered("box_port_changed", tarnovex::msg_port_changed,
                 tarnovex::caption_server_not_started),
        {"box_batch_too_long", text_of(tarnovex::msg_batch_too_long), QStringLiteral("4097KB."),
         ok},
        numbered("box_batch_done", tarnovex::msg_batch_registered,
                 tarnovex::caption_registration_complete),
        {"box_tag_state", text_of(tarnovex::caption_error), QStringLiteral("error"), ok},
        {"box_thread_error", QStringLiteral("error"), QStringLiteral("thread error.."), ok},
        {"box_port_taken",
         QStringLiteral("10038\r\n") + text_of(tarnovex::msg_port_in_use).replace("%s", "8080"),
         QStringLiteral("WSAGetLastError"), ok},
        {"box_authority_damaged",
         text_of(tarnovex::msg_authority_damaged)
             .replace("%s", QStringLiteral("the key does not belong to the certificate")),
         text_of(tarnovex::caption_authority), tarnovex::box_yes_no_cancel},
        {"box_authority_renew_question", text_of(tarnovex::msg_authority_renew_question),
         text_of(tarnovex::caption_authority), tarnovex::box_yes_no_cancel},
        numbered("box_authority_renewed", tarnovex::msg_authority_renewed,
                 tarnovex::caption_authority),
        {"box_authority_failed",
         text_of(tarnovex::msg_authority_failed)
             .replace("%s", QStringLiteral("No space left on device")),
         text_of(tarnovex::caption_authority), ok},
        numbered("box_authority_none", tarnovex::msg_authority_none, tarnovex::caption_authority),
        {"box_authority_export_failed",
         text_of(tarnovex::msg_authority_export_failed)
             .replace("%s", QStringLiteral("Permission denied")),
         text_of(tarnovex::caption_authority), ok},
        numbered("box_extra_ca_invalid", tarnovex::msg_extra_ca_invalid,
                 tarnovex::caption_registration_failed),
        {"box_extra_ca_unreadable",
         text_of(tarnovex::msg_extra_ca_unreadable)
             .replace(text_of(tarnovex::msg_extra_ca_unreadable).indexOf("%s"), 2,
                      QStringLiteral("/home/user/company_ca.pem"))
             .replace("%s", QStringLiteral("it holds no PEM certificate")),
         text_of(tarnovex::caption_registration_failed), ok},
    };
}

// The box with a title bar painted over it as a desktop would draw one: the icon's place,
// the caption in the caption face, and three buttons at the right. A caption cut by the
// buttons shows in the picture.
QImage with_title_bar(QWidget& box) {
    const QPixmap body = box.grab();
    constexpr int bar_height = 30;
    QImage picture(body.width(), body.height() + bar_height, QImage::Format_RGB32);
    picture.fill(QColor(0xdd, 0xdd, 0xdd));
    QPainter painter(&picture);
    painter.drawPixmap(0, bar_height, body);
    painter.setFont(box_caption_font());
    painter.setPen(Qt::black);
    const int buttons = 3 * (bar_height - 4);
    painter.drawText(QRect(28, 0, body.width() - 28 - buttons, bar_height),
                     Qt::AlignLeft | Qt::AlignVCenter, box.windowTitle());
    painter.setBrush(QColor(0x99, 0x99, 0x99));
    for (int i = 1; i <= 3; ++i) {
        painter.drawRect(body.width() - i * (bar_height - 4), 4, bar_height - 8, bar_height - 8);
    }
    return picture;
}

// The face of the window's list that draws `c`, or an empty text when none does.
QString face_for(uint c) {
    for (const QString& family : window_font_families()) {
        if (!QFontDatabase::hasFamily(family)) {
            continue;
        }
        QFont face(family, 9);
        if (QRawFont::fromFont(face).supportsCharacter(c)) {
            return family;
        }
    }
    return {};
}

}  // namespace

class TextsShown : public QObject {
    Q_OBJECT

  private slots:
    void every_text_has_a_face_that_draws_it() {
        const QFont font = window_font();
        QCOMPARE(font.families().value(0), QStringLiteral("Times New Roman"));
        QCOMPARE(font.pointSize(), 9);
        QStringList missing;
        for (int number = tarnovex::first_text_number; number <= tarnovex::last_text_number;
             ++number) {
            for (uint c : text_of(number).toUcs4()) {
                if (c < 0x20) {
                    continue;  // line breaks and tabs are laid out, not drawn
                }
                if (face_for(c).isEmpty() || !QFontMetrics(font).inFontUcs4(c)) {
                    missing << QStringLiteral("%1 U+%2").arg(number).arg(c, 4, 16, QChar('0'));
                }
            }
        }
        QVERIFY2(missing.isEmpty(),
                 qPrintable("no face of the window's list draws " + missing.join(", ") +
                            " (the Debian package fonts-sawarabi-gothic has them)"));
        // The Latin texts come from the window's own face, not from a fallback.
        QVERIFY(QFontDatabase::hasFamily(face_for('T')));
        QVERIFY(face_for(0xFF65) != face_for('T'));
    }

    void boxes_are_as_wide_as_their_captions_and_show_their_texts_whole() {
        QStringList narrow;
        for (const Box& box : program_boxes()) {
            MessageDialog dialog(nullptr, box.text, box.caption, box.kind);
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));

            // The caption in the caption face, beside an icon and three title bar buttons
            // of at least 32 pixels each.
            const int caption = QFontMetrics(box_caption_font()).horizontalAdvance(box.caption);
            if (dialog.width() < caption + 96) {
                narrow << QStringLiteral("%1 (%2 < %3)")
                              .arg(box.caption)
                              .arg(dialog.width())
                              .arg(caption + 96);
            }
            auto* label = dialog.findChild<QLabel*>(
                QString::number(box.kind == tarnovex::box_ok ? tarnovex::control::box_text
                                                             : tarnovex::control::question_text));
            QVERIFY(label != nullptr);
            const QRect room = label->contentsRect();
            const QRect needed = label->fontMetrics().boundingRect(
                QRect(0, 0, room.width(), 100000), Qt::TextWordWrap | Qt::AlignLeft, label->text());
            QVERIFY2(needed.width() <= room.width() && needed.height() <= room.height(),
                     qPrintable(QStringLiteral("%1: text needs %2 x %3, has %4 x %5")
                                    .arg(box.name)
                                    .arg(needed.width())
                                    .arg(needed.height())
                                    .arg(room.width())
                                    .arg(room.height())));
            // The buttons stay inside the box, below the text.
            for (auto* button : dialog.findChildren<QPushButton*>()) {
                QVERIFY(dialog.rect().contains(button->geometry()));
                QVERIFY(button->geometry().top() >= label->geometry().bottom());
            }
            QVERIFY(!gui_support::save_screenshot(with_title_bar(dialog), box.name).isEmpty());
        }
        QVERIFY2(narrow.isEmpty(), qPrintable("captions cut: " + narrow.join("; ")));
        // The caption the old fixed width cut at 292 pixels.
        QVERIFY(box_caption_width(text_of(tarnovex::msg_port_change_failed)) > 292);
    }

    void output_pane_keeps_its_newest_line_in_view() {
        WindowFixture w;
        auto* pane = control<QPlainTextEdit>(*w, tarnovex::control::output_pane);
        for (int i = 0; i < 60; ++i) {
            tarnovex::append_output_line("line", std::to_string(i).c_str(), "output");
        }
        QScrollBar* scroll = pane->verticalScrollBar();
        QVERIFY(scroll->maximum() > 0);
        QCOMPARE(scroll->value(), scroll->maximum());
        const QRect last_line = pane->cursorRect();
        QVERIFY(pane->viewport()->rect().contains(last_line));
        // The last line written is the last line shown, below the one before it.
        QCOMPARE(pane->textCursor().block().text(), QStringLiteral("line:59"));
        QCOMPARE(pane->textCursor().block().previous().text(), QStringLiteral("line:58"));
        QVERIFY(pane->viewport()->rect().contains(
            pane->cursorRect(QTextCursor(pane->textCursor().block().previous()))));

        // Scrolled back by the user, the pane still comes back to the newest line.
        scroll->setValue(0);
        tarnovex::append_output_line("line", "60", "output");
        QCOMPARE(scroll->value(), scroll->maximum());

        // A pane that was written while hidden shows its newest lines once shown.
        auto* send_log = control<QPlainTextEdit>(*w, tarnovex::control::send_log_pane);
        QVERIFY(!send_log->isVisible());
        std::string lines;
        for (int i = 0; i < 40; ++i) {
            lines += "send " + std::to_string(i) + "\r\n";
        }
        tarnovex::window_port().edit_pane(tarnovex::control::send_log_pane, 0, lines.c_str());
        w->show_log_page(1);
        QVERIFY(send_log->isVisible());
        QTRY_COMPARE(send_log->verticalScrollBar()->value(),
                     send_log->verticalScrollBar()->maximum());
        QVERIFY(send_log->verticalScrollBar()->maximum() > 0);
    }

    void the_dialogs_as_they_open() {
        WindowFixture w;
        const std::pair<int, std::pair<const char*, int>> dialogs[] = {
            {tarnovex::control::menu_about, {"about", tarnovex::control::about_ok_button}},
            {tarnovex::control::menu_how_to_use,
             {"IDD_USE", tarnovex::control::how_to_use_close_button}},
            {tarnovex::control::proxy_batch_button,
             {"IDD_MANYPROXY", tarnovex::control::batch_proxies_exit_button}},
            {tarnovex::control::user_agent_batch_button,
             {"IDD_MANYUA", tarnovex::control::batch_user_agents_exit_button}},
        };
        for (const auto& [command, dialog] : dialogs) {
            const auto& [name, close_id] = dialog;
            QString saved;
            auto seen = dialog_tests::in_dialog(*w, name, close_id, [&saved, name](QDialog& open) {
                saved = gui_support::save_screenshot(with_title_bar(open),
                                                     QStringLiteral("dialog_") + name);
            });
            w->command(command);
            QVERIFY2(seen->found && seen->closed_by_its_button, name);
            QVERIFY2(!saved.isEmpty(), name);
        }
    }

    void the_window_as_it_opens() {
        command_tests::SettingsData data;
        data.proxies = {"proxy.example:3128", "cache.example:8080"};
        WindowFixture w(data.text());
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        tarnovex::append_output_line("proxy.example:3128",
                                     tarnovex::text(tarnovex::msg_proxy_added), "save");
        tarnovex::append_output_line(tarnovex::text(tarnovex::msg_saved), "...OK", "saved");
        const QString path = gui_support::save_screenshot(w->grab().toImage(), "main_window");
        QVERIFY(!path.isEmpty());
        for (int page = 1; page < 9; ++page) {
            if (page == 8) {
                // The HTTPS page with an authority, so its fingerprint shows whole.
                QCOMPARE(tarnovex::make_authority(".").state, tarnovex::AuthorityState::ready);
                show_authority(*w);
            }
            w->show_settings_page(page);
            QVERIFY(!gui_support::save_screenshot(w->grab().toImage(),
                                                  QStringLiteral("page_%1").arg(page))
                         .isEmpty());
        }
    }
};

QTEST_MAIN(TextsShown)
#include "texts_shown_test.moc"
