#include "platform/input/clicking_event_poster.hpp"

#include "platform/runtime/checked_number.hpp"

namespace tavlo {

void ClickingEventPoster::post(const SystemEvent& event) {
  if (!canPost()) return;
  switch (event.type) {
    case SystemEventType::keyDown:
    case SystemEventType::keyUp:
      // A text event types its text once, on its key-down.
      if (event.unicodeString) {
        if (event.type == SystemEventType::keyDown) typeText(*event.unicodeString);
      } else {
        pressKey(event.hidUsage, event.type == SystemEventType::keyDown);
      }
      return;
    case SystemEventType::flagsChanged:
      pressKey(event.hidUsage, event.keyDown);
      return;
    case SystemEventType::mouseMoved:
    case SystemEventType::leftMouseDragged:
      movePointer(event.location, event.displayID);
      return;
    case SystemEventType::leftMouseDown:
    case SystemEventType::rightMouseDown:
    case SystemEventType::otherMouseDown:
      pressButton(event.mouseButton, true, event.location, event.displayID);
      return;
    case SystemEventType::leftMouseUp:
    case SystemEventType::rightMouseUp:
    case SystemEventType::otherMouseUp:
      pressButton(event.mouseButton, false, event.location, event.displayID);
      return;
    case SystemEventType::scrollWheel:
      scroll(event);
      return;
    case SystemEventType::gesture:
      return;
  }
}

void ClickingEventPoster::scroll(const SystemEvent& event) {
  const auto vertical = truncateSaturating<int32_t>(event.wheel1);
  const auto horizontal = truncateSaturating<int32_t>(event.wheel2);
  if (vertical || horizontal) scrollPixels(vertical, horizontal);
}

void ClickingEventPoster::scrollPixels(int32_t vertical, int32_t horizontal) {
  int64_t verticalClicks, horizontalClicks;
  {
    std::lock_guard lock(mutex_);
    verticalClicks = vertical_.add(vertical);
    horizontalClicks = horizontal_.add(horizontal);
  }
  if (verticalClicks || horizontalClicks) clickWheel(verticalClicks, horizontalClicks);
}

}  // namespace tavlo
