#pragma once
// A poster for an input stream of keys, a pointer, buttons and a wheel (XTEST on Xorg, mutter's remote
// desktop): which kind of event takes which operation is decided once here. Scroll distances become
// whole wheel clicks, the part of a click left over kept for the next scroll, unless the stream scrolls
// a trackpad's distances by pixels itself (mutter). Each stream gives the operations themselves.
#include <cstdint>
#include <mutex>
#include <string_view>

#include "platform/input/event_poster.hpp"
#include "platform/input/wheel_accumulator.hpp"

namespace tavlo {

class ClickingEventPoster : public EventPoster {
 public:
  void post(const SystemEvent& event) final;

 protected:
  // Whether the stream takes events at all; a poster without it drops every one.
  virtual bool canPost() { return true; }
  virtual void typeText(std::u16string_view text) = 0;
  virtual void pressKey(uint16_t hidUsage, bool down) = 0;
  // Moves the pointer there (a button's press or release goes where it happened).
  virtual void movePointer(ScreenPoint point, uint32_t displayID) = 0;
  // Moves the pointer there and presses or releases the button (SystemEvent's numbering).
  virtual void pressButton(uint8_t mouseButton, bool down, ScreenPoint point, uint32_t displayID) = 0;
  // A scroll event (SystemEvent's wheels, smooth or stepped). Here its distances go on as whole pixels,
  // cut toward zero, to scrollPixels(), smooth or not; a stream that takes fractions and gestures
  // (mutter) takes the smooth ones itself.
  virtual void scroll(const SystemEvent& event);
  // A scroll in whole pixels, positive up and left: whole clicks for clickWheel().
  void scrollPixels(int32_t vertical, int32_t horizontal);
  // Whole wheel clicks, positive up and left, either possibly 0 (never both).
  virtual void clickWheel(int64_t /*vertical*/, int64_t /*horizontal*/) {}

 private:
  std::mutex mutex_;  // the accumulators: scrolls may come from several threads
  WheelAccumulator vertical_;
  WheelAccumulator horizontal_;
};

}  // namespace tavlo
