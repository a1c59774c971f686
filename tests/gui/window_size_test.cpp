// The window at sizes other than its opening one: maximised on a 1280 x 800 screen the room
// goes to the lists and panes while buttons and labels keep their sizes, a small window
// scrolls, and at the desktop scales of 1.25, 1.5 and 2 the window fits the screen with every
// control within reach. The scales run in a child process each, since Qt reads the scale
// once, before the application starts. Pictures of the maximised window and of scale 1.5 are
// saved with the others. The status bar, outside the scrolled area, shares its width out among
// its four parts at every size, and a part too narrow for its text keeps the text reachable.
#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QTabBar>
#include <QtTest>
#include <array>
#include <cstdio>
#include <map>

#include "gui_support.h"

using gui_support::WindowFixture;

namespace {

namespace control = tarnovex::control;

constexpr int settings_page_count = 9;
constexpr int log_page_count = 4;
const QSize opening_client(715, 648);

QScrollArea* scroller(const MainWindow& window) {
    return qobject_cast<QScrollArea*>(window.centralWidget());
}

// The numbered controls that sit in the client area, the out-of-sight DEBUG pane left out.
QList<QWidget*> placed_controls(const MainWindow& window) {
    QList<QWidget*> found;
    for (QWidget* widget : window.client_area()->findChildren<QWidget*>()) {
        bool numbered = false;
        const int id = widget->objectName().toInt(&numbered);
        if (numbered && id != control::debug_pane &&
            widget->parentWidget() == window.client_area()) {
            found << widget;
        }
    }
    return found;
}

// What of the window cannot be reached: a shown control outside the client area on any
// settings or log page, or a part of the client area the scroll bars cannot bring into view.
QStringList unreachable(MainWindow& window) {
    QStringList faults;
    const QRect client = window.client_area()->rect();
    auto look = [&](const QString& where) {
        for (QWidget* widget : placed_controls(window)) {
            if (widget->isVisibleTo(window.client_area()) &&
                !client.contains(widget->geometry())) {
                faults << QStringLiteral("%1: control %2 at %3,%4 %5x%6 outside %7x%8")
                              .arg(where, widget->objectName())
                              .arg(widget->x())
                              .arg(widget->y())
                              .arg(widget->width())
                              .arg(widget->height())
                              .arg(client.width())
                              .arg(client.height());
            }
        }
    };
    for (int page = 0; page < settings_page_count; ++page) {
        window.show_settings_page(page);
        look(QStringLiteral("settings page %1").arg(page));
    }
    window.show_settings_page(0);
    for (int page = 0; page < log_page_count; ++page) {
        window.show_log_page(page);
        look(QStringLiteral("log page %1").arg(page));
    }
    window.show_log_page(0);

    QScrollArea* area = scroller(window);
    const QSize view = area->viewport()->size();
    const int wider = std::max(0, client.width() - view.width());
    const int taller = std::max(0, client.height() - view.height());
    if (area->horizontalScrollBar()->maximum() < wider ||
        area->verticalScrollBar()->maximum() < taller) {
        faults << QStringLiteral("client %1x%2 in a view of %3x%4 scrolls only %5 by %6")
                      .arg(client.width())
                      .arg(client.height())
                      .arg(view.width())
                      .arg(view.height())
                      .arg(area->horizontalScrollBar()->maximum())
                      .arg(area->verticalScrollBar()->maximum());
    }
    // What stands beyond the view must be shown by scrolling.
    if ((wider > 0 && !area->horizontalScrollBar()->isVisible()) ||
        (taller > 0 && !area->verticalScrollBar()->isVisible())) {
        faults << QStringLiteral("a scroll bar that is needed is not shown (%1 by %2 more, shown %3 %4)")
                      .arg(wider)
                      .arg(taller)
                      .arg(area->horizontalScrollBar()->isVisible())
                      .arg(area->verticalScrollBar()->isVisible());
    }
    return faults;
}

QStringList window_off_screen(const MainWindow& window) {
    const QRect room = window.screen()->availableGeometry();
    if (room.contains(window.frameGeometry())) {
        return {};
    }
    const QRect at = window.frameGeometry();
    return {QStringLiteral("window %1,%2 %3x%4 overhangs the screen's %5x%6")
                .arg(at.x())
                .arg(at.y())
                .arg(at.width())
                .arg(at.height())
                .arg(room.width())
                .arg(room.height())};
}

std::map<int, QRect> places(const MainWindow& window) {
    std::map<int, QRect> out;
    for (QWidget* widget : placed_controls(window)) {
        out[widget->objectName().toInt()] = widget->geometry();
    }
    return out;
}

QLabel* status_label(const MainWindow& window, int part) {
    return window.findChild<QLabel*>(QStringLiteral("status_part_%1").arg(part));
}

// What of the status bar cannot be read: the bar outside the window, a part outside the bar,
// out of order or over its neighbour, or a part whose text is cut without the whole of it in
// the tool tip and for screen readers.
QStringList status_bar_faults(const MainWindow& window) {
    QStringList faults;
    auto* bar = window.findChild<QWidget*>(QStringLiteral("status_bar"));
    const QRect bar_in_window(bar->mapTo(&window, QPoint(0, 0)), bar->size());
    if (!window.rect().contains(bar_in_window) || !bar->isVisible()) {
        faults << QStringLiteral("status bar %1,%2 %3x%4 not shown in the window")
                      .arg(bar_in_window.x())
                      .arg(bar_in_window.y())
                      .arg(bar->width())
                      .arg(bar->height());
    }
    int free_from = 0;
    for (int part = 0; part < MainWindow::status_part_count; ++part) {
        QLabel* label = status_label(window, part);
        const QRect at = label->geometry();
        const QString where = QStringLiteral("status part %1 at %2..%3 of %4")
                                  .arg(part)
                                  .arg(at.left())
                                  .arg(at.right())
                                  .arg(bar->width());
        if (!bar->rect().contains(at) || at.width() < 40 || !label->isVisible()) {
            faults << where + QStringLiteral(": not in the bar");
        }
        if (at.left() < free_from) {
            faults << where + QStringLiteral(": over the part before it");
        }
        free_from = at.right() + 1;
        const QString full = window.status_part(part);
        const QString shown = label->text();
        if (label->fontMetrics().horizontalAdvance(shown) > label->contentsRect().width()) {
            faults << where + QStringLiteral(": shows more than fits: ") + shown;
        }
        if (shown != full && (!shown.endsWith(QChar(0x2026)) || label->toolTip() != full)) {
            faults << where + QStringLiteral(": shows \"%1\" with the tool tip \"%2\" for \"%3\"")
                                  .arg(shown, label->toolTip(), full);
        }
        QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(label);
        if (reader == nullptr || reader->text(QAccessible::Name) != full) {
            faults << where + QStringLiteral(": screen readers do not get \"%1\"").arg(full);
        }
    }
    return faults;
}

// Longer than any part is wide at the opening size.
const QString long_status = QStringLiteral(
    "Proxy server: a-rather-long-host-name.intranet.example:8080 via the second floor");

int run_scale_child() {
    QStringList faults;
    {
        WindowFixture w;
        if (!QTest::qWaitForWindowExposed(w.get())) {
            faults << "the window was never shown";
        }
        const qreal scale = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble();
        // Drawn at the scale, so the text is as large as the desktop asks.
        if (!qFuzzyCompare(w->devicePixelRatioF(), scale)) {
            faults << QStringLiteral("drawn at %1, not at %2").arg(w->devicePixelRatioF()).arg(scale);
        }
        // Never smaller than at the opening: the window scrolls instead.
        if (w->client_area()->width() < opening_client.width() ||
            w->client_area()->height() < opening_client.height()) {
            faults << QStringLiteral("client area %1x%2")
                          .arg(w->client_area()->width())
                          .arg(w->client_area()->height());
        }
        faults << window_off_screen(*w) << unreachable(*w) << status_bar_faults(*w);
        w->set_status_part(3, long_status);
        faults << status_bar_faults(*w);
        if (status_label(*w, 3)->text() == long_status) {
            faults << "a status text longer than the part is shown whole";
        }
        w->refresh_status_bar();
        // The Tab chain brings a control beyond the view into it.
        auto* status_box = w->control<QWidget>(control::status_box);
        w->activateWindow();
        if (QTest::qWaitForWindowActive(w.get())) {
            w->control<QWidget>(control::access_log_pane)->setFocus(Qt::OtherFocusReason);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            const QRect seen(status_box->mapTo(scroller(*w)->viewport(), QPoint(0, 0)),
                             status_box->size());
            if (QApplication::focusWidget() != status_box ||
                !scroller(*w)->viewport()->rect().contains(seen)) {
                faults << "Tab to the status box did not scroll it into view";
            }
        } else {
            faults << "the window never became active";
        }
        const QString name = QStringLiteral("main_window_scale_%1")
                                 .arg(QString::number(scale).replace(QLatin1Char('.'), '_'));
        if (gui_support::save_screenshot(w->grab().toImage(), name).isEmpty()) {
            faults << "no picture saved";
        }
    }
    for (const QString& fault : faults) {
        std::printf("fault: %s\n", fault.toUtf8().constData());
    }
    std::printf("checked\n");
    return faults.isEmpty() ? 0 : 1;
}

}  // namespace

class WindowSize : public QObject {
    Q_OBJECT

  private slots:
    void the_suite_screen_is_1280_by_800() {
        // The other cases assume it; the suite's platform options set it.
        QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 1280, 800));
    }

    void maximised_the_lists_and_panes_take_the_room() {
        WindowFixture w;
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QCOMPARE(w->client_area()->size(), opening_client);
        QVERIFY(w->minimumSize().width() <= 1280 && w->minimumSize().height() <= 720);
        QVERIFY(w->maximumSize().width() > 1280 && w->maximumSize().height() > 800);
        QVERIFY(w->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
        const std::map<int, QRect> opening = places(*w);

        w->showMaximized();
        QTRY_COMPARE(w->frameGeometry(), w->screen()->availableGeometry());
        QTRY_VERIFY(w->client_area()->width() == w->width());
        const QSize client = w->client_area()->size();
        QVERIFY(client.height() > opening_client.height() + 50);
        const std::map<int, QRect> now = places(*w);

        // The lists, the small panes and the log panes grew.
        struct Grown {
            int id;
            bool wider;
        };
        for (const Grown& grown :
             {Grown{control::proxy_list, true}, Grown{control::user_agent_list, true},
              Grown{control::send_rule_list, true}, Grown{control::recv_rule_list, true},
              Grown{control::https_port_list, false}, Grown{control::pass_host_list, false},
              Grown{control::output_pane, true}, Grown{control::ip_log_pane, false},
              Grown{control::access_log_pane, true}, Grown{control::send_log_pane, true},
              Grown{control::recv_log_pane, true}, Grown{control::send_recv_log_pane, true}}) {
            const QRect before = opening.at(grown.id);
            const QRect after = now.at(grown.id);
            QVERIFY2(after.height() > before.height(), qPrintable(QString::number(grown.id)));
            QVERIFY2(after.width() > before.width() + 300 || !grown.wider,
                     qPrintable(QString::number(grown.id)));
        }
        // The log panes end near the bottom and the right: the room is used, not left empty.
        const QRect logs = now.at(control::send_recv_log_pane);
        QVERIFY(client.height() - logs.bottom() < 80);
        QVERIFY(client.width() - logs.right() < 40);
        // Buttons and labels keep their sizes; the buttons beside a list stay beside it.
        for (QWidget* widget : placed_controls(*w)) {
            const int id = widget->objectName().toInt();
            if (qobject_cast<QAbstractButton*>(widget) != nullptr ||
                qobject_cast<QLabel*>(widget) != nullptr) {
                QVERIFY2(widget->size() == opening.at(id).size(), qPrintable(QString::number(id)));
            }
        }
        for (int button : {control::proxy_register_button, control::proxy_batch_button,
                           control::user_agent_delete_button}) {
            QVERIFY(now.at(button).left() > now.at(control::proxy_list).right());
            QVERIFY(now.at(button).right() < client.width());
        }
        // The HTTPS page's rows below its lists stay below them, in their order.
        QVERIFY(now.at(control::extra_ca_edit).top() > now.at(control::pass_host_list).bottom());
        QVERIFY(now.at(control::ca_fingerprint_value).top() > now.at(control::extra_ca_edit).bottom());
        QVERIFY(now.at(control::ca_new_button).top() > now.at(control::ca_fingerprint_value).bottom());
        QVERIFY(now.at(control::ca_new_button).bottom() < now.at(control::ip_log_pane).top());
        QVERIFY(now.at(control::debug_button).left() > now.at(control::status_box).right());
        QVERIFY(now.at(control::status_box).top() > logs.bottom());
        // Still out of sight.
        QVERIFY(w->control<QWidget>(control::debug_pane)->x() >= client.width());
        QVERIFY(w->control<QWidget>(control::debug_pane)->visibleRegion().isEmpty());

        const QStringList faults = unreachable(*w);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
        QVERIFY(!gui_support::save_screenshot(w->grab().toImage(), "main_window_maximised")
                     .isEmpty());
        w->show_settings_page(8);
        QVERIFY(!gui_support::save_screenshot(w->grab().toImage(), "main_window_maximised_https")
                     .isEmpty());
        w->show_settings_page(0);

        // Back to normal, back to every opening place.
        const QSize opening_window = w->normalGeometry().size();
        w->showNormal();
        w->resize(opening_window);
        QTRY_VERIFY(w->client_area()->size() == opening_client);
        QVERIFY(places(*w) == opening);
    }

    void a_small_window_scrolls_and_stops_at_its_minimum() {
        WindowFixture w;
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        const std::map<int, QRect> opening = places(*w);
        w->resize(200, 150);
        QTRY_COMPARE(w->size(), w->minimumSize());
        QVERIFY(w->minimumSize().width() >= 400 && w->minimumSize().height() >= 300);
        // The client area keeps its size and places, and scrolls in the smaller window.
        QCOMPARE(w->client_area()->size(), opening_client);
        QVERIFY(places(*w) == opening);
        QTRY_VERIFY(scroller(*w)->verticalScrollBar()->isVisible());
        QTRY_VERIFY(scroller(*w)->horizontalScrollBar()->isVisible());
        const QStringList faults = unreachable(*w);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
        // The scroll bars are no stops of the Tab chain.
        QCOMPARE(scroller(*w)->focusPolicy(), Qt::NoFocus);
    }

    void the_status_parts_share_the_bar_at_every_width() {
        WindowFixture w;
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        // The opening places, and every default text whole.
        const std::array<QRect, MainWindow::status_part_count> opening = {
            QRect(0, 2, 233, 19), QRect(235, 2, 233, 19), QRect(470, 2, 113, 19),
            QRect(585, 2, 113, 19)};
        for (int part = 0; part < MainWindow::status_part_count; ++part) {
            QCOMPARE(status_label(*w, part)->geometry(), opening[part]);
            QCOMPARE(status_label(*w, part)->text(), w->status_part(part));
            QCOMPARE(status_label(*w, part)->toolTip(), QString());
        }
        QStringList faults = status_bar_faults(*w);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));

        // A text too long for its part is cut, and stays whole where it is read.
        w->set_status_part(0, long_status);
        QCOMPARE(w->status_part(0), long_status);
        QVERIFY(status_label(*w, 0)->text() != long_status);
        faults = status_bar_faults(*w);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));

        // Maximised, the parts grow in proportion and the last one ends near the right.
        w->showMaximized();
        QTRY_COMPARE(w->frameGeometry(), w->screen()->availableGeometry());
        QTRY_COMPARE(w->statusBar()->width(), w->width());
        for (int part = 0; part < MainWindow::status_part_count; ++part) {
            const QRect at = status_label(*w, part)->geometry();
            QVERIFY2(at.width() > opening[part].width() * 3 / 2, qPrintable(QString::number(part)));
        }
        QVERIFY(w->statusBar()->width() - status_label(*w, 3)->geometry().right() < 40);
        faults = status_bar_faults(*w);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
        // Wide enough now for what was cut.
        QCOMPARE(status_label(*w, 0)->text(), long_status);
        QCOMPARE(status_label(*w, 0)->toolTip(), QString());

        // At the narrowest the window goes, the parts shrink and still lie within it.
        const QSize opening_window = w->normalGeometry().size();
        w->showNormal();
        w->resize(w->minimumSize());
        QTRY_COMPARE(w->statusBar()->width(), w->minimumSize().width());
        QVERIFY(w->width() < opening[3].right());
        for (int part = 0; part < MainWindow::status_part_count; ++part) {
            QVERIFY2(status_label(*w, part)->width() < opening[part].width(),
                     qPrintable(QString::number(part)));
        }
        faults = status_bar_faults(*w);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));

        // Back at the opening size, back at the opening places.
        w->resize(opening_window);
        QTRY_COMPARE(w->statusBar()->width(), 715);
        w->refresh_status_bar();
        for (int part = 0; part < MainWindow::status_part_count; ++part) {
            QCOMPARE(status_label(*w, part)->geometry(), opening[part]);
            QCOMPARE(status_label(*w, part)->text(), w->status_part(part));
        }
    }

    void at_each_desktop_scale_the_window_fits_and_every_control_is_in_reach_data() {
        QTest::addColumn<QString>("scale");
        QTest::newRow("1.25") << "1.25";
        QTest::newRow("1.5") << "1.5";
        QTest::newRow("2") << "2";
    }

    void at_each_desktop_scale_the_window_fits_and_every_control_is_in_reach() {
        QFETCH(QString, scale);
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TARNOVEX_GUI_CHILD", "scale");
        environment.insert("QT_SCALE_FACTOR", scale);
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(120000));
        const QString output = QString::fromUtf8(child.readAll());
        QVERIFY2(output.contains("checked\n"), qPrintable(output));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 qPrintable(output));
    }
};

int main(int argc, char** argv) {
    if (qgetenv("TARNOVEX_GUI_CHILD") == "scale") {
        QApplication application(argc, argv);
        return run_scale_child();
    }
    QApplication application(argc, argv);
    WindowSize test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_size_test.moc"
