#pragma once
// The buttons and keys one of mutter's remote-desktop sessions holds pressed. Mutter makes a session's
// virtual pointer and keyboard with the session, so a new one holds nothing: a release of what it never
// pressed, or a second press of what it holds, is only warned about and ignored by mutter. Those came with
// every session (the clean baseline at its start, the releases at its end, sent just before its virtual
// monitor goes) and are not sent at all.
//
// Not thread-safe: its owner guards it.
#include <cstdint>
#include <set>
#include <utility>

namespace tavlo {

class HeldInputs {
 public:
  enum class Device : uint8_t { button, key };

  // Whether a press or release changes what is held (and so goes to mutter); it is recorded when it does.
  bool change(Device device, uint32_t code, bool pressed) {
    const auto input = std::make_pair(device, code);
    return pressed ? held_.insert(input).second : held_.erase(input) > 0;
  }
  bool empty() const { return held_.empty(); }

 private:
  std::set<std::pair<Device, uint32_t>> held_;
};

}  // namespace tavlo
