#pragma once
// Helpers for the tests of the window's commands, beside gui_support.h.
//
//   SettingsData data;                       // a "data" file with the defaults
//   data.proxies = {"one:1", "two:2"};
//   WindowFixture w(data.text());
//   BoxRecorder boxes;                        // boxes are recorded instead of opened
//   ... click ...
//   QCOMPARE(boxes.boxes(), QStringList({BoxRecorder::box(tarnovex::msg_proxy_invalid,
//                                                         tarnovex::caption_registration_failed)}));
//   QVERIFY(output_pane(*w).contains(report_line(tarnovex::msg_proxy_added, "...")));
//
// Declare the BoxRecorder after the WindowFixture: it must give the window's port back
// before the fixture removes it.
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/texts.h"
#include "common/timing.h"
#include "common/window_port.h"
#include "settings/settings.h"
#include "ui/main_window.h"
#include "ui/qt_window_port.h"

namespace command_tests {

// The text of a "data" file: the defaults, with the lists and settings a case needs.
// Lists hold their file lines: proxies their address (written with "0:0:1:"), user agents
// their text, rules "enabled:operation:name:value".
struct SettingsData {
    std::vector<std::string> proxies;
    std::vector<std::string> user_agents;
    std::vector<std::string> send_rules;
    std::vector<std::string> recv_rules;
    std::string tug_states = std::string(tarnovex::tag_switch_capacity, '0');  // one per position
    std::string local_or_passive = "local";
    std::string allow_user = "127.0.0.1to127.0.0.1";
    std::string http_version = "1.1";
    std::string log_mode = "0";  // all four logs
    std::string tarn_port = "8080";
    std::string proxy_server = "0";
    std::string cookie = "0";
    std::string set_cookie = "0";
    std::string user_agent = "0";
    std::vector<std::string> behind_end;  // lines after END: the block of later settings

    QByteArray text() const {
        std::string out;
        auto line = [&out](const std::string& text) { out += text + "\r\n"; };
        line("TUG_JOB");
        std::string states;
        for (char state : tug_states) {
            states += states.empty() ? std::string(1, state) : std::string(":") + state;
        }
        line(states);
        const std::pair<const char*, std::string> scalars[] = {
            {"LOCAL_OR_PASSIVE", local_or_passive},
            {"ALLOW_USER", allow_user},
            {"HTTP_VERSION", http_version},
            {"ACCESS_LOG", log_mode},
            {"SEND_HEADER_LOG", log_mode},
            {"RECV_HEADER_LOG", log_mode},
            {"SEND_RECV_HEADER_LOG", log_mode},
            {"TARN_PORT", tarn_port},
            {"PROXY_SERVER", proxy_server},
            {"COOKIE", cookie},
            {"SET_COOKIE", set_cookie},
            {"USER_AGENT", user_agent},
        };
        for (const auto& [key, value] : scalars) {
            line(key);
            line(value);
        }
        line("USER_AGENT_LIST");
        for (const auto& agent : user_agents) {
            line(agent);
        }
        line("PROXY_LIST");
        for (const auto& proxy : proxies) {
            line("0:0:1:" + proxy);
        }
        line("SEND_HEADER_LIST");
        for (const auto& rule : send_rules) {
            line(rule);
        }
        line("RECV_HEADER_LIST");
        for (const auto& rule : recv_rules) {
            line(rule);
        }
        line("END");
        for (const auto& extra : behind_end) {
            line(extra);
        }
        return QByteArray::fromStdString(out);
    }
};

// Records every message box instead of opening it, as "caption | text", while it lives;
// the rest of the window port stays as it was. A Yes/No/Cancel box gets `answer`.
class BoxRecorder {
  public:
    BoxRecorder() : saved_(tarnovex::window_port()) {
        current() = this;
        tarnovex::WindowPort port = saved_;
        port.message_box = [](const char* text, const char* caption, int kind) {
            BoxRecorder* self = current();
            std::lock_guard<std::mutex> hold(self->lock_);
            self->boxes_ << QString::fromUtf8(caption) + " | " + QString::fromUtf8(text);
            return kind == tarnovex::box_yes_no_cancel ? self->answer_ : 0;
        };
        tarnovex::install_window_port(port);
    }
    ~BoxRecorder() {
        tarnovex::install_window_port(saved_);
        current() = nullptr;
    }
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    QStringList boxes() const {
        std::lock_guard<std::mutex> hold(lock_);
        return boxes_;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(lock_);
        boxes_.clear();
    }
    void answer_with(int answer) {
        std::lock_guard<std::mutex> hold(lock_);
        answer_ = answer;
    }

    // The entry boxes() shows for a box of these text numbers.
    static QString box(int text_number, int caption_number) {
        return QString::fromUtf8(tarnovex::text(caption_number)) + " | " +
               QString::fromUtf8(tarnovex::text(text_number));
    }

  private:
    static BoxRecorder*& current() {
        static BoxRecorder* recorder = nullptr;
        return recorder;
    }

    tarnovex::WindowPort saved_;
    mutable std::mutex lock_;
    QStringList boxes_;
    int answer_ = tarnovex::answer_cancel;
};

// The output pane's text, its line breaks shown as "\n", the break that ends the last line
// included (the widget does not show it).
inline QString output_pane(const MainWindow& window) {
    auto* pane = window.control<QPlainTextEdit>(tarnovex::control::output_pane);
    if (pane == nullptr) {
        return {};
    }
    QString text = pane->toPlainText();
    const QString written = qt_port_pane_text(tarnovex::control::output_pane);
    if (written.endsWith(QLatin1Char('\n')) || written.endsWith(QLatin1Char('\r'))) {
        text += QLatin1Char('\n');
    }
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

// The report line of text `number` and a detail, as the output pane shows it.
inline QString report_line(int number, const QString& detail) {
    return QString::fromUtf8(tarnovex::text(number)) + ":" + detail + "\n";
}

// Runs `read` on the settings under the settings lock and returns its result.
template <class Read>
auto locked(Read read) {
    std::lock_guard<std::recursive_mutex> hold(tarnovex::settings_lock());
    return read(tarnovex::settings());
}

// Restores the program's time constants when the case ends.
struct TimingGuard {
    TimingGuard() = default;
    ~TimingGuard() { tarnovex::reset_timing(); }
    TimingGuard(const TimingGuard&) = delete;
    TimingGuard& operator=(const TimingGuard&) = delete;
};

// Holds the settings lock on a thread of its own until release() or the end of the case,
// so the window's workers time out while the window thread stays free.
class LockHolder {
  public:
    LockHolder() {
        thread_ = std::thread([this] {
            std::lock_guard<std::recursive_mutex> hold(tarnovex::settings_lock());
            std::unique_lock<std::mutex> wait(lock_);
            held_ = true;
            changed_.notify_all();
            changed_.wait(wait, [this] { return released_; });
        });
        std::unique_lock<std::mutex> wait(lock_);
        changed_.wait(wait, [this] { return held_; });
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    void release() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            released_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

}  // namespace command_tests
