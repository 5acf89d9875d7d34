#pragma once
// How the GNOME display system names mutter's monitors. A physical monitor's id is drawn from its
// identity (vendor, product, serial number) and its connector: the same monitor on the same connector
// gets the same id in every run, so that a list of switched-off displays kept by a run that crashed
// still names it. Moved to another connector or a dock, it gets another id; its identity without the
// connector finds it there. The host's own virtual displays have the top bit set, which ids drawn from
// an identity never have.
//
// Pure.
#include <string>

#include "platform/display/display_system.hpp"
#include "platform/gnome/mutter_display_state.hpp"

namespace tavlo {

inline constexpr DisplayId kVirtualDisplayIdBase = 0x80000000u;

struct MonitorIdentity {
  std::string vendor;
  std::string product;
  std::string serial;

  static MonitorIdentity of(const MutterMonitor& monitor) { return {monitor.vendor, monitor.product, monitor.serial}; }
  friend bool operator==(const MonitorIdentity&, const MonitorIdentity&) = default;
};

// The monitor's id: never 0, never with the top bit set.
DisplayId monitorId(const MutterMonitor& monitor);

// A virtual monitor mutter made for a screen-cast stream (RecordVirtual), this program's or another's.
bool isScreenCastMonitor(const MutterMonitor& monitor);

}  // namespace tavlo
