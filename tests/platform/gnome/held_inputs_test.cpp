// Which presses and releases reach mutter: only those that change what the session holds.
#include "platform/gnome/held_inputs.hpp"

#include <gtest/gtest.h>

namespace tavlo {
namespace {

using Device = HeldInputs::Device;

TEST(HeldInputs, PassesOnlyWhatChangesWhatTheSessionHolds) {
  struct Step {
    Device device;
    uint32_t code;
    bool pressed;
    bool sent;
    const char* why;
  };
  constexpr uint32_t leftButton = 0x110, leftShift = 42;
  const Step steps[] = {
      {Device::button, leftButton, false, false, "a new session holds nothing: the clean baseline's release"},
      {Device::key, leftShift, false, false, "the same for a modifier key"},
      {Device::button, leftButton, true, true, "a press"},
      {Device::button, leftButton, true, false, "a second press of a held button"},
      {Device::key, leftButton, true, true, "a key and a button of one code are apart"},
      {Device::button, leftButton, false, true, "the release of the held button"},
      {Device::button, leftButton, false, false, "released twice (the end of the session after a click)"},
      {Device::key, leftButton, false, true, "the key is still held"},
  };
  HeldInputs held;
  for (const Step& step : steps) EXPECT_EQ(held.change(step.device, step.code, step.pressed), step.sent) << step.why;
  EXPECT_TRUE(held.empty());
}

}  // namespace
}  // namespace tavlo
