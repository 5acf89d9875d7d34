#pragma once
// The layout the host holds on mutter while one of its virtual monitors is shown: the monitors it
// switched off stay off, its virtual monitors keep the scale it gave them, and the monitor it made
// primary stays primary.
//
// mutter lays its monitors out anew on its own: when a virtual monitor takes a new size (its stream
// was negotiated again), when a monitor is plugged in or out. It then falls back to a layout of its own
// (a stored one for that set of monitors, else all of them side by side at their default scale), which
// switches the physical monitors on again and may drop the virtual monitor's scale. The host's
// temporary layout is never the one it falls back to, so the host puts its own back at once, in one
// complete layout: these are the changes that do it.
//
// Pure: tests check it without a compositor.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/gnome/monitors_config_plan.hpp"
#include "platform/gnome/mutter_display_state.hpp"

namespace tavlo {

struct HeldMonitorLayout {
  std::set<std::string> off;             // connectors the host switched off
  std::map<std::string, double> scales;  // the host's virtual monitors, with the scale it gave each
  std::string primary;                   // the connector the host made primary; empty: none

  bool empty() const { return off.empty() && scales.empty() && primary.empty(); }
};

// The changes that bring `state` back to `held`; none when it holds already. Nothing is held while none
// of the host's virtual monitors is on: without it the desktop needs the others as mutter shows them.
std::vector<MonitorChange> changesToHold(const MutterDisplayState& state, const HeldMonitorLayout& held);

}  // namespace tavlo
