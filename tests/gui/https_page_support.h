#pragma once
// What the suites of the HTTPS page share: where the page is, its mode as stored, and its
// buttons pressed as the user presses them.
#include <QAbstractButton>
#include <QString>
#include <QtTest>

#include "command_test_support.h"
#include "gui_support.h"
#include "settings/settings.h"

namespace https_page_tests {

constexpr int https_page = 8;

inline QString stored_mode() {
    return command_tests::locked(
        [](const tarnovex::Settings& s) { return QString::fromUtf8(s.HTTPS_MODE); });
}

inline bool checked(const MainWindow& window, int id) {
    return control<QAbstractButton>(window, id)->isChecked();
}

// Shows the HTTPS page first, as the user must to reach the button.
inline void click(MainWindow& window, int id) {
    window.show_settings_page(https_page);
    QTest::mouseClick(control<QAbstractButton>(window, id), Qt::LeftButton);
}

}  // namespace https_page_tests
