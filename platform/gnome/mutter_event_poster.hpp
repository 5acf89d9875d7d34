#pragma once
// Posts input events into a GNOME desktop through mutter's remote-desktop sessions: the session of
// the virtual display an event lands on (mutter takes input only from a session with a screen-cast
// session linked to it, and only for its own streams).
//
// Pointer positions go to the display's stream in its pictures' pixels; buttons and keys as evdev
// codes (keys found by the HID usage each event names, Command as Super); modifier changes press and
// release the modifier keys themselves; text is typed character by character through the keys the
// session's keymap has for it (the key, with Shift or the level keys its level needs); a character no
// layout has is skipped (mutter offers no spare key to bind it to), logged once, never replaced by
// another one; without a keymap to read it goes to mutter as a keysym; scroll
// distances go to mutter as smooth scrolling in pixels (a trackpad's, so applications scroll as far as
// the client did, a fraction of a wheel click too). Keys and scrolls go through the session of the
// display the pointer was last on. Pencil pressure, tilt and gestures do not pass this
// interface: tablet events act as plain pointer events and gestures are dropped.
//
// The pointer's position is the one mutter describes in the stream's cursor metadata, or else the one
// last posted. Events for a display that is gone, or with no display under them, are dropped.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/gnome/mutter_display_system.hpp"
#include "platform/gnome/gnome_input_sources.hpp"
#include "platform/gnome/screen_cast_frames.hpp"
#include "platform/gnome/wayland_keymap_watch.hpp"
#include "platform/input/clicking_event_poster.hpp"

namespace tavlo {

class MutterEventPoster final : public ClickingEventPoster {
 public:
  // `keymap` gives the session's keymap for typing text (null: text goes to mutter as keysyms), and
  // `inputSources` which of its layouts is active where the compositor does not say.
  MutterEventPoster(std::shared_ptr<MutterDisplaySystem> displays, std::shared_ptr<ScreenCastFrames> frames,
                    std::shared_ptr<BusConnection> bus, std::shared_ptr<WaylandKeymapWatch> keymap = nullptr,
                    std::shared_ptr<GnomeInputSources> inputSources = nullptr);

  void flush() override;
  std::optional<ScreenRect> displayBounds(uint32_t displayID) override;
  std::optional<ScreenPoint> cursorPosition() override;
  void warpCursor(ScreenPoint point, uint32_t displayID) override;
  bool hasPermission() override;
  bool requestPermission() override { return hasPermission(); }
  bool carriesTabletData() const override { return false; }
  bool carriesGestures() const override { return false; }

 private:
  void typeText(std::u16string_view text) override;
  void pressKey(uint16_t hidUsage, bool down) override;
  void movePointer(ScreenPoint point, uint32_t displayID) override { moveTo(point, displayID); }
  void pressButton(uint8_t mouseButton, bool down, ScreenPoint point, uint32_t displayID) override;
  void scrollPixels(int32_t vertical, int32_t horizontal) override;
  // Moves the pointer there; the session it went through, or null when no display takes it.
  std::shared_ptr<MutterRemoteSession> moveTo(ScreenPoint point, uint32_t displayID);
  std::shared_ptr<MutterRemoteSession> keyboardSession();
  void typeChord(MutterRemoteSession& session, const KeyChord& chord);
  // Whether to ask mutter for the seat's keyboard (and so its keymap) now: at most every 10 s.
  bool keymapAskDue();
  // Says once per character (and once for a missing keymap) why it was not typed as asked.
  void noteOnce(char32_t character, const std::string& line);

  const std::shared_ptr<MutterDisplaySystem> displays_;
  const std::shared_ptr<ScreenCastFrames> frames_;
  const std::shared_ptr<BusConnection> bus_;
  const std::shared_ptr<WaylandKeymapWatch> keymap_;
  const std::shared_ptr<GnomeInputSources> inputSources_;

  std::mutex mutex_;  // guards the fields below
  std::weak_ptr<MutterRemoteSession> lastSession_;
  std::optional<ScreenPoint> lastPosition_;
  std::set<char32_t> noted_;
  std::optional<std::chrono::steady_clock::time_point> keymapAskedAt_;
};

}  // namespace tavlo
