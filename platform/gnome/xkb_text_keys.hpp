#pragma once
// How text is typed on a keyboard layout through key presses: for each character, the key that
// gives it and the modifier keys held for the level it is on (Shift, AltGr's third level, the fifth
// level), read from the compositor's own keymap in XKB's text format. Mutter's remote desktop types a
// keysym by itself only at the first two levels of the active layout and drops one the layout lacks;
// pressing the keys the keymap names gives every character the layout has, at any level, and nothing
// else.
//
// Only Shift and the level keys are ever held: a character that needs Control, Alt or the Super key, or
// a locked modifier (Caps Lock, Num Lock), is not taken from that level. Every chord is tried on the
// keymap before it is kept: pressed in that order on that layout, it gives that character.
//
// Immutable once made; any thread.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct xkb_keymap;

namespace tavlo {

// Keys in Linux evdev codes (the keymap's keycodes less 8), as mutter takes them.
struct KeyChord {
  uint32_t key = 0;
  std::vector<uint32_t> modifiers;  // pressed in this order before `key`, released in reverse after it
  friend bool operator==(const KeyChord&, const KeyChord&) = default;
};

// How one character goes out.
struct TypingStep {
  enum class Kind {
    chord,   // press `chord`
    keysym,  // several layouts and the active one unknown: mutter's own keysym typing finds it at
             // the first two levels of the active layout, or drops it (never types another character)
    missing  // no layout of the keymap has it where it can be typed
  };
  Kind kind = Kind::missing;
  KeyChord chord;
};

class XkbTextKeys {
 public:
  // A keymap in XKB's text format (at most kMaxKeymapBytes, up to its first NUL). Null, with why in
  // `error`, when it does not compile.
  static std::shared_ptr<const XkbTextKeys> fromText(std::string_view text, std::string* error = nullptr);
  // The keymap of these layouts ("pl", "us,pl") and variants under the evdev rules, from the system's
  // layout data.
  static std::shared_ptr<const XkbTextKeys> fromNames(const std::string& layouts, const std::string& variants = {},
                                                      std::string* error = nullptr);

  static constexpr size_t kMaxKeymapBytes = 1 << 20;

  size_t layouts() const { return layouts_.size(); }
  // Names of the layouts, in order ("Polish", …).
  const std::vector<std::string>& layoutNames() const { return names_; }
  // The names joined by commas, for the log.
  std::string layoutsText() const;

  // The chord that types `character` while layout `layout` is active; none when that layout lacks it.
  std::optional<KeyChord> chordIn(char32_t character, size_t layout) const;
  // A chord that types `character` whichever layout is active; none when there is no such chord.
  std::optional<KeyChord> chordInEveryLayout(char32_t character) const;
  // How to type `character` with layout `active` active, or with an unknown one (none).
  TypingStep stepFor(char32_t character, std::optional<size_t> active) const;

 private:
  struct Layout {
    std::map<char32_t, KeyChord> chords;
    // The level of the first key that has the character, in keycode order (mutter's own search).
    std::map<char32_t, uint32_t> firstLevel;
  };
  XkbTextKeys() = default;
  static std::shared_ptr<const XkbTextKeys> index(xkb_keymap* keymap);
  std::vector<Layout> layouts_;
  std::vector<std::string> names_;
  std::map<char32_t, KeyChord> common_;
};

// The character a text character is typed as: a line break is the Return key's.
char32_t typedCharacter(char32_t character);

}  // namespace tavlo
