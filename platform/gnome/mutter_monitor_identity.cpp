#include "platform/gnome/mutter_monitor_identity.hpp"

namespace tavlo {

// FNV-1a over the monitor's identity and connector.
DisplayId monitorId(const MutterMonitor& monitor) {
  uint32_t hash = 2166136261u;
  for (const std::string* part : {&monitor.vendor, &monitor.product, &monitor.serial, &monitor.connector}) {
    for (unsigned char c : *part) hash = (hash ^ c) * 16777619u;
    hash = (hash ^ 0xFFu) * 16777619u;  // a separator, so that ("ab", "c") differs from ("a", "bc")
  }
  hash &= ~kVirtualDisplayIdBase;
  return hash == 0 ? 1 : hash;
}

bool isScreenCastMonitor(const MutterMonitor& monitor) {
  // What mutter 43 names every monitor it makes for a screen-cast stream.
  return monitor.vendor == "MetaVendor" && monitor.product == "Virtual remote monitor";
}

}  // namespace tavlo
