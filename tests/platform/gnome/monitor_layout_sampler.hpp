#pragma once
// Watches mutter's monitor layout while a test changes it: a thread of its own reads DisplayConfig's
// current state every period and again at once after each MonitorsChanged, so that a layout mutter
// shows only for a moment (its fall-back layout before the host's own is back) is caught. The test
// then asks what was seen: whether a monitor was ever switched on, which monitors were primary.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gnome/bus_connection.hpp"
#include "platform/gnome/mutter_display_state.hpp"

namespace tavlo::testkit {

// One read of the layout: the connectors switched on, with the primary one's and each one's scale.
struct SampledLayout {
  // When the read was sent: mutter answers in order, so a read sent after a change was answered shows
  // the change or a later layout.
  std::chrono::steady_clock::time_point at;
  std::vector<std::string> lit;
  std::string primary;
  std::vector<double> scales;  // per connector of `lit`
  std::vector<std::string> modes;  // "2560×1440", per connector of `lit`

  bool shows(const std::string& connector) const;
  double scaleOf(const std::string& connector) const;  // 0 when it is off
  std::string text() const;  // "Meta-0 1024×768@1 Meta-1 2560×1440@2*" (* the primary)
};

class MonitorLayoutSampler {
 public:
  // Samples the session bus of this process (its own connection) from now until stop(); returns once
  // the first layout is read.
  explicit MonitorLayoutSampler(std::chrono::milliseconds period = std::chrono::milliseconds(50));
  ~MonitorLayoutSampler();
  MonitorLayoutSampler(const MonitorLayoutSampler&) = delete;
  MonitorLayoutSampler& operator=(const MonitorLayoutSampler&) = delete;

  bool running() const { return bus_ != nullptr; }
  std::vector<SampledLayout> stop();
  // The samples taken so far.
  std::vector<SampledLayout> samples() const;
  // Waits until a layout read from now on is `wanted` (the first that is), or `limit` passed.
  std::optional<SampledLayout> awaitLayout(const std::function<bool(const SampledLayout&)>& wanted,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The samples, one a line, for a failure's message.
  static std::string describe(const std::vector<SampledLayout>& samples);

 private:
  void loop();

  const std::chrono::milliseconds period_;
  std::shared_ptr<BusConnection> bus_;
  uint64_t subscription_ = 0;

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  std::vector<SampledLayout> samples_;
  bool changed_ = false;
  bool stopping_ = false;

  std::thread thread_;
};

}  // namespace tavlo::testkit
