#include "ui/accessible_names.h"

#include <QAccessibleWidget>
#include <QWidget>
#include <mutex>

#include "common/controls.h"
#include "ui/keyboard.h"
#include "ui/main_window.h"

namespace {

namespace control = tarnovex::control;

struct ControlName {
    int id;
    const char* name;
    const char* description;  // empty when the name says it all
};

// The Control buttons show pictures; their names are set with them (build_main_window).
constexpr ControlName control_names[] = {
    {control::proxy_edit, "Proxy address", "example) proxyhost:8080"},
    {control::proxy_list, "Proxy list", ""},
    {control::proxy_register_button, "Proxy Registration", "Adds the address to the proxy list"},
    {control::proxy_true_button, "Proxy True", "Sends requests through the selected proxy server"},
    {control::proxy_false_button, "Proxy False", "Sends requests through no proxy server"},
    {control::proxy_delete_button, "Proxy Dele", "Deletes the selected proxy server from the list"},
    {control::proxy_batch_button, "Proxy Batch Regist", "Registers many proxy servers at once"},

    {control::user_agent_edit, "User-Agent text",
     "example) Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1)"},
    {control::user_agent_list, "User-Agent list", ""},
    {control::user_agent_register_button, "User-Agent Registration",
     "Adds the text to the User-Agent list"},
    {control::user_agent_true_button, "User-Agent True",
     "Sends the selected User-Agent in place of the browser's"},
    {control::user_agent_false_button, "User-Agent False", "Sends the browser's own User-Agent"},
    {control::user_agent_delete_button, "User-Agent Dele",
     "Deletes the selected User-Agent from the list"},
    {control::user_agent_batch_button, "User-Agent Batch Regist",
     "Registers many User-Agents at once"},

    {control::send_name_edit, "Outgoing header name", "example) User-Agent"},
    {control::send_value_edit, "Outgoing header value", "example) dummy"},
    {control::send_operation_combo, "Outgoing header operation", "example) delete"},
    {control::send_rule_list, "Outgoing header list", ""},
    {control::send_register_button, "Outgoing header Registration",
     "Adds the rule, switched off, to the list"},
    {control::send_true_button, "Outgoing header True", "Switches the selected rule on"},
    {control::send_false_button, "Outgoing header False", "Switches the selected rule off"},
    {control::send_delete_button, "Outgoing header Dele", "Deletes the selected rule"},

    {control::recv_name_edit, "Incoming header name", "example) Content-Type"},
    {control::recv_value_edit, "Incoming header value", "example) text/html"},
    {control::recv_operation_combo, "Incoming header operation", "example) change"},
    {control::recv_rule_list, "Incoming header list", ""},
    {control::recv_register_button, "Incoming header Registration",
     "Adds the rule, switched off, to the list"},
    {control::recv_true_button, "Incoming header True", "Switches the selected rule on"},
    {control::recv_false_button, "Incoming header False", "Switches the selected rule off"},
    {control::recv_delete_button, "Incoming header Dele", "Deletes the selected rule"},

    {control::first_address_edit, "First address", "The lowest IP address allowed to use TARNOVEX"},
    {control::last_address_edit, "Last address", "The highest IP address allowed to use TARNOVEX"},
    {control::range_set_button, "Address range Set",
     "Allows the addresses from the first to the last"},

    {control::port_edit, "Port", "Please input the port (65535 from 1025). "},
    {control::port_register_button, "Port Registration",
     "Changes the port the next start listens on"},

    {control::https_port_edit, "Tunnel port", "example) 443"},
    {control::https_port_list, "Tunnel port list", "The ports a CONNECT may name"},
    {control::https_port_register_button, "Tunnel port Registration",
     "Adds the port to the tunnel port list"},
    {control::https_port_delete_button, "Tunnel port Dele",
     "Deletes the selected port from the list"},
    {control::pass_host_edit, "Pass host", "example) *.bank.example"},
    {control::pass_host_list, "Pass list", "Hosts that are always tunnelled, never inspected"},
    {control::pass_host_register_button, "Pass host Registration",
     "Adds the host to the pass list"},
    {control::pass_host_delete_button, "Pass host Dele",
     "Deletes the selected host from the pass list"},
    {control::extra_ca_edit, "Extra CA file",
     "0 for none, or a file of PEM certificates trusted for sites besides the system's"},
    {control::extra_ca_set_button, "Extra CA file Set", "Trusts the certificates of the file"},
    {control::ca_fingerprint_value, "Certificate authority fingerprint",
     "The SHA-256 fingerprint of the certificate the browser trusts for Inspect"},
    {control::ca_export_button, "Export CA certificate",
     "Saves the certificate, never its key, to a file you choose"},
    {control::ca_new_button, "New certificate authority",
     "Replaces the certificate authority after asking; browsers must trust the new one"},

    {control::ip_log_pane, "IP log", "Clients admitted and refused"},
    {control::output_pane, "Output", "Reports of TARNOVEX"},
    {control::access_log_pane, "Access log", ""},
    {control::send_log_pane, "Log of outgoing header",
     "This is a header finally sent to the server. "},
    {control::recv_log_pane, "Log of incoming header",
     "This is a header finally sent to the client. "},
    {control::send_recv_log_pane, "Log of outgoing and incoming header",
     "It is Log of pair of header finally sent and received"},
    {control::debug_pane, "Debug", "The settings as the DEBUG button dumped them"},
    {control::status_box, "Last failed exchange", "The message of the last exchange that failed"},
    {control::debug_button, "DEBUG", "Shows the settings in the debug pane"},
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
