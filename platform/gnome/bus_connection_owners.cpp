// Following the owners of well-known names, and the bus's own end. Mutter's services (ScreenCast,
// RemoteDesktop, DisplayConfig) go with the compositor and come back with a new unique name when the
// shell restarts: signals are matched against each name's owner of the moment, never against the one
// it had when the subscription was made.
#include <dbus/dbus.h>

#include <utility>

#include "platform/gnome/bus_connection.hpp"

namespace tavlo {

void BusConnection::follow(const std::string& name) {
  // Unique names never change hands; the bus daemon's own name is its own.
  if (name.empty() || name[0] == ':' || name == DBUS_SERVICE_DBUS) return;
  {
    std::lock_guard lock(mutex_);
    if (owners_.count(name)) return;
    owners_[name] = "";
  }
  // Asked before the owner is read, so that no change falls between the two.
  const std::string rule = matchRule({DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameOwnerChanged", name});
  dbus_bus_add_match(connection_, rule.c_str(), nullptr);
  auto owner = call({DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner"},
                    [&](BusWriter& w) { w.text(name); });
  std::lock_guard lock(mutex_);
  // A change seen meanwhile is newer than the answer.
  if (owners_[name].empty() && owner && !owner->empty()) owners_[name] = owner->front().asText();
}

void BusConnection::noteOwnerChange(const BusSignal& signal, const std::string& sender) {
  if (sender != DBUS_SERVICE_DBUS || signal.member != "NameOwnerChanged" || signal.interface != DBUS_INTERFACE_DBUS ||
      signal.arguments.size() < 3) {
    return;
  }
  const std::string name = signal.arguments[0].asText();
  std::lock_guard lock(mutex_);
  auto it = owners_.find(name);
  if (it != owners_.end()) it->second = signal.arguments[2].asText();
}

bool BusConnection::senderMatches(const std::string& wanted, const std::string& sender) const {
  if (wanted.empty() || wanted == sender) return true;
  if (wanted[0] == ':') return false;
  auto it = owners_.find(wanted);  // under mutex_, held by the caller
  return it != owners_.end() && !it->second.empty() && it->second == sender;
}

uint64_t BusConnection::followOwner(const std::string& name,
                                    std::function<void(const std::string& owner)> handler) {
  follow(name);
  return subscribe({DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameOwnerChanged", name},
                   [handler = std::move(handler)](const BusSignal& signal) {
                     if (signal.arguments.size() >= 3) handler(signal.arguments[2].asText());
                   });
}

std::string BusConnection::ownerOf(const std::string& name) {
  follow(name);
  std::lock_guard lock(mutex_);
  auto it = owners_.find(name);
  return it == owners_.end() ? name : it->second;
}

void BusConnection::setOnDisconnected(std::function<void()> handler) {
  bool goneAlready = false;
  {
    std::lock_guard lock(mutex_);
    goneAlready = disconnected_;
    if (!goneAlready) onDisconnected_ = std::move(handler);
  }
  // A bus that went before the handler was set is told at once.
  if (goneAlready && handler) handler();
}

void BusConnection::noteDisconnected() {
  std::function<void()> tell;
  {
    std::lock_guard lock(mutex_);
    if (disconnected_) return;
    disconnected_ = true;
    tell = std::exchange(onDisconnected_, nullptr);
  }
  if (tell) tell();
}

}  // namespace tavlo
