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
// A button goes to mutter only once mutter has taken the last pointer motion out of its queue, or
// kMotionShownWithin after the motion: mutter queues a motion until the next frame of a monitor, and a
// press that comes while one waits is queued behind it and handled inside that monitor's frame. A press
// that ends the session there (the top bar's "Stop" on the client's own monitor) removes the monitor,
// its view, frame clock and CRTC while the clock is still dispatching: GNOME Shell reads them freed and
// crashes. A press that finds the queue empty is handled at once, outside every frame. Mutter's cursor
// metadata shows a motion as soon as its input thread has taken it, which may be a frame before the
// motion leaves the queue: the button waits for a later description, of a frame drawn after that one,
// or as long again as the description took to come (kMotionSettles at least), within which mutter draws
// that frame; a busy shell draws late and is waited for longer. Motions that come while a button waits
// are held and go after it (the newest only), so no motion slips in before the button; the motion a
// button brings is not posted again when the pointer is already there. Nothing goes to a session that
// has ended.
#include <chrono>
#include <functional>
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
#include "platform/input/clicking_event_poster.hpp"

namespace tavlo {

class MutterEventPoster final : public ClickingEventPoster {
 public:
  // `keymap` gives the session's keymap for typing text (null: text goes to mutter as keysyms), and
  // `inputSources` which of its layouts is active where the compositor does not say. `openKeymap`, when
  // given, connects a keymap anew where there is none or its compositor went (a shell that started
  // after the host, or restarted): asked when text comes, at most every 10 s.
  using KeymapOpener = std::function<std::shared_ptr<WaylandKeymapWatch>()>;
  MutterEventPoster(std::shared_ptr<MutterDisplaySystem> displays, std::shared_ptr<ScreenCastFrames> frames,
                    std::shared_ptr<BusConnection> bus, std::shared_ptr<WaylandKeymapWatch> keymap = nullptr,
                    std::shared_ptr<GnomeInputSources> inputSources = nullptr, KeymapOpener openKeymap = {});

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
  // A trackpad's scroll goes to mutter as smooth scrolling of its pixels (a finger's), its gesture's end
  // as the end of the scroll sequence; a wheel's becomes whole clicks (clickWheel).
  void scroll(const SystemEvent& event) override;
  void clickWheel(int64_t vertical, int64_t horizontal) override;
  // How long after the last motion a button waits at most for mutter to take it: twelve frames of a
  // 60 Hz monitor; a pointer mutter does not describe (its stream stalled) costs this.
  static constexpr std::chrono::milliseconds kMotionShownWithin{200};
  // A hidden pointer has no place in the metadata: its motion counts as taken after three frames.
  static constexpr std::chrono::milliseconds kHiddenMotionTaken{50};
  // How long after the pointer was first described at its last motion mutter has drawn the frame after
  // that one at least, unless it describes the pointer again sooner: two frames of a 60 Hz monitor.
  static constexpr std::chrono::milliseconds kMotionSettles{35};

  // Where a point lands: the display, its session and stream, and the stream's pixel there.
  struct PointerTarget {
    DisplayId display = 0;
    std::shared_ptr<MutterRemoteSession> session;
    std::string stream;
    StreamPosition position;
    ScreenPoint global;
  };
  // The last motion posted: how many descriptions of the pointer its stream had by then, and the first
  // one after it that showed the pointer there (with when it was seen).
  struct PostedMotion {
    DisplayId display = 0;
    StreamPosition position;
    uint32_t descriptionsBefore = 0;
    std::chrono::steady_clock::time_point postedAt;
    std::optional<uint32_t> shownIn;
    std::chrono::steady_clock::time_point shownAt;
    bool taken = false;  // mutter took it out of its queue, or a button waited its longest for it
  };

  std::optional<PointerTarget> targetOf(ScreenPoint point, uint32_t displayID);
  // Moves the pointer there; the session it went through, or null when no display takes it.
  std::shared_ptr<MutterRemoteSession> moveTo(ScreenPoint point, uint32_t displayID);
  // Posts the motion and records it; mutex_ held.
  void postMotion(const PointerTarget& target);
  // The pointer as the display's stream last described it (not visible when there is none).
  ScreenCursor shownCursor(DisplayId display) const;
  // Whether mutter has taken the last motion: it described the pointer where the motion went, then
  // described it again or the settling time passed (a hidden pointer: kHiddenMotionTaken passed), or
  // kMotionShownWithin passed since the motion. mutex_ held.
  bool lastMotionTaken();
  // Waits (unlocking while it sleeps) until mutter has taken the last motion.
  void awaitLastMotionTaken(std::unique_lock<std::mutex>& lock);
  // The motion held while a button was on its way goes now, once no other button is. mutex_ held.
  void releaseHeldMotion();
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

  std::mutex mutex_;  // guards the fields below
  std::shared_ptr<WaylandKeymapWatch> keymap_;
  std::optional<std::chrono::steady_clock::time_point> keymapOpenedAt_;
  std::weak_ptr<MutterRemoteSession> lastSession_;
  std::optional<ScreenPoint> lastPosition_;
  std::optional<PostedMotion> lastMotion_;
  int buttonsUnderWay_ = 0;                 // buttons waiting for mutter to take the last motion
  std::optional<PointerTarget> heldMotion_;  // the newest motion that came meanwhile
  std::set<char32_t> noted_;
  std::optional<std::chrono::steady_clock::time_point> keymapAskedAt_;
  SmoothScrollGrid verticalScroll_;
  SmoothScrollGrid horizontalScroll_;
};

}  // namespace tavlo
