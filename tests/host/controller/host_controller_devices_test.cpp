#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "host/controller/host_controller.hpp"
#include "host/controller/known_devices.hpp"
#include "tests/host/controller/controller_test_kit.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace tavlo {
namespace {

using controllertest::ControllerRig;

KnownDevice deviceOf(const std::string& key, int64_t allowedAtUnix = 0) {
  KnownDevice device;
  device.key = key;
  device.allowedAtUnix = allowedAtUnix;
  return device;
}
using controllertest::FakeSession;

vela::DeviceAsking asking(const std::string& key, const std::string& name, bool byName = false) {
  vela::DeviceAsking a;
  a.clientKey = key;
  a.deviceName = name;
  a.platform = vela::Platform::iPad;
  a.byName = byName;
  a.peer = "203.0.113.7:50000";
  return a;
}

using controllertest::DevicesRig;

TEST(Devices, AnUnknownDeviceIsRefusedAndAskedAboutOnceItsNextHelloAfterAnAllowIsAdmitted) {
  DevicesRig r(/*prompts=*/true);
  EXPECT_FALSE(r.hello(asking("device-A", "Studio iPad")));
  ASSERT_EQ(r.controller->devicePrompts.get().size(), 1u);
  const auto prompt = r.controller->devicePrompts.get().front();
  EXPECT_EQ(prompt.key, "device-A");
  EXPECT_EQ(prompt.name, "Studio iPad");
  EXPECT_EQ(prompt.platform, "iPad");
  EXPECT_EQ(prompt.peer, "203.0.113.7:50000");
  EXPECT_NE(r.log().find("nieznane urządzenie „Studio iPad” (iPad, deviceId device-A, 203.0.113.7:50000)"),
            std::string::npos)
      << r.log();

  // The client dials again while the prompt is open: it joins the prompt and is refused again.
  EXPECT_FALSE(r.hello(asking("device-A", "Studio iPad")));
  ASSERT_EQ(r.controller->devicePrompts.get().size(), 1u);
  EXPECT_EQ(r.controller->devicePrompts.get().front().asks, 2u);

  r.controller->allowDevice("device-A");
  EXPECT_TRUE(r.controller->devicePrompts.get().empty());
  EXPECT_TRUE(r.hello(asking("device-A", "Studio iPad")));
  ASSERT_EQ(r.controller->knownDeviceList.get().size(), 1u);
  EXPECT_EQ(r.controller->knownDeviceList.get().front().name, "Studio iPad");

  // Remembered in the private file, which a new host reads.
  KnownDevices again(r.rig.dir / "data" / "known-devices.json");
  EXPECT_TRUE(again.contains("device-A", false));
  struct stat st{};
  ASSERT_EQ(::stat((r.rig.dir / "data" / "known-devices.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Forgotten: asked about again.
  r.controller->forgetDevice("device-A");
  EXPECT_FALSE(r.hello(asking("device-A", "Studio iPad")));
  EXPECT_EQ(r.controller->devicePrompts.get().size(), 1u);
}

TEST(Devices, WithoutAUserInterfaceTheLineSaysHowToAdmitTheDeviceFromATerminal) {
  DevicesRig r(/*prompts=*/false);
  EXPECT_FALSE(r.hello(asking("id'1\nx", "Phone\nfake line")));
  const std::string log = r.log();
  EXPECT_NE(log.find("nieznane urządzenie „Phone?fake line” (iPad, deviceId id'1?x, 203.0.113.7:50000) — "
                     "odmawiam; przyjmij je: tavlo-host --allow-device 'id'\\''1?x'"),
            std::string::npos)
      << log;
  // The same device again writes no second line while its request is open.
  EXPECT_FALSE(r.hello(asking("id'1\nx", "Phone\nfake line")));
  const std::string again = r.log();
  EXPECT_EQ(again.find("nieznane urządzenie"), again.rfind("nieznane urządzenie")) << again;

  // Admitted from a terminal (another process writes the file): the next hello is admitted.
  KnownDevices terminal(r.rig.dir / "data" / "known-devices.json");
  ASSERT_FALSE(terminal.allow(deviceOf("id'1\nx")));
  EXPECT_TRUE(r.hello(asking("id'1\nx", "Phone")));
}

TEST(Devices, AClientWithoutADeviceIdIsAskedAboutAsTheWeakerKind) {
  DevicesRig r(/*prompts=*/true);
  EXPECT_FALSE(r.hello(asking("iPad-Studio", "Studio", /*byName=*/true)));
  ASSERT_EQ(r.controller->devicePrompts.get().size(), 1u);
  EXPECT_TRUE(r.controller->devicePrompts.get().front().byName);
  EXPECT_NE(r.log().find("bez deviceId, rozpoznawane tylko po nazwie"), std::string::npos) << r.log();
}

TEST(Devices, ADeniedDeviceOpensNoPromptUntilTheWaitIsOverAndPromptsAreCappedOldestFirst) {
  DevicesRig r(/*prompts=*/true);
  EXPECT_FALSE(r.hello(asking("denied", "D")));
  r.controller->denyDevice("denied");
  EXPECT_TRUE(r.controller->devicePrompts.get().empty());
  EXPECT_FALSE(r.hello(asking("denied", "D")));
  EXPECT_TRUE(r.controller->devicePrompts.get().empty());

  for (size_t i = 0; i < HostController::devicePromptsKept + 2; ++i) {
    EXPECT_FALSE(r.hello(asking("flood-" + std::to_string(i), "F")));
  }
  // Open prompts stay for a while: the devices over the cap meanwhile get none.
  ASSERT_EQ(r.controller->devicePrompts.get().size(), HostController::devicePromptsKept);
  EXPECT_EQ(r.controller->devicePrompts.get().front().key, "flood-0");
  r.rig.clock.advanceUs(HostController::devicePromptHeldUs);
  EXPECT_FALSE(r.hello(asking("flood-late", "F")));
  const auto& prompts = r.controller->devicePrompts.get();
  ASSERT_EQ(prompts.size(), HostController::devicePromptsKept);
  EXPECT_EQ(prompts.front().key, "flood-1");
  EXPECT_EQ(prompts.back().key, "flood-late");

  // Unanswered prompts close, and a denial ends, after the wait.
  r.rig.scheduler.advanceBy(HostController::devicePromptUs + HostController::devicePromptUs / 8);
  r.rig.main.runUntilIdle();
  EXPECT_TRUE(r.controller->devicePrompts.get().empty());
  EXPECT_FALSE(r.hello(asking("denied", "D")));
  EXPECT_EQ(r.controller->devicePrompts.get().size(), 1u);
}

TEST(KnownDevicesStore, KeepsTheNewestDevicesWithinItsCapAndBelievesNoFileOpenToOthers) {
  testkit::TempDir dir;
  const auto path = dir.path() / "tavlo" / "known-devices.json";
  KnownDevices devices(path);
  for (size_t i = 0; i < KnownDevices::maxDevices + 3; ++i) {
    ASSERT_FALSE(devices.allow(deviceOf("d" + std::to_string(i), int64_t(1000 + i))));
  }
  EXPECT_EQ(devices.list().size(), KnownDevices::maxDevices);
  EXPECT_FALSE(devices.contains("d2", false));
  EXPECT_TRUE(devices.contains("d3", false));
  EXPECT_TRUE(devices.allow(deviceOf(std::string(256, 'x'))).has_value());

  ::chmod(path.c_str(), 0644);
  KnownDevices reread(path);
  EXPECT_FALSE(reread.contains("d3", false));
  EXPECT_TRUE(reread.refusal().has_value());
}

}  // namespace
}  // namespace tavlo
