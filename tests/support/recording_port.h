#pragma once
// A window port that records what reached "the window", one line per call:
//   "control 1131 = Starting"
//   "limit 1004 = 32768"
//   "pane 1082 cut 0 + Starting Server. Port::8080\r\n"
//   "box 0 WSAGetLastError | 10038"
// and keeps each pane's text as the window would show it.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarnovex::testing {

class RecordingPort {
  public:
    // Installs the port (and forgets what was recorded before); uninstalls on destruction.
    RecordingPort();
    ~RecordingPort();
    RecordingPort(const RecordingPort&) = delete;
    RecordingPort& operator=(const RecordingPort&) = delete;

    std::vector<std::string> events() const;
    // The text a control or pane holds now ("" when never written).
    std::string control_text(int id) const;
    std::string pane_text(int id) const;
    // Boxes shown, as "caption | text".
    std::vector<std::string> boxes() const;
    // True when some event line contains `fragment`.
    bool saw(const std::string& fragment) const;
    // Waits until some event contains `fragment`; false on time-out.
    bool wait_for(const std::string& fragment,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    // Waits until the predicate over the events holds.
    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& predicate,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    void clear();
};

}  // namespace tarnovex::testing
