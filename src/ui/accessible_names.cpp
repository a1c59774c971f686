#include "ui/accessible_names.h"

#include <QAccessibleWidget>
#include <QWidget>
#include <mutex>

#include "ui/keyboard.h"
#include "ui/main_window.h"

namespace {

struct ControlName {
    int id;
    const char* name;
    const char* description;  // empty when the name says it all
};

// The Control buttons show pictures; their names are set with them (build_main_window).
constexpr ControlName control_names[] = {
    {1015, "Proxy address", "example) proxyhost:8080"},
    {1013, "Proxy list", ""},
    {1083, "Proxy Registration", "Adds the address to the proxy list"},
    {1084, "Proxy True", "Sends requests through the selected proxy server"},
    {1080, "Proxy False", "Sends requests through no proxy server"},
    {1019, "Proxy Dele", "Deletes the selected proxy server from the list"},
    {1145, "Proxy Batch Regist", "Registers many proxy servers at once"},

    {1037, "User-Agent text", "example) Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1)"},
    {1040, "User-Agent list", ""},
    {1038, "User-Agent Registration", "Adds the text to the User-Agent list"},
    {1041, "User-Agent True", "Sends the selected User-Agent in place of the browser's"},
    {1081, "User-Agent False", "Sends the browser's own User-Agent"},
    {1039, "User-Agent Dele", "Deletes the selected User-Agent from the list"},
    {1150, "User-Agent Batch Regist", "Registers many User-Agents at once"},

    {1023, "Outgoing header name", "example) User-Agent"},
    {1024, "Outgoing header value", "example) dummy"},
    {1078, "Outgoing header operation", "example) delete"},
    {1026, "Outgoing header list", ""},
    {1025, "Outgoing header Registration", "Adds the rule, switched off, to the list"},
    {1028, "Outgoing header True", "Switches the selected rule on"},
    {1029, "Outgoing header False", "Switches the selected rule off"},
    {1027, "Outgoing header Dele", "Deletes the selected rule"},

    {1030, "Incoming header name", "example) Content-Type"},
    {1031, "Incoming header value", "example) text/html"},
    {1079, "Incoming header operation", "example) change"},
    {1032, "Incoming header list", ""},
    {1033, "Incoming header Registration", "Adds the rule, switched off, to the list"},
    {1034, "Incoming header True", "Switches the selected rule on"},
    {1036, "Incoming header False", "Switches the selected rule off"},
    {1035, "Incoming header Dele", "Deletes the selected rule"},

    {1010, "First address", "The lowest IP address allowed to use TARNOVEX"},
    {1185, "Last address", "The highest IP address allowed to use TARNOVEX"},
    {1189, "Address range Set", "Allows the addresses from the first to the last"},

    {1140, "Port", "Please input the port (65535 from 1025). "},
    {1141, "Port Registration", "Changes the port the next start listens on"},

    {1004, "IP log", "Clients admitted and refused"},
    {1082, "Output", "Reports of TARNOVEX"},
    {1007, "Access log", ""},
    {1005, "Log of outgoing header", "This is a header finally sent to the server. "},
    {1006, "Log of incoming header", "This is a header finally sent to the client. "},
    {1174, "Log of outgoing and incoming header",
     "It is Log of pair of header finally sent and received"},
    {1074, "Debug", "The settings as the DEBUG button dumped them"},
    {1008, "Last failed exchange", "The message of the last exchange that failed"},
    {1077, "DEBUG", "Shows the settings in the debug pane"},
};

class SwitchAccessible : public QAccessibleWidget {
  public:
    explicit SwitchAccessible(SwitchButton* button)
        : QAccessibleWidget(button, QAccessible::RadioButton) {}

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.checkable = true;
        state.checked = button()->isChecked();
        return state;
    }

    QString text(QAccessible::Text kind) const override {
        QString shown = QAccessibleWidget::text(kind);
        if (kind == QAccessible::Name && shown.isEmpty()) {
            shown = button()->text();
        }
        return shown;
    }

    QStringList actionNames() const override {
        return QStringList(pressAction()) + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& action) override {
        if (action == pressAction()) {
            button()->click();
            return;
        }
        QAccessibleWidget::doAction(action);
    }

  private:
    SwitchButton* button() const { return static_cast<SwitchButton*>(widget()); }
};

QAccessibleInterface* switch_factory(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String("SwitchButton")) {
        if (auto* button = qobject_cast<SwitchButton*>(object)) {
            return new SwitchAccessible(button);
        }
    }
    return nullptr;
}

}  // namespace

void install_switch_accessibility() {
    static std::once_flag installed;
    std::call_once(installed, [] { QAccessible::installFactory(switch_factory); });
}

void name_controls(MainWindow& window) {
    for (const ControlName& entry : control_names) {
        if (auto* widget = window.control<QWidget>(entry.id)) {
            widget->setAccessibleName(QString::fromUtf8(entry.name));
            widget->setAccessibleDescription(QString::fromUtf8(entry.description).trimmed());
        }
    }
}
