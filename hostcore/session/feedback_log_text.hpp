#pragma once
// Numbers as the adaptation's log lines write them.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/runtime/checked_number.hpp"

namespace vela::feedback_text {

// `decimals` places; a value that is not finite reads as 0.
inline std::string fixed(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, std::isfinite(value) ? value : 0.0);
  return text;
}
inline std::string str(int64_t value) { return std::to_string(value); }
inline int64_t asInt(double value) { return tavlo::truncateSaturating<int64_t>(value); }

}  // namespace vela::feedback_text
