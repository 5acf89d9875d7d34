#include "platform/gnome/mutter_display_config.hpp"

#include "platform/gnome/mutter_remote_session.hpp"

namespace tavlo {
namespace {

// ApplyMonitorsConfig's method: 1 applies for this login session only, without saving it.
constexpr uint32_t kTemporaryMethod = 1;

}  // namespace

MutterDisplayConfig::MutterDisplayConfig(std::shared_ptr<BusConnection> bus) : bus_(std::move(bus)) {
  subscription_ = bus_->subscribe(
      {mutter::kDisplayConfigName, mutter::kDisplayConfigPath, mutter::kDisplayConfigName, "MonitorsChanged"},
      [this](const BusSignal&) {
        std::lock_guard lock(mutex_);
        ++changeStamp_;
        ++changes_;
        changed_.notify_all();
      });
}

MutterDisplayConfig::~MutterDisplayConfig() { bus_->unsubscribe(subscription_); }

MutterDisplayState MutterDisplayConfig::state(bool fresh, std::string* error) {
  uint64_t read = 0, stamp = 0;
  {
    std::lock_guard lock(mutex_);
    // The cache serves only while no change came after the read that filled it: a read of someone
    // else that is still under way does not make it current.
    if (!fresh && cachedStamp_ == changeStamp_) return cached_;
    stamp = changeStamp_;
    read = ++readsBegun_;
  }
  auto reply = bus_->call({mutter::kDisplayConfigName, mutter::kDisplayConfigPath, mutter::kDisplayConfigName,
                           "GetCurrentState"},
                          {}, error);
  MutterDisplayState state = reply ? MutterDisplayState::read(*reply) : MutterDisplayState{};
  std::lock_guard lock(mutex_);
  if (!reply) return state;
  // Two reads may cross: one that began before a change can return after a later read of the change.
  // What the later read found is kept.
  if (read > readStored_) {
    cached_ = state;
    readStored_ = read;
    cachedStamp_ = stamp;
  }
  return state;
}

uint64_t MutterDisplayConfig::changeCount() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

void MutterDisplayConfig::awaitChange(uint64_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return changes_ != seen; });
}

bool MutterDisplayConfig::apply(uint32_t serial, const MonitorsConfigPlan& plan, std::string* error) {
  auto reply = bus_->call(
      {mutter::kDisplayConfigName, mutter::kDisplayConfigPath, mutter::kDisplayConfigName, "ApplyMonitorsConfig"},
      [&](BusWriter& w) {
        w.u32(serial).u32(kTemporaryMethod);
        w.open('a', "(iiduba(ssa{sv}))");
        for (const auto& logical : plan.logicalMonitors) {
          w.open('r')
              .i32(static_cast<int32_t>(logical.x))
              .i32(static_cast<int32_t>(logical.y))
              .f64(logical.scale)
              .u32(logical.transform)
              .boolean(logical.primary);
          w.open('a', "(ssa{sv})");
          for (const auto& [connector, mode] : logical.monitors) w.open('r').text(connector).text(mode).options({}).close();
          w.close();
          w.close();
        }
        w.close();
        w.options({});
      },
      error, kApplyTimeoutMs);
  std::lock_guard lock(mutex_);
  ++changeStamp_;
  return reply.has_value();
}

bool MutterDisplayConfig::unanswered(const std::string& error) {
  // libdbus's names for a call that got no reply in time.
  for (const char* name : {"org.freedesktop.DBus.Error.NoReply", "org.freedesktop.DBus.Error.Timeout"}) {
    if (error.rfind(name, 0) == 0) return true;
  }
  return false;
}

}  // namespace tavlo
