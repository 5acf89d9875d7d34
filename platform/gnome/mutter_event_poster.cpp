#include "platform/gnome/mutter_event_poster.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/input/hid_evdev_keys.hpp"
#include "platform/input/text_keysyms.hpp"
#include "platform/runtime/system_log.hpp"

namespace tavlo {
namespace {

// The longest scroll one event makes, in pixels on either axis.
constexpr int64_t kMostScrollPixels = WheelAccumulator::maxClicksPerEvent * WheelAccumulator::pixelsPerClick;
// How long text waits for the seat's keymap.
constexpr std::chrono::milliseconds kKeymapWait{500};
constexpr uint64_t kKeymapAskEveryUs = 10'000'000;
constexpr uint32_t kLeftShift = 42;

// "U+0141" for the log.
std::string codePointName(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

}  // namespace

MutterEventPoster::MutterEventPoster(std::shared_ptr<MutterDisplaySystem> displays,
                                     std::shared_ptr<ScreenCastFrames> frames, std::shared_ptr<BusConnection> bus,
                                     std::shared_ptr<WaylandKeymapWatch> keymap,
                                     std::shared_ptr<GnomeInputSources> inputSources, KeymapOpener openKeymap,
                                     std::shared_ptr<Scheduler> scheduler)
    : displays_(std::move(displays)),
      frames_(std::move(frames)),
      bus_(std::move(bus)),
      inputSources_(std::move(inputSources)),
      openKeymap_(std::move(openKeymap)),
      scheduler_(scheduler ? std::move(scheduler)
                           : std::make_shared<ThreadScheduler>(SteadyClock::shared(), "tavlo.input")),
      order_(std::make_shared<MutterInputOrder>(
          *scheduler_, [this](DisplayId display) { return shownCursor(display); }, [this] { bus_->flush(); },
          [this](std::function<void()> answered) { askMutter(std::move(answered)); })),
      keymap_(std::move(keymap)) {}

// The order's jobs call back into this poster: none runs once close() returns. The scheduler goes after
// it (a thread of our own ends there).
MutterEventPoster::~MutterEventPoster() { order_->close(); }

std::shared_ptr<WaylandKeymapWatch> MutterEventPoster::connectedKeymap() {
  std::lock_guard lock(mutex_);
  if ((keymap_ && keymap_->connected()) || !openKeymap_) return keymap_;
  const uint64_t nowUs = scheduler_->clock().nowUs();
  if (keymapOpenedAtUs_ && nowUs - *keymapOpenedAtUs_ < kKeymapAskEveryUs) return keymap_;
  keymapOpenedAtUs_ = nowUs;
  if (auto fresh = openKeymap_()) {
    keymap_ = std::move(fresh);
    noted_.erase(0);  // a keymap that goes again is said again
  }
  return keymap_;
}

// A property of mutter's remote desktop, read on the connection the input goes on: mutter's main loop
// answers it after it handled everything sent before it.
void MutterEventPoster::askMutter(std::function<void()> answered) {
  bus_->callAsync({mutter::kRemoteDesktopName, mutter::kRemoteDesktopPath, "org.freedesktop.DBus.Properties", "Get"},
                  [](BusWriter& w) { w.text(mutter::kRemoteDesktopName).text("Version"); },
                  [answered = std::move(answered)](std::optional<std::vector<BusValue>>, const std::string&) {
                    answered();
                  });
}

std::optional<ScreenRect> MutterEventPoster::displayBounds(uint32_t displayID) {
  const auto bounds = displays_->bounds(displayID);
  const auto mode = displays_->currentMode(displayID);
  std::optional<ScreenRect> rect;
  if (bounds && mode && mode->width > 0 && mode->height > 0) {
    rect = ScreenRect{static_cast<double>(bounds->x), static_cast<double>(bounds->y), static_cast<double>(mode->width),
                      static_cast<double>(mode->height)};
  }
  std::lock_guard lock(mutex_);
  if (rect) {
    knownRects_[displayID] = *rect;
  } else {
    knownRects_.erase(displayID);
  }
  return rect;
}

std::optional<MutterEventPoster::PointerTarget> MutterEventPoster::targetOf(ScreenPoint point, uint32_t displayID) {
  if (displayID == 0) {
    for (DisplayId id : displays_->virtualDisplays()) {
      const auto rect = displayBounds(id);
      if (rect && rect->contains(point)) displayID = id;
    }
  }
  const auto rect = displayID ? displayBounds(displayID) : std::nullopt;
  const auto target = rect ? displays_->inputTarget(displayID) : std::nullopt;
  if (!target) return std::nullopt;
  const auto position = streamPosition(*rect, target->pixels, point);
  if (!position) return std::nullopt;
  return PointerTarget{displayID, target->session, target->stream, *position,
                       globalPoint(*rect, target->pixels, *position)};
}

MutterInputStep MutterEventPoster::motionStep(const PointerTarget& target) {
  MutterInputStep step;
  step.kind = MutterInputStep::Kind::motion;
  step.spot = {target.display, target.position};
  step.alive = [session = target.session] { return session->alive(); };
  step.sendTo = [this, session = target.session, stream = target.stream](StreamPosition position) {
    if (!session->alive()) return;
    session->pointerMotionAbsolute(stream, position.x, position.y);
    std::lock_guard lock(mutex_);
    lastSession_ = session;
  };
  step.send = [sendTo = step.sendTo, position = target.position] { sendTo(position); };
  return step;
}

void MutterEventPoster::moveTo(ScreenPoint point, uint32_t displayID) {
  const auto target = targetOf(point, displayID);
  if (!target || !target->session->alive()) return;
  {
    std::lock_guard lock(mutex_);
    lastPosition_ = target->global;
  }
  order_->push(motionStep(*target));
}

void MutterEventPoster::movePointer(ScreenPoint point, uint32_t displayID) {
  order_->intake([this, point, displayID] { moveTo(point, displayID); });
}

void MutterEventPoster::pushStep(std::function<void()> send) {
  MutterInputStep step;
  step.send = std::move(send);
  order_->push(std::move(step));
}

ScreenCursor MutterEventPoster::shownCursor(DisplayId display) const {
  const auto stream = frames_->lookup(display);
  return stream ? stream->cursor() : ScreenCursor{};
}

std::shared_ptr<MutterRemoteSession> MutterEventPoster::keyboardSession() {
  {
    std::lock_guard lock(mutex_);
    if (auto session = lastSession_.lock(); session && session->alive()) return session;
  }
  for (DisplayId id : displays_->virtualDisplays()) {
    if (auto target = displays_->inputTarget(id)) return target->session;
  }
  return nullptr;
}

void MutterEventPoster::pressKey(uint16_t hidUsage, bool down) {
  order_->intake([this, hidUsage, down] { pushStep([this, hidUsage, down] { pressKeyNow(hidUsage, down); }); });
}

void MutterEventPoster::pressKeyNow(uint16_t hidUsage, bool down) {
  const HidEvdevKey* key = hidEvdevKey(hidUsage);
  auto session = key ? keyboardSession() : nullptr;
  if (session) session->keyboardKeycode(key->evdevCode, down);
}

void MutterEventPoster::typeText(std::u16string_view text) {
  order_->intake([this, text = std::u16string(text)] { pushStep([this, text] { typeTextNow(text); }); });
}

// On the order's thread: the wait for the keymap holds back only the input behind the text.
void MutterEventPoster::typeTextNow(std::u16string_view text) {
  auto session = keyboardSession();
  if (!session) return;
  const std::shared_ptr<WaylandKeymapWatch> watch = connectedKeymap();
  if (watch && watch->connected() && !watch->current().live && keymapAskDue()) {
    // The seat has no keyboard yet (a machine without one of its own): mutter makes the session's
    // virtual keyboard at its first key press, and the seat's keymap comes with it. A Shift tap types
    // nothing.
    session->keyboardKeycode(kLeftShift, true);
    session->keyboardKeycode(kLeftShift, false);
    session->flush();
    watch->waitForKeymap(kKeymapWait);
  }
  WaylandKeymapWatch::Keymap keymap = watch ? watch->current() : WaylandKeymapWatch::Keymap{};
  // GNOME Shell's keymap has the user's language's layout beside theirs: which one is active, the
  // compositor tells only the focused client, the user's input sources tell us.
  if (keymap.keys && keymap.keys->layouts() > 1 && !keymap.activeLayout && inputSources_) {
    keymap.activeLayout = inputSources_->activeLayout(*keymap.keys);
  }
  for (char32_t c : codePointsOf(text)) {
    const uint32_t keysym = keysymForCodePoint(c);
    if (keysym == 0) continue;
    const TypingStep step = keymap.keys ? keymap.keys->stepFor(c, keymap.activeLayout) : TypingStep{TypingStep::Kind::keysym, {}};
    if (!keymap.keys) noteOnce(0, "⌨️ mapa klawiszy sesji nieznana — tekst idzie do muttera jako keysymy");
    switch (step.kind) {
      case TypingStep::Kind::chord:
        typeChord(*session, step.chord);
        break;
      case TypingStep::Kind::keysym:
        session->keyboardKeysym(keysym, true);
        session->keyboardKeysym(keysym, false);
        break;
      case TypingStep::Kind::missing:
        noteOnce(c, "⌨️ znaku " + codePointName(c) + " nie ma w układzie klawiatury sesji (" +
                        keymap.keys->layoutsText() + ") — pomijam go");
        break;
    }
  }
}

void MutterEventPoster::typeChord(MutterRemoteSession& session, const KeyChord& chord) {
  for (uint32_t modifier : chord.modifiers) session.keyboardKeycode(modifier, true);
  session.keyboardKeycode(chord.key, true);
  session.keyboardKeycode(chord.key, false);
  for (auto modifier = chord.modifiers.rbegin(); modifier != chord.modifiers.rend(); ++modifier) {
    session.keyboardKeycode(*modifier, false);
  }
}

bool MutterEventPoster::keymapAskDue() {
  // A compositor that sends no keymap for the tap costs one wait, not one per text.
  const uint64_t nowUs = scheduler_->clock().nowUs();
  std::lock_guard lock(mutex_);
  if (keymapAskedAtUs_ && nowUs - *keymapAskedAtUs_ < kKeymapAskEveryUs) return false;
  keymapAskedAtUs_ = nowUs;
  return true;
}

void MutterEventPoster::noteOnce(char32_t character, const std::string& line) {
  {
    std::lock_guard lock(mutex_);
    if (!noted_.insert(character).second) return;
  }
  SystemLog::write(line);
}

void MutterEventPoster::pressButton(uint8_t mouseButton, bool down, ScreenPoint point, uint32_t displayID) {
  order_->intake([this, mouseButton, down, point, displayID] { pressButtonNow(mouseButton, down, point, displayID); });
}

void MutterEventPoster::pressButtonNow(uint8_t mouseButton, bool down, ScreenPoint point, uint32_t displayID) {
  const int32_t button = evdevButton(mouseButton);
  const auto target = button ? targetOf(point, displayID) : std::nullopt;
  if (!target || !target->session->alive()) return;
  {
    std::lock_guard lock(mutex_);
    lastPosition_ = target->global;
  }
  MutterInputStep step;
  step.kind = MutterInputStep::Kind::button;
  step.spot = {target->display, target->position};
  step.alive = [session = target->session] { return session->alive(); };
  step.send = [session = target->session, button, down] { session->pointerButton(button, down); };
  order_->pushButton(motionStep(*target), std::move(step));
}

void MutterEventPoster::scroll(const SystemEvent& event) {
  if (!event.smoothScroll) {
    ClickingEventPoster::scroll(event);  // a wheel's: whole clicks
    return;
  }
  order_->intake([this, event] { pushStep([this, event] { scrollNow(event); }); });
}

void MutterEventPoster::scrollNow(const SystemEvent& event) {
  auto session = keyboardSession();
  if (!session) return;
  // The client's distances count up and left; mutter's count down and right. A wild distance is cut
  // where a clicking wheel would cut it.
  const auto pixels = [](double distance) {
    return -std::clamp(distance, -double(kMostScrollPixels), double(kMostScrollPixels));
  };
  double dx, dy;
  {
    std::lock_guard lock(mutex_);
    dx = horizontalScroll_.add(pixels(event.wheel2));
    dy = verticalScroll_.add(pixels(event.wheel1));
  }
  if (dx != 0 || dy != 0) session->pointerAxis(dx, dy, false);
  // The end goes on its own: a client takes the distance of an event that ends the scroll as 0.
  if (event.scrollEnds) session->pointerAxis(0, 0, true);
}

void MutterEventPoster::clickWheel(int64_t vertical, int64_t horizontal) {
  order_->intake([this, vertical, horizontal] {
    pushStep([this, vertical, horizontal] { clickWheelNow(vertical, horizontal); });
  });
}

void MutterEventPoster::clickWheelNow(int64_t vertical, int64_t horizontal) {
  auto session = keyboardSession();
  if (!session) return;
  // Mutter's steps count down and right; a click count is at most WheelAccumulator's per event.
  if (vertical) session->pointerAxisDiscrete(0, static_cast<int32_t>(-vertical));
  if (horizontal) session->pointerAxisDiscrete(1, static_cast<int32_t>(-horizontal));
}

// Read on any thread, the controller's main executor among them (a session's end releases the buttons
// at the cursor): the displays' places are the ones last read elsewhere, never read from mutter here.
std::optional<ScreenPoint> MutterEventPoster::cursorPosition() {
  std::map<DisplayId, ScreenRect> rects;
  {
    std::lock_guard lock(mutex_);
    rects = knownRects_;
  }
  for (const auto& [id, rect] : rects) {
    auto stream = frames_->lookup(id);
    if (!stream) continue;
    const ScreenCursor cursor = stream->cursor();
    const PixelSize pixels = stream->negotiatedSize();
    if (cursor.visible && pixels.width > 0) {
      return globalPoint(rect, pixels, {static_cast<double>(cursor.x), static_cast<double>(cursor.y)});
    }
  }
  std::lock_guard lock(mutex_);
  return lastPosition_;
}

void MutterEventPoster::warpCursor(ScreenPoint point, uint32_t displayID) { movePointer(point, displayID); }

bool MutterEventPoster::hasPermission() { return bus_->connected(); }

}  // namespace tavlo
