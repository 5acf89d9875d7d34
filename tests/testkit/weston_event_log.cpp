#include "tests/testkit/weston_event_log.hpp"

#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <sstream>
#include <thread>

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

bool westonTypedEventually(const ChildProcess& application, const std::u32string& text,
                           std::chrono::milliseconds within, const std::function<void()>& eachTurn) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (true) {
    if (westonPressedCharacters(application.log()).ends_with(text)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (eachTurn) eachTurn();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string westonKeysReport(const ChildProcess& application) {
  const std::string log = application.log();
  std::string out = "the keys gave:";
  for (char32_t c : westonPressedCharacters(log)) {
    char code[16];
    std::snprintf(code, sizeof code, " U+%04X", static_cast<unsigned>(c));
    out += code;
  }
  return out + "\n" + log;
}

}  // namespace tavlo::testkit
