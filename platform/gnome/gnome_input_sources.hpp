#pragma once
// Which layout of the session's keymap GNOME Shell has active. The compositor tells only the client
// with the keyboard focus; GNOME Shell 43 builds the keymap from the user's input sources
// (org.gnome.desktop.input-sources): their layouts in groups of three, in the order of the sources, the
// layout of the user's language added to each group, and the current source's group loaded with the
// current source's place in it locked. The current source is the first of the most recently used ones
// that is still a source (the first source when none is). So the active layout follows from the
// settings, and the keymap's own layout names confirm it: a guess they do not confirm is none.
//
// Sources of an input method (IBus) or chosen per window leave the active layout unknown.
//
// Opening it keeps GLib's shared session bus connection (dconf's) from ending the process when the
// session bus goes.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/gnome/xkb_text_keys.hpp"

typedef struct _GSettings GSettings;
typedef struct _GDBusConnection GDBusConnection;

namespace tavlo {

struct InputSource {
  std::string type;  // "xkb", "ibus"
  std::string id;    // "pl", "de+nodeadkeys", an IBus engine
  friend bool operator==(const InputSource&, const InputSource&) = default;
};

// The current source and its layout's place in the shell's keymap; none when the sources do not say.
struct ShellLayout {
  InputSource source;
  size_t index = 0;
};
std::optional<ShellLayout> shellActiveLayout(const std::vector<InputSource>& sources,
                                             const std::vector<InputSource>& recentlyUsed, bool perWindow);

class GnomeInputSources {
 public:
  // Null when the settings' schema is not installed.
  static std::unique_ptr<GnomeInputSources> open();
  ~GnomeInputSources();
  GnomeInputSources(const GnomeInputSources&) = delete;
  GnomeInputSources& operator=(const GnomeInputSources&) = delete;

  // The active layout of `keys` as the settings say now, confirmed by its name; none otherwise.
  std::optional<size_t> activeLayout(const XkbTextKeys& keys);

 private:
  GnomeInputSources(GSettings* settings, GDBusConnection* sessionBus) : settings_(settings), sessionBus_(sessionBus) {}
  // The name XKB gives the layout of an "xkb" source ("Polish" for "pl").
  const std::string& layoutName(const std::string& id);

  std::mutex mutex_;  // guards the settings object and the names
  GSettings* const settings_;
  GDBusConnection* const sessionBus_;  // GLib's shared one, kept while dconf may use it (null: none)
  std::map<std::string, std::string> names_;
};

}  // namespace tavlo
