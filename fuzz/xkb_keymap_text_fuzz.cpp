// A keymap as a Wayland compositor hands it over (XKB's text format, read up to its first NUL): it
// compiles or is refused, and a keymap that compiles answers for every character and layout with a
// chord whose keys are evdev codes of the keymap, never reading outside what it was given.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/gnome/xkb_text_keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavlo;
  auto keys = XkbTextKeys::fromText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!keys) return 0;
  for (char32_t c : {U'a', U'A', U'\n', U'ł', U'Ł', U'€', U'😀'}) {
    for (size_t layout = 0; layout <= keys->layouts(); ++layout) {
      const TypingStep step = keys->stepFor(c, layout);
      // Keycodes stop at 0xffffffff - 8 in XKB; an evdev code past it would have wrapped.
      if (step.kind == TypingStep::Kind::chord && step.chord.key > 0xffffffffu - 8) std::abort();
    }
    keys->stepFor(c, std::nullopt);
  }
  return 0;
}
