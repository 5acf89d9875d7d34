#include "tests/platform/gnome/monitor_layout_sampler.hpp"

#include <sstream>
#include <utility>

#include "platform/gnome/mutter_remote_session.hpp"

namespace tavlo::testkit {

bool SampledLayout::shows(const std::string& connector) const {
  for (const auto& c : lit) {
    if (c == connector) return true;
  }
  return false;
}

double SampledLayout::scaleOf(const std::string& connector) const {
  for (size_t i = 0; i < lit.size(); ++i) {
    if (lit[i] == connector) return scales[i];
  }
  return 0;
}

std::string SampledLayout::text() const {
  std::ostringstream out;
  for (size_t i = 0; i < lit.size(); ++i) {
    out << (i ? " " : "") << lit[i] << " " << modes[i] << "@" << scales[i] << (lit[i] == primary ? "*" : "");
  }
  return out.str();
}

MonitorLayoutSampler::MonitorLayoutSampler(std::chrono::milliseconds period) : period_(period) {
  bus_ = BusConnection::openSession();
  if (!bus_) return;
  subscription_ = bus_->subscribe(
      {mutter::kDisplayConfigName, mutter::kDisplayConfigPath, mutter::kDisplayConfigName, "MonitorsChanged"},
      [this](const BusSignal&) {
        std::lock_guard lock(mutex_);
        changed_ = true;
        wake_.notify_all();
      });
  thread_ = std::thread([this] { loop(); });
  // The first layout is read before the test changes anything.
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, std::chrono::seconds(10), [this] { return !samples_.empty(); });
}

MonitorLayoutSampler::~MonitorLayoutSampler() { stop(); }

std::vector<SampledLayout> MonitorLayoutSampler::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  if (bus_ && subscription_) bus_->unsubscribe(std::exchange(subscription_, 0));
  return samples();
}

std::vector<SampledLayout> MonitorLayoutSampler::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

std::optional<SampledLayout> MonitorLayoutSampler::awaitLayout(const std::function<bool(const SampledLayout&)>& wanted,
                                                              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  size_t next = samples_.size();
  for (;;) {
    for (; next < samples_.size(); ++next) {
      if (samples_[next].at >= now && wanted(samples_[next])) return samples_[next];
    }
    if (wake_.wait_until(lock, deadline) == std::cv_status::timeout && next == samples_.size()) return std::nullopt;
  }
}

void MonitorLayoutSampler::loop() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, period_, [this] { return stopping_ || changed_; });
      if (stopping_) return;
      changed_ = false;
    }
    SampledLayout sample;
    sample.at = std::chrono::steady_clock::now();
    auto reply = bus_->call(
        {mutter::kDisplayConfigName, mutter::kDisplayConfigPath, mutter::kDisplayConfigName, "GetCurrentState"});
    if (!reply) continue;
    const MutterDisplayState state = MutterDisplayState::read(*reply);
    for (const auto& logical : state.logicalMonitors) {
      for (const auto& connector : logical.connectors) {
        sample.lit.push_back(connector);
        sample.scales.push_back(logical.scale);
        const MutterMonitor* monitor = state.monitor(connector);
        const MutterMode* mode = monitor ? monitor->currentMode() : nullptr;
        sample.modes.push_back(mode ? std::to_string(mode->width) + "×" + std::to_string(mode->height) : "?");
        if (logical.primary) sample.primary = connector;
      }
    }
    std::lock_guard lock(mutex_);
    samples_.push_back(std::move(sample));
    wake_.notify_all();
  }
}

std::string MonitorLayoutSampler::describe(const std::vector<SampledLayout>& samples) {
  std::ostringstream out;
  if (samples.empty()) return "(no samples)";
  const auto start = samples.front().at;

  for (const auto& sample : samples) {
    out << std::chrono::duration_cast<std::chrono::milliseconds>(sample.at - start).count() << " ms: " << sample.text()
        << "\n";
  }
  return out.str();
}

}  // namespace tavlo::testkit
