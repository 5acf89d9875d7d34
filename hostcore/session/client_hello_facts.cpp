#include "hostcore/session/client_hello_facts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "platform/runtime/checked_number.hpp"

namespace vela {

namespace {

const char* platformCaseName(Platform platform) {
  switch (platform) {
    case Platform::mac:
      return "mac";
    case Platform::iPhone:
      return "iPhone";
    case Platform::iPad:
      return "iPad";
    case Platform::vision:
      return "vision";
  }
  return "mac";
}

// Code points no one sees that still change what a text is: the default-ignorable ones ("Ani's\u200B
// phone" shows as "Ani's phone"), which include the direction marks and embeddings.
bool defaultIgnorable(uint32_t c) {
  return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
         (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF ||
         c == 0xFFA0 || (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
         (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

// The escaped character that starts at `at` (UTF-8): its code point and length, none for any other.
struct Escaped {
  uint32_t point;
  size_t length;
};
std::optional<Escaped> escapedAt(const std::string& text, size_t at) {
  auto byte = [&](size_t i) { return at + i < text.size() ? static_cast<uint8_t>(text[at + i]) : uint8_t(0); };
  const uint8_t lead = byte(0);
  size_t length = 0;
  uint32_t point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07;
  } else {
    return std::nullopt;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    point = (point << 6) | (byte(i) & 0x3F);
  }
  const bool c1 = point >= 0x80 && point <= 0x9F;  // C1 controls, NEL
  const bool separators = point == 0x2028 || point == 0x2029;
  if (c1 || separators || defaultIgnorable(point)) return Escaped{point, length};
  return std::nullopt;
}

int64_t evenAtLeast2(int64_t side) { return std::max<int64_t>(side & ~int64_t{1}, ClientHelloLimits::minSide); }

}  // namespace

std::string clientKeyOf(const ClientHello& hello) {
  if (!hello.deviceId.empty()) return hello.deviceId;
  return std::string(platformCaseName(hello.platform)) + "-" + hello.deviceName;
}

std::string linkDeviceKeyOf(const std::string& clientKey, uint8_t ifaceHint) {
  return clientKey + "#" + std::to_string(ifaceHint);
}

std::string shortKey(const std::string& clientKey) { return printableText(clientKey.substr(0, 8)); }

std::string printableText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == 0x7f) {
      out.push_back('?');
      at += 1;
    } else if (auto escaped = escapedAt(text, at)) {
      char written[16];
      std::snprintf(written, sizeof written, escaped->point > 0xFFFF ? "\\U%08X" : "\\u%04X",
                    static_cast<unsigned>(escaped->point));
      out += written;
      at += escaped->length;
    } else {
      out.push_back(text[at]);
      at += 1;
    }
  }
  return out;
}

std::string displayLabelFor(Platform platform) { return std::string("Tavlo ") + deviceLabel(platform); }

bool force1xAvailable(uint16_t windowPxW, uint16_t windowPxH) {
  return windowPxW <= ClientHelloLimits::force1xMaxWindowSide && windowPxH <= ClientHelloLimits::force1xMaxWindowSide;
}

double physicalFactorOf(const ClientHello& hello) {
  if (hello.maxDecodePxW >= ClientHelloLimits::maxSide || hello.windowPxW == 0 || hello.windowPxH == 0) return 1.0;
  // A client that names no decode limit (0) has not said its panel is smaller than its window.
  if (hello.maxDecodePxW == 0 || hello.maxDecodePxH == 0) return 1.0;
  double rW = double(hello.maxDecodePxW) / double(hello.windowPxW);
  double rH = double(hello.maxDecodePxH) / double(hello.windowPxH);
  return std::min({rW, rH, 1.0});
}

double macScaleFor(uint16_t backingScalePercent) { return backingScalePercent <= 100 ? 2.0 : 1.0; }

double clampedDeviceScale(double scale) {
  if (std::isnan(scale)) return 1.0;
  return std::min(std::max(scale, 1.0), 2.0);
}

int64_t displaySideOf(uint16_t windowSide) {
  return evenAtLeast2(std::min<int64_t>(windowSide, ClientHelloLimits::maxSide));
}

std::pair<int64_t, int64_t> fitWithin(int64_t w, int64_t h, int64_t maxW, int64_t maxH) {
  double ratio = 1.0;
  if (maxW > 0 && w > maxW) ratio = std::min(ratio, double(maxW) / double(w));
  if (maxH > 0 && h > maxH) ratio = std::min(ratio, double(maxH) / double(h));
  if (ratio >= 1.0) return {w, h};
  return {evenAtLeast2(tavlo::truncateSaturating<int64_t>(double(w) * ratio)),
          evenAtLeast2(tavlo::truncateSaturating<int64_t>(double(h) * ratio))};
}

}  // namespace vela
