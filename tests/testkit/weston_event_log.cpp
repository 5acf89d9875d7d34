#include "tests/testkit/weston_event_log.hpp"

#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <sstream>

namespace tavlo::testkit {

std::u32string westonPressedCharacters(const std::string& log) {
  std::u32string typed;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    unsigned key = 0, keysym = 0;
    char state[16] = {};
    const size_t at = line.find("key: ");
    if (at == std::string::npos ||
        std::sscanf(line.c_str() + at, "key: %u, unicode: %u, state: %15[a-z]", &key, &keysym, state) != 3 ||
        std::string(state) != "pressed") {
      continue;
    }
    if (const char32_t character = xkb_keysym_to_utf32(keysym)) typed.push_back(character);
  }
  return typed;
}

std::string codePointsText(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X ", static_cast<unsigned>(c));
    out += code;
  }
  return out;
}

}  // namespace tavlo::testkit
