#include "platform/gnome/gnome_session_awake.hpp"

#include <utility>

#include "platform/gnome/mutter_remote_session.hpp"

namespace tavlo {
namespace {

constexpr const char* kAppId = "tavlo-host";
constexpr const char* kReason = "klient Tavlo połączony";
// mutter's power-save modes: 0 on, 3 off.
constexpr int32_t kPowerSaveOn = 0;

}  // namespace

GnomeSessionAwake::GnomeSessionAwake(std::shared_ptr<BusConnection> bus, LogSink log)
    : bus_(std::move(bus)), log_(log ? std::move(log) : SystemLog::sink()), queue_("tl.gnome.awake") {}

GnomeSessionAwake::~GnomeSessionAwake() {
  queue_.post([this] { holdOnQueue(false); });
  queue_.shutdown();
}

void GnomeSessionAwake::hold(bool awake) {
  queue_.post([this, awake] { holdOnQueue(awake); });
}

void GnomeSessionAwake::holdOnQueue(bool awake) {
  if (awake == cookie_.has_value()) return;
  std::string error;
  if (!awake) {
    const uint32_t cookie = *std::exchange(cookie_, std::nullopt);
    if (!bus_->call({gnome::kSessionManagerName, gnome::kSessionManagerPath, gnome::kSessionManagerName, "Uninhibit"},
                    [cookie](BusWriter& w) { w.u32(cookie); }, &error)) {
      log_("☕️ gnome-session nie zdjął blokady bezczynności (" + error + ")");
    }
    return;
  }
  const auto reply =
      bus_->call({gnome::kSessionManagerName, gnome::kSessionManagerPath, gnome::kSessionManagerName, "Inhibit"},
                 [](BusWriter& w) { w.text(kAppId).u32(0).text(kReason).u32(gnome::kInhibitIdle); }, &error);
  if (!reply || reply->empty() || reply->front().kind != BusValue::Kind::integer) {
    log_("☕️ gnome-session odmówił blokady bezczynności (" + (reply ? std::string("bez ciasteczka") : error) + ")");
    return;
  }
  cookie_ = static_cast<uint32_t>(reply->front().asInt());
  log_("☕️ gnome-session: blokada bezczynności na czas sesji klienta");
}

void GnomeSessionAwake::wake() {
  queue_.post([this] {
    std::string error;
    const bool set = bus_->call({mutter::kDisplayConfigName, mutter::kDisplayConfigPath, "org.freedesktop.DBus.Properties",
                                 "Set"},
                                [](BusWriter& w) {
                                  w.text(mutter::kDisplayConfigName).text("PowerSaveMode").variant(kPowerSaveOn);
                                },
                                &error)
                         .has_value();
    if (!set) log_("☕️ mutter nie włączył monitorów (" + error + ")");
  });
}

void GnomeSessionAwake::settle() { queue_.drainWithin(std::chrono::seconds(10)); }


}  // namespace tavlo
