#include "host/app/ui/device_prompt.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "host/app/settings/known_devices_section.hpp"
#include "host/app/ui/tray_app.hpp"
#include "qt_test_app.hpp"
#include "tests/host/controller/controller_test_kit.hpp"

namespace tavlo::ui {
namespace {

vela::DeviceAsking asking(const std::string& key, const std::string& name, bool byName) {
  vela::DeviceAsking a;
  a.clientKey = key;
  a.deviceName = name;
  a.platform = vela::Platform::iPhone;
  a.byName = byName;
  a.peer = "192.168.1.20:50123";
  return a;
}

class DevicePromptOverController : public ::testing::Test {
 protected:
  void SetUp() override {
    qtTestApp();
    auto deps = rig.dependencies();
    deps.knownDevices = known;
    deps.promptsForDevices = true;
    controller = rig.make(std::move(deps));
  }
  // A hello of the device, as its session asks on its own thread.
  bool hello(const vela::DeviceAsking& a) {
    auto session = rig.wireSession(*controller);
    const bool admitted = session->callbacks.deviceGate(a);
    rig.main.runUntilIdle();
    return admitted;
  }

  controllertest::ControllerRig rig;
  std::shared_ptr<KnownDevices> known = std::make_shared<KnownDevices>(rig.dir / "data" / "known-devices.json");
  std::shared_ptr<HostController> controller;
};

TEST_F(DevicePromptOverController, ShowsWhoAsksAndAllowLetsItsNextHelloIn) {
  TrayApp tray(*controller, TrayHooks{});
  tray.start();
  EXPECT_EQ(tray.devicePrompt(), nullptr) << "no window while nothing is asked";

  EXPECT_FALSE(hello(asking("phone-1", "Ani's phone", false)));
  DevicePromptWindow* prompt = tray.devicePrompt();
  ASSERT_NE(prompt, nullptr);
  ASSERT_TRUE(prompt->isVisible());
  EXPECT_EQ(prompt->title()->text(), "“Ani's phone” (iPhone) asks to see and control this desktop");
  EXPECT_TRUE(prompt->details()->text().contains("Path: 192.168.1.20:50123")) << prompt->details()->text().toStdString();
  EXPECT_TRUE(prompt->details()->text().contains("Device ID: phone-1"));
  EXPECT_FALSE(prompt->weakNote()->isVisible());
  EXPECT_FALSE(prompt->moreWaiting()->isVisible());

  // A second device waits behind the first; the first dialling again joins its own prompt.
  EXPECT_FALSE(hello(asking("iPhone-Old", "Old", true)));
  EXPECT_FALSE(hello(asking("phone-1", "Ani's phone", false)));
  EXPECT_EQ(*prompt->shownKey(), "phone-1");
  EXPECT_TRUE(prompt->moreWaiting()->isVisible());
  EXPECT_TRUE(prompt->details()->text().contains("asked 2 times"));

  prompt->allowButton()->click();
  EXPECT_TRUE(hello(asking("phone-1", "Ani's phone", false)));
  // The next prompt: a client known by its name alone, said so.
  ASSERT_TRUE(prompt->isVisible());
  EXPECT_EQ(*prompt->shownKey(), "iPhone-Old");
  EXPECT_TRUE(prompt->weakNote()->isVisible());
  EXPECT_FALSE(prompt->details()->text().contains("Device ID"));

  prompt->denyButton()->click();
  EXPECT_FALSE(prompt->isVisible());
  EXPECT_FALSE(hello(asking("iPhone-Old", "Old", true)));
  EXPECT_FALSE(prompt->isVisible()) << "a denied device raises no prompt for a while";
}

TEST_F(DevicePromptOverController, TheSettingsSectionListsTheAllowedDevicesWithForget) {
  KnownDevicesSection section(*controller);
  EXPECT_TRUE(section.rows().empty());
  EXPECT_FALSE(section.emptyNote()->isHidden());
  EXPECT_FALSE(hello(asking("phone-1", "Ani's phone", false)));
  controller->allowDevice("phone-1");
  ASSERT_EQ(section.rows().size(), 1u);
  EXPECT_TRUE(section.rows()[0].label->text().startsWith("Ani's phone · iPhone · allowed "))
      << section.rows()[0].label->text().toStdString();
  EXPECT_TRUE(section.emptyNote()->isHidden());

  section.rows()[0].forget->click();
  QCoreApplication::processEvents();
  EXPECT_TRUE(section.rows().empty());
  EXPECT_FALSE(known->contains("phone-1", false));
  EXPECT_FALSE(hello(asking("phone-1", "Ani's phone", false))) << "forgotten: asked about again";
}

// A devices' file the host does not believe: the section says what is wrong and what to do, in place of
// "No device yet", until it is mended.
TEST_F(DevicePromptOverController, TheSettingsSectionSaysWhatIsWrongWithTheDevicesFile) {
  rig.main.post([c = controller] { c->start(); });
  rig.main.runUntilIdle();
  controller->allowDevice("phone-1");
  KnownDevicesSection section(*controller);
  EXPECT_TRUE(section.troubleNote()->isHidden());
  const auto file = rig.dir / "data" / "known-devices.json";
  ::chmod(file.c_str(), 0644);
  EXPECT_FALSE(hello(asking("phone-1", "Ani's phone", false)));
  EXPECT_FALSE(section.troubleNote()->isHidden());
  EXPECT_TRUE(section.troubleNote()->text().contains(QString::fromStdString("run chmod 600 " + file.string())))
      << section.troubleNote()->text().toStdString();
  EXPECT_TRUE(section.emptyNote()->isHidden());
  ::chmod(file.c_str(), 0600);
  EXPECT_TRUE(hello(asking("phone-1", "Ani's phone", false)));
  EXPECT_TRUE(section.troubleNote()->isHidden());
  ASSERT_EQ(section.rows().size(), 1u);
}

}  // namespace
}  // namespace tavlo::ui
