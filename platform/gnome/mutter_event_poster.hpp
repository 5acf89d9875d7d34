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
// another one; without a keymap to read it goes to mutter as a keysym; a trackpad's scroll goes to
// mutter as smooth scrolling of its pixels, fractions kept (a finger's, so applications scroll as far as
// the client did, a fraction of a wheel click too), and the end of its gesture as the end of the scroll
// (applications start their kinetic scrolling there; mutter 43's virtual pointer drops that end, mutter
// 48's passes it on); a wheel's scroll goes as whole wheel clicks of 40
// pixels, the rest kept for the next. Keys and scrolls go through the session of the display the pointer
// was last on. Pencil pressure, tilt and gestures do not pass this
// interface: tablet events act as plain pointer events and gestures are dropped.
//
// The pointer's position is the one mutter describes in the stream's cursor metadata, or else the one
// last posted. Events for a display that is gone, or with no display under them, are dropped.
//
// Everything goes to mutter in the order it came, through MutterInputOrder on the poster's own thread
// (or the scheduler given), which also finds where each event lands: a button goes only once mutter has
// taken the last pointer motion out of its queue, and the steps behind it wait with it in their place.
// Posting never waits for mutter, on any thread. Nothing goes to a session that has ended.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/gnome/mutter_display_system.hpp"
#include "platform/gnome/mutter_pointer_mapping.hpp"
#include "platform/gnome/gnome_input_sources.hpp"
#include "platform/gnome/screen_cast_frames.hpp"
#include "platform/gnome/smooth_scroll_grid.hpp"
#include "platform/gnome/wayland_keymap_watch.hpp"
#include "platform/gnome/mutter_input_order.hpp"
#include "platform/input/clicking_event_poster.hpp"
#include "platform/runtime/scheduler.hpp"

namespace tavlo {

class MutterEventPoster final : public ClickingEventPoster {
 public:
  // `keymap` gives the session's keymap for typing text (null: text goes to mutter as keysyms), and
  // `inputSources` which of its layouts is active where the compositor does not say. `openKeymap`, when
  // given, connects a keymap anew where there is none or its compositor went (a shell that started
  // after the host, or restarted): asked when text comes, at most every 10 s. `scheduler` runs the sends
  // and gives the time (none: a thread of the poster's own on the steady clock).
  using KeymapOpener = std::function<std::shared_ptr<WaylandKeymapWatch>()>;
  MutterEventPoster(std::shared_ptr<MutterDisplaySystem> displays, std::shared_ptr<ScreenCastFrames> frames,
                    std::shared_ptr<BusConnection> bus, std::shared_ptr<WaylandKeymapWatch> keymap = nullptr,
                    std::shared_ptr<GnomeInputSources> inputSources = nullptr, KeymapOpener openKeymap = {},
                    std::shared_ptr<Scheduler> scheduler = nullptr);
  // Sends nothing more once it returns.
  ~MutterEventPoster() override;

  // What was posted goes to the bus as soon as its turn comes, flushed there: nothing waits for this.
  void flush() override {}
  // Reads mutter's layout (over the bus when it changed since the last read).
  std::optional<ScreenRect> displayBounds(uint32_t displayID) override;
  // Reads nothing from mutter: the pointer as the streams describe it, on the displays as last read.
  std::optional<ScreenPoint> cursorPosition() override;
  void warpCursor(ScreenPoint point, uint32_t displayID) override;
  bool hasPermission() override;
  bool requestPermission() override { return hasPermission(); }
  bool carriesTabletData() const override { return false; }
  bool carriesGestures() const override { return false; }

 private:
  void typeText(std::u16string_view text) override;
  void pressKey(uint16_t hidUsage, bool down) override;
  // Each event is taken in on the order's thread (where it lands is read there), in the order it came.
  void movePointer(ScreenPoint point, uint32_t displayID) override;
  void pressButton(uint8_t mouseButton, bool down, ScreenPoint point, uint32_t displayID) override;
  // A trackpad's scroll goes to mutter as smooth scrolling of its pixels (a finger's), its gesture's end
  // as the end of the scroll sequence; a wheel's becomes whole clicks (clickWheel).
  void scroll(const SystemEvent& event) override;
  void clickWheel(int64_t vertical, int64_t horizontal) override;
  // Where a point lands: the display, its session and stream, and the stream's pixel there.
  struct PointerTarget {
    DisplayId display = 0;
    std::shared_ptr<MutterRemoteSession> session;
    std::string stream;
    StreamPosition position;
    ScreenPoint global;
  };
  std::optional<PointerTarget> targetOf(ScreenPoint point, uint32_t displayID);
  // Queues the motion there (none where no display takes it).
  void moveTo(ScreenPoint point, uint32_t displayID);
  // The step that moves the pointer to the target.
  MutterInputStep motionStep(const PointerTarget& target);
  // Queues a step that waits for nothing of its own (keys, text, scrolls) in its place.
  void pushStep(std::function<void()> send);
  void pressButtonNow(uint8_t mouseButton, bool down, ScreenPoint point, uint32_t displayID);
  // The pointer as the display's stream last described it (not visible when there is none).
  ScreenCursor shownCursor(DisplayId display) const;
  // Asks mutter's main loop a question behind the input sent (MutterInputOrder::Ask).
  void askMutter(std::function<void()> answered);
  void pressKeyNow(uint16_t hidUsage, bool down);
  void typeTextNow(std::u16string_view text);
  void scrollNow(const SystemEvent& event);
  void clickWheelNow(int64_t vertical, int64_t horizontal);
  std::shared_ptr<MutterRemoteSession> keyboardSession();
  void typeChord(MutterRemoteSession& session, const KeyChord& chord);
  // Whether to ask mutter for the seat's keyboard (and so its keymap) now: at most every 10 s.
  bool keymapAskDue();
  // The keymap watch, connected anew (when it can be) where there is none or its compositor went.
  std::shared_ptr<WaylandKeymapWatch> connectedKeymap();
  // Says once per character (and once for a missing keymap) why it was not typed as asked.
  void noteOnce(char32_t character, const std::string& line);

  const std::shared_ptr<MutterDisplaySystem> displays_;
  const std::shared_ptr<ScreenCastFrames> frames_;
  const std::shared_ptr<BusConnection> bus_;
  const std::shared_ptr<GnomeInputSources> inputSources_;
  const KeymapOpener openKeymap_;

  const std::shared_ptr<Scheduler> scheduler_;
  const std::shared_ptr<MutterInputOrder> order_;

  std::mutex mutex_;  // guards the fields below
  std::shared_ptr<WaylandKeymapWatch> keymap_;
  std::optional<uint64_t> keymapOpenedAtUs_;
  std::weak_ptr<MutterRemoteSession> lastSession_;  // the session of the last motion sent
  std::optional<ScreenPoint> lastPosition_;         // where the last motion queued goes
  std::map<DisplayId, ScreenRect> knownRects_;      // each display's place, as displayBounds last read it
  std::set<char32_t> noted_;
  std::optional<uint64_t> keymapAskedAtUs_;
  SmoothScrollGrid verticalScroll_;
  SmoothScrollGrid horizontalScroll_;
};

}  // namespace tavlo
