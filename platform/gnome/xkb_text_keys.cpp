#include "platform/gnome/xkb_text_keys.hpp"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "platform/runtime/run_apart.hpp"

namespace tavlo {
namespace {

template <typename T, void (*Unref)(T*)>
struct Unreffer {
  void operator()(T* p) const { Unref(p); }
};
using Context = std::unique_ptr<xkb_context, Unreffer<xkb_context, xkb_context_unref>>;
using Keymap = std::unique_ptr<xkb_keymap, Unreffer<xkb_keymap, xkb_keymap_unref>>;
using State = std::unique_ptr<xkb_state, Unreffer<xkb_state, xkb_state_unref>>;

// The keymap's keycodes are evdev codes plus 8; none past the last evdev code (KEY_MAX) can be sent.
constexpr xkb_keycode_t kEvdevOffset = 8;
constexpr xkb_keycode_t kLastKeycode = 0x2ff + kEvdevOffset;
constexpr size_t kMaxMaskChoices = 16;

// The evdev keycodes file's keys that no keyboard has (<LVL3>, <MDSW>, <ALT>, <META>, <SUPR>, <HYPR>):
// they carry a level key's modifier in the keymap, but a real key is held for it where there is one.
bool virtualKey(xkb_keycode_t keycode) { return keycode == 92 || (keycode >= 203 && keycode <= 207); }

// The keys a chord may hold: Shift and the level keys. Control, Alt and Super would make shortcuts.
bool levelKeysym(xkb_keysym_t keysym) {
  return keysym == XKB_KEY_Shift_L || keysym == XKB_KEY_Shift_R || keysym == XKB_KEY_ISO_Level3_Shift ||
         keysym == XKB_KEY_ISO_Level5_Shift;
}

xkb_keycode_t lastKeycode(xkb_keymap* keymap) { return std::min(xkb_keymap_max_keycode(keymap), kLastKeycode); }

// A keymap that does not compile is reported by its caller: libxkbcommon's own lines stay out of the log.
void quiet(xkb_context*, xkb_log_level, const char*, va_list) {}

Context newContext() {
  Context context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (context) xkb_context_set_log_fn(context.get(), quiet);
  return context;
}

// `text` compiled; null when it does not compile.
Keymap compiled(std::string_view text) {
  Context context = newContext();
  if (!context) return nullptr;
  return Keymap(xkb_keymap_new_from_buffer(context.get(), text.data(), text.size(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                           XKB_KEYMAP_COMPILE_NO_FLAGS));
}

// A keymap as libxkbcommon writes it back has its includes resolved: larger than the text it came from.
constexpr size_t kMaxWrittenKeymapBytes = 8 * XkbTextKeys::kMaxKeymapBytes;
constexpr std::chrono::milliseconds kCompileApartWithin{10'000};

// The offset of the first `word` in `text` at or after `from`, letters in any case (XKB's keywords are).
size_t findWord(std::string_view text, std::string_view word, size_t from) {
  const auto lower = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; };
  const auto found = std::search(text.begin() + static_cast<std::ptrdiff_t>(std::min(from, text.size())), text.end(),
                                 word.begin(), word.end(), lower);
  return found == text.end() ? std::string_view::npos : static_cast<size_t>(found - text.begin());
}

// Whether every number assigned in the keymap's keycodes sections (`<AE01> = 10;`, `maximum = 708;`) is
// an evdev key's. libxkbcommon sizes its key table by the largest keycode and stops the process (an
// assertion) on one near 2^32, so such a keymap is refused before it is compiled.
bool keycodesInRange(std::string_view text) {
  for (size_t at = findWord(text, "xkb_keycodes", 0); at != std::string_view::npos;
       at = findWord(text, "xkb_keycodes", at + 1)) {
    int depth = 0;
    for (size_t i = text.find('{', at); i < text.size(); ++i) {
      if (text[i] == '{') ++depth;
      if (text[i] == '}' && --depth == 0) break;
      if (text[i] != '=') continue;
      size_t digit = i + 1;
      while (digit < text.size() && std::isspace(static_cast<unsigned char>(text[digit]))) ++digit;
      const bool hex = text.substr(digit, 2) == "0x" || text.substr(digit, 2) == "0X";
      if (hex) digit += 2;
      uint64_t value = 0;
      for (; digit < text.size() && std::isxdigit(static_cast<unsigned char>(text[digit])); ++digit) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[digit])));
        if (!hex && !std::isdigit(static_cast<unsigned char>(c))) break;
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10);
        if (value > kLastKeycode) return false;
      }
    }
  }
  return true;
}

// A state of `keymap` with layout `layout` active and nothing pressed.
State stateIn(xkb_keymap* keymap, xkb_layout_index_t layout) {
  State state(xkb_state_new(keymap));
  if (state) xkb_state_update_mask(state.get(), 0, 0, 0, 0, 0, layout);
  return state;
}

// What the chord gives on `layout`: the character of its key with its modifiers held; 0 for none.
char32_t typedBy(xkb_keymap* keymap, xkb_layout_index_t layout, xkb_keycode_t key,
                 const std::vector<xkb_keycode_t>& modifiers) {
  State state = stateIn(keymap, layout);
  if (!state) return 0;
  for (xkb_keycode_t modifier : modifiers) xkb_state_update_key(state.get(), modifier, XKB_KEY_DOWN);
  return xkb_state_key_get_utf32(state.get(), key);
}

// For each modifier the layout's level keys set alone, the key that sets it (a real key before a
// virtual one, then the lowest keycode).
std::map<xkb_mod_index_t, xkb_keycode_t> levelKeysOf(xkb_keymap* keymap, xkb_layout_index_t layout) {
  std::map<xkb_mod_index_t, xkb_keycode_t> keys;
  for (bool virtualToo : {false, true}) {
    for (xkb_keycode_t keycode = xkb_keymap_min_keycode(keymap); keycode <= lastKeycode(keymap); ++keycode) {
      if (keycode <= kEvdevOffset || virtualKey(keycode) != virtualToo) continue;
      const xkb_keysym_t* syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(keymap, keycode, layout, 0, &syms) != 1 || !levelKeysym(syms[0])) continue;
      State state = stateIn(keymap, layout);
      if (!state) continue;
      xkb_state_update_key(state.get(), keycode, XKB_KEY_DOWN);
      const xkb_mod_mask_t mods = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED);
      // One modifier, held while the key is: a lock or latch (Caps Lock, a level lock) is no level key.
      if (mods == 0 || (mods & (mods - 1)) != 0) continue;
      const auto index = static_cast<xkb_mod_index_t>(__builtin_ctz(mods));
      keys.emplace(index, keycode);
    }
  }
  return keys;
}

// The modifier keys that set every modifier of `mask`; none when one has no level key.
std::optional<std::vector<xkb_keycode_t>> keysFor(xkb_mod_mask_t mask,
                                                  const std::map<xkb_mod_index_t, xkb_keycode_t>& levelKeys) {
  std::vector<xkb_keycode_t> keys;
  for (xkb_mod_index_t index = 0; index < 32; ++index) {
    if (!(mask & (xkb_mod_mask_t{1} << index))) continue;
    const auto found = levelKeys.find(index);
    if (found == levelKeys.end()) return std::nullopt;
    keys.push_back(found->second);
  }
  return keys;
}

KeyChord evdevChord(xkb_keycode_t key, const std::vector<xkb_keycode_t>& modifiers) {
  KeyChord chord{key - kEvdevOffset, {}};
  for (xkb_keycode_t modifier : modifiers) chord.modifiers.push_back(modifier - kEvdevOffset);
  return chord;
}

std::vector<xkb_keycode_t> keymapKeys(const KeyChord& chord) {
  std::vector<xkb_keycode_t> keys;
  for (uint32_t modifier : chord.modifiers) keys.push_back(modifier + kEvdevOffset);
  return keys;
}

}  // namespace

char32_t typedCharacter(char32_t character) { return character == U'\n' ? U'\r' : character; }

std::shared_ptr<const XkbTextKeys> XkbTextKeys::fromText(std::string_view text, std::string* error) {
  // The compositor sends the text with a closing NUL; anything after a NUL is not the keymap.
  text = text.substr(0, std::min(text.find('\0'), text.size()));
  if (text.size() > kMaxKeymapBytes) {
    if (error) *error = "the keymap has " + std::to_string(text.size()) + " bytes";
    return nullptr;
  }
  if (!keycodesInRange(text)) {
    if (error) *error = "the keymap names keycodes past the last evdev key";
    return nullptr;
  }
  // libxkbcommon's parser stops the process on some malformed keymaps (1.5 writes through a null list
  // when a key's body opens with a comma), and this text is another process's: it is compiled first in a
  // child of ours, which hands it back as libxkbcommon itself writes keymaps. Only that text, which no
  // error path of the parser meets, is compiled here.
  const ApartResult written = runApart(
      [text]() -> std::optional<std::string> {
        Keymap keymap = compiled(text);
        if (!keymap) return std::nullopt;
        char* canonical = xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
        if (!canonical) return std::nullopt;
        std::string out(canonical);
        std::free(canonical);
        return out;
      },
      kMaxWrittenKeymapBytes, kCompileApartWithin);
  if (!written.output) {
    if (error) *error = written.error.empty() ? "the keymap does not compile" : "the keymap does not compile (" + written.error + ")";
    return nullptr;
  }
  Keymap keymap = compiled(*written.output);
  if (!keymap) {
    if (error) *error = "the keymap does not compile";
    return nullptr;
  }
  return index(keymap.get());
}

std::shared_ptr<const XkbTextKeys> XkbTextKeys::fromNames(const std::string& layouts, const std::string& variants,
                                                          std::string* error) {
  Context context = newContext();
  const xkb_rule_names names{"evdev", "pc105", layouts.c_str(), variants.c_str(), ""};
  Keymap keymap(context ? xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr);
  if (!keymap) {
    if (error) *error = "no keymap for layouts \"" + layouts + "\"";
    return nullptr;
  }
  return index(keymap.get());
}

std::shared_ptr<const XkbTextKeys> XkbTextKeys::index(xkb_keymap* keymap) {
  std::shared_ptr<XkbTextKeys> keys(new XkbTextKeys());
  const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap);
  for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
    const char* name = xkb_keymap_layout_get_name(keymap, layout);
    keys->names_.emplace_back(name ? name : "");
    Layout& table = keys->layouts_.emplace_back();
    const auto levelKeys = levelKeysOf(keymap, layout);
    for (xkb_keycode_t keycode = xkb_keymap_min_keycode(keymap); keycode <= lastKeycode(keymap); ++keycode) {
      if (keycode <= kEvdevOffset) continue;
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, keycode, layout);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap, keycode, layout, level, &syms) != 1) continue;
        const char32_t character = xkb_keysym_to_utf32(syms[0]);
        if (character == 0) continue;
        table.firstLevel.emplace(character, level);
        if (virtualKey(keycode)) continue;
        std::array<xkb_mod_mask_t, kMaxMaskChoices> masks{};
        const size_t choices = xkb_keymap_key_get_mods_for_level(keymap, keycode, layout, level, masks.data(), masks.size());
        for (size_t choice = 0; choice < choices; ++choice) {
          const auto modifiers = keysFor(masks[choice], levelKeys);
          if (!modifiers || typedBy(keymap, layout, keycode, *modifiers) != character) continue;
          KeyChord chord = evdevChord(keycode, *modifiers);
          auto [found, added] = table.chords.emplace(character, chord);
          // The fewest modifiers win; among equals the lowest keycode (the main block before the keypad).
          if (!added && chord.modifiers.size() < found->second.modifiers.size()) found->second = std::move(chord);
        }
      }
    }
  }
  // A chord that gives the same character on every layout is safe while the active one is unknown.
  for (const Layout& table : keys->layouts_) {
    for (const auto& [character, chord] : table.chords) {
      if (keys->common_.contains(character)) continue;
      bool everywhere = true;
      for (xkb_layout_index_t layout = 0; layout < layouts && everywhere; ++layout) {
        everywhere = typedBy(keymap, layout, chord.key + kEvdevOffset, keymapKeys(chord)) == character;
      }
      if (everywhere) keys->common_.emplace(character, chord);
    }
  }
  return keys;
}

std::string XkbTextKeys::layoutsText() const {
  std::string text;
  for (const auto& name : names_) text += (text.empty() ? "" : ", ") + name;
  return text;
}

std::optional<KeyChord> XkbTextKeys::chordIn(char32_t character, size_t layout) const {
  if (layout >= layouts_.size()) return std::nullopt;
  const auto found = layouts_[layout].chords.find(typedCharacter(character));
  return found == layouts_[layout].chords.end() ? std::nullopt : std::optional<KeyChord>(found->second);
}

std::optional<KeyChord> XkbTextKeys::chordInEveryLayout(char32_t character) const {
  const auto found = common_.find(typedCharacter(character));
  return found == common_.end() ? std::nullopt : std::optional<KeyChord>(found->second);
}

TypingStep XkbTextKeys::stepFor(char32_t character, std::optional<size_t> active) const {
  if (layouts_.size() == 1) active = 0;
  if (active && *active >= layouts_.size()) active.reset();  // a layout this keymap does not have
  std::optional<KeyChord> chord = active ? chordIn(character, *active) : chordInEveryLayout(character);
  if (chord) return {TypingStep::Kind::chord, std::move(*chord)};
  if (active) return {};
  // Several layouts, the active one unknown: mutter's keysym typing may be left the character when
  // every layout that has it has it at its first two levels (where mutter presses Shift itself).
  bool somewhere = false;
  for (const Layout& table : layouts_) {
    const auto found = table.firstLevel.find(typedCharacter(character));
    if (found == table.firstLevel.end()) continue;
    if (found->second > 1) return {};
    somewhere = true;
  }
  return somewhere ? TypingStep{TypingStep::Kind::keysym, {}} : TypingStep{};
}

}  // namespace tavlo
