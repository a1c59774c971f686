#include "gui_support.h"

class MainWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void opens_with_the_defaults() {
        gui_support::WindowFixture window;
        QVERIFY(window.get() != nullptr);
    }
};

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
