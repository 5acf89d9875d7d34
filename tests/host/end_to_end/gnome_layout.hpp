#pragma once
// What the tests of the built host on a GNOME compositor read of its layout: each shown connector with
// its place, scale and whether it is primary (DisplayConfig's logical monitors), and a text of it for a
// failure message.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gnome/mutter_display_config.hpp"

namespace tavlo::endtoend {

struct Shown {
  std::string connector;
  int64_t x = 0, y = 0;
  double scale = 1;
  bool primary = false;
  friend bool operator==(const Shown&, const Shown&) = default;
};

inline std::vector<Shown> layoutOf(MutterDisplayConfig& config) {
  std::vector<Shown> shown;
  for (const auto& logical : config.state(true).logicalMonitors) {
    for (const auto& connector : logical.connectors) {
      shown.push_back({connector, logical.x, logical.y, logical.scale, logical.primary});
    }
  }
  return shown;
}

inline std::string describe(const std::vector<Shown>& layout) {
  std::string text;
  for (const auto& s : layout) {
    text += s.connector + "@" + std::to_string(s.x) + "," + std::to_string(s.y) + " x" + std::to_string(s.scale) +
            (s.primary ? " primary" : "") + "; ";
  }
  return text;
}

}  // namespace tavlo::endtoend
