#include "host/app/ui/device_prompt.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "host/app/settings/known_devices_section.hpp"
#include "host/app/ui/tray_app.hpp"
#include "qt_test_app.hpp"
#include "tests/host/controller/controller_test_kit.hpp"
#include "tests/host/controller/device_asking.hpp"

namespace tavlo::ui {
namespace {

vela::DeviceAsking asking(const std::string& key, const std::string& name, bool byName,
                          const std::string& peer = "192.168.1.20:50123") {
  return testkit::deviceAsking(key, name, byName, peer);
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
  // The second after a change has passed: Allow takes clicks again.
  void settle() {
    rig.scheduler.advanceBy(HostController::devicePromptSettleUs);
    rig.main.runUntilIdle();
  }
  std::string log() const {
    std::string all;
    for (const auto& line : controller->logLines.get()) all += line + "\n";
    return all;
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
  const auto& rows = prompt->rows();
  ASSERT_EQ(prompt->shownRows(), 1u);
  EXPECT_EQ(rows[0].title->text(), "“Ani's phone” (iPhone) asks to see and control this desktop");
  EXPECT_TRUE(rows[0].details->text().contains("Path: 192.168.1.20:50123")) << rows[0].details->text().toStdString();
  EXPECT_TRUE(rows[0].details->text().contains("Device ID: phone-1"));
  EXPECT_FALSE(rows[0].weakNote->isVisible());
  EXPECT_FALSE(rows[0].sameName->isVisible());
  EXPECT_FALSE(rows[1].box->isVisible());

  // A second device waits below the first; the first dialling again joins its own row.
  EXPECT_FALSE(hello(asking("iPhone-Old", "Old", true)));
  EXPECT_FALSE(hello(asking("phone-1", "Ani's phone", false)));
  ASSERT_EQ(prompt->shownRows(), 2u);
  EXPECT_EQ(rows[0].key, "phone-1");
  EXPECT_TRUE(rows[0].details->text().contains("asked 2 times"));
  // The second row: a client known by its name alone, said so.
  EXPECT_EQ(rows[1].key, "iPhone-Old");
  EXPECT_TRUE(rows[1].weakNote->isVisible());
  EXPECT_FALSE(rows[1].details->text().contains("Device ID"));

  settle();
  rows[0].allow->click();
  EXPECT_TRUE(hello(asking("phone-1", "Ani's phone", false)));
  ASSERT_TRUE(prompt->isVisible());
  ASSERT_EQ(prompt->shownRows(), 1u);
  EXPECT_EQ(rows[0].key, "iPhone-Old");
  EXPECT_FALSE(rows[0].deny->isEnabled()) << "Deny waits like Allow for a row that moved up";

  settle();
  rows[0].deny->click();
  EXPECT_FALSE(prompt->isVisible());
  EXPECT_FALSE(hello(asking("iPhone-Old", "Old", true)));
  EXPECT_FALSE(prompt->isVisible()) << "a denied device raises no prompt for a while";
}

// A stranger asks under the user's device's name: the window lists every waiting device with its path
// and ID, flags the shared name, holds a row's Allow for a second whenever that row appears or moves (and
// no other row's), and a row's Allow admits the device that row shows and no other.
TEST_F(DevicePromptOverController, ListsEveryWaitingDeviceFlagsASharedNameAndAllowsOnlyTheDeviceShown) {
  TrayApp tray(*controller, TrayHooks{});
  tray.start();
  EXPECT_FALSE(hello(asking("users-phone", "Ani's phone", false, "192.168.1.20:50123")));
  EXPECT_FALSE(hello(asking("stranger-1", "ani's  phone", false, "10.9.8.7:40000")));
  EXPECT_FALSE(hello(asking("stranger-2", "Ani's phone", false, "172.16.5.4:40001")));
  DevicePromptWindow* prompt = tray.devicePrompt();
  ASSERT_NE(prompt, nullptr);
  const auto& rows = prompt->rows();
  ASSERT_EQ(prompt->shownRows(), 3u);
  const std::vector<std::pair<std::string, std::string>> shown{
      {"users-phone", "192.168.1.20:50123"}, {"stranger-1", "10.9.8.7:40000"}, {"stranger-2", "172.16.5.4:40001"}};
  for (size_t i = 0; i < shown.size(); ++i) {
    const std::string details = rows[i].details->text().toStdString();
    EXPECT_NE(details.find("Path: " + shown[i].second), std::string::npos) << details;
    EXPECT_NE(details.find("Device ID: " + shown[i].first), std::string::npos) << details;
    EXPECT_TRUE(rows[i].sameName->isVisible());
    EXPECT_TRUE(rows[i].sameName->text().startsWith("⚠ 3 devices call themselves “")) << rows[i].sameName->text().toStdString();
  }

  // Just changed: no Allow takes a click yet.
  EXPECT_FALSE(rows[0].allow->isEnabled());
  rows[0].allow->click();
  EXPECT_FALSE(known->contains("users-phone", false));
  settle();
  EXPECT_TRUE(rows[0].allow->isEnabled());
  // A device arriving holds its own row's Allow and Deny, not the others'.
  EXPECT_FALSE(hello(asking("stranger-3", "Ani's phone", false, "172.17.0.2:40002")));
  EXPECT_TRUE(rows[0].allow->isEnabled());
  EXPECT_TRUE(rows[2].allow->isEnabled());
  EXPECT_FALSE(rows[3].allow->isEnabled());
  EXPECT_FALSE(rows[3].deny->isEnabled());
  // Dialling again from the same address on another port changes no row.
  EXPECT_FALSE(hello(asking("stranger-1", "ani's  phone", false, "10.9.8.7:40999")));
  EXPECT_TRUE(rows[1].allow->isEnabled());
  EXPECT_TRUE(rows[1].details->text().contains("Path: 10.9.8.7:40000")) << rows[1].details->text().toStdString();
  settle();

  rows[0].allow->click();
  EXPECT_TRUE(known->contains("users-phone", false));
  for (const char* stranger : {"stranger-1", "stranger-2", "stranger-3"}) EXPECT_FALSE(known->contains(stranger, false));
  EXPECT_EQ(prompt->shownRows(), 3u);
  EXPECT_EQ(rows[0].key, "stranger-1");
  EXPECT_FALSE(rows[0].allow->isEnabled()) << "the rows moved up under the pointer";
}

// The user's device dials from a /24 where two strangers' devices already wait: it gets no row, only
// "busy". The window says one more device waits; Show them lists it in a window of its own with its path
// and ID, and that entry's Allow admits it and no other. The list is what waited when the user asked: a
// device arriving meanwhile takes no entry (nothing moves under the pointer) until the user lists again.
TEST_F(DevicePromptOverController, ADeviceOverItsBlocksRowsIsCountedAndReachedFromTheWindow) {
  TrayApp tray(*controller, TrayHooks{});
  tray.start();
  EXPECT_FALSE(hello(asking("stranger-1", "Ani's phone", false, "192.168.1.30:40000")));
  EXPECT_FALSE(hello(asking("stranger-2", "Ani's phone", false, "192.168.1.31:40001")));
  EXPECT_FALSE(hello(asking("users-phone", "Ani's phone", false, "192.168.1.20:50123")));
  DevicePromptWindow* prompt = tray.devicePrompt();
  ASSERT_NE(prompt, nullptr);
  ASSERT_EQ(prompt->shownRows(), 2u) << "two rows of one /24 at most";
  for (const auto& row : prompt->rows()) EXPECT_NE(row.key, "users-phone");
  EXPECT_TRUE(prompt->waitingNote()->isVisible());
  EXPECT_TRUE(prompt->waitingNote()->text().startsWith("1 more device(s) wait to be asked about"))
      << prompt->waitingNote()->text().toStdString();
  EXPECT_TRUE(prompt->showWaiting()->isVisible());
  EXPECT_FALSE(prompt->waitingList()->isVisible());

  prompt->showWaiting()->click();
  ASSERT_TRUE(prompt->waitingList()->isVisible()) << "a window of its own";
  EXPECT_TRUE(prompt->waitingList()->isWindow());
  const auto& entries = prompt->waitingList()->entries();
  ASSERT_EQ(entries.size(), 1u);
  const std::string text = entries[0].text->text().toStdString();
  EXPECT_NE(text.find("“Ani's phone” (iPhone) · 192.168.1.20:50123"), std::string::npos) << text;
  EXPECT_NE(text.find("Device ID: users-phone"), std::string::npos) << text;
  EXPECT_NE(text.find("⚠ 3 waiting devices call themselves this"), std::string::npos) << text;
  EXPECT_TRUE(entries[0].allow->isEnabled());

  // A fourth device of the block waits too; the list the user reads stays as it was.
  EXPECT_FALSE(hello(asking("stranger-3", "Ani's phone", false, "192.168.1.32:40002")));
  EXPECT_TRUE(prompt->waitingNote()->text().startsWith("2 more device(s)")) << prompt->waitingNote()->text().toStdString();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].device.key, "users-phone");

  entries[0].allow->click();
  EXPECT_TRUE(known->contains("users-phone", false));
  for (const char* stranger : {"stranger-1", "stranger-2", "stranger-3"}) EXPECT_FALSE(known->contains(stranger, false));
  EXPECT_FALSE(entries[0].allow->isEnabled()) << "its device waits no more";
  EXPECT_TRUE(hello(asking("users-phone", "Ani's phone", false, "192.168.1.20:50200")));

  prompt->waitingList()->listAgain()->click();
  ASSERT_EQ(prompt->waitingList()->entries().size(), 1u);
  EXPECT_EQ(prompt->waitingList()->entries()[0].device.key, "stranger-3");
  prompt->waitingList()->closeButton()->click();
  EXPECT_FALSE(prompt->waitingList()->isVisible());
}

// The window's Allow of a device whose ID is longer than a short string's inline room (every UUID): the
// answer replaces or empties the rows while the controller still uses the key.
TEST_F(DevicePromptOverController, AllowingALongIdFromTheWindowLogsAndKeepsThatId) {
  TrayApp tray(*controller, TrayHooks{});
  tray.start();
  const std::string uuid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_FALSE(hello(asking(uuid, "Ani's iPad", false)));
  EXPECT_FALSE(hello(asking("another-device-with-a-long-id-0000", "Kitchen", false, "10.1.1.1:40000")));
  settle();
  DevicePromptWindow* prompt = tray.devicePrompt();
  ASSERT_NE(prompt, nullptr);
  prompt->rows()[0].allow->click();
  EXPECT_NE(log().find("✅ urządzenie „Ani's iPad” przyjęte [6F9619FF…] — jego następne połączenie wejdzie"),
            std::string::npos)
      << log();
  EXPECT_TRUE(known->contains(uuid, false));
  EXPECT_TRUE(hello(asking(uuid, "Ani's iPad", false)));

  // The last row's: the answer empties the rows.
  settle();
  prompt->rows()[0].allow->click();
  EXPECT_NE(log().find("✅ urządzenie „Kitchen” przyjęte [another-…]"), std::string::npos) << log();
  EXPECT_TRUE(known->contains("another-device-with-a-long-id-0000", false));
}

TEST_F(DevicePromptOverController, ShowsSeparatorsAndDirectionMarksOfANameOrIdEscaped) {
  TrayApp tray(*controller, TrayHooks{});
  tray.start();
  EXPECT_FALSE(hello(asking("\u202EdI-eciveD", "Ani\u2066s\u2028phone", false)));
  DevicePromptWindow* prompt = tray.devicePrompt();
  ASSERT_NE(prompt, nullptr);
  EXPECT_TRUE(prompt->rows()[0].details->text().contains(QStringLiteral("Device ID: \\u202EdI-eciveD")))
      << prompt->rows()[0].details->text().toStdString();
  EXPECT_EQ(prompt->rows()[0].title->text(),
            QStringLiteral("“Ani\\u2066s\\u2028phone” (iPhone) asks to see and control this desktop"));
}

// What a client sent and a terminal admitted reaches the Network pane's list and the connected client's
// chip with its separators and direction marks escaped, as the prompt shows them.
TEST_F(DevicePromptOverController, TheSectionAndTheChipShowSeparatorsAndDirectionMarksEscaped) {
  EXPECT_FALSE(known->allow(KnownDevice{"\u202EdI-eciveD", "", "", false, 1}));
  EXPECT_FALSE(known->allow(KnownDevice{"iPhone-Ani\u2028s\u0085", "", "", true, 2}));
  controller->refreshKnownDevices();
  KnownDevicesSection section(*controller);
  ASSERT_EQ(section.rows().size(), 2u);
  QStringList labels;
  for (const auto& row : section.rows()) labels << row.label->text() + " | " + row.label->toolTip();
  labels.sort();
  EXPECT_TRUE(labels[0].startsWith("\\u202EdI-eciveD · allowed ")) << labels.join("\n").toStdString();
  EXPECT_TRUE(labels[0].endsWith(" | \\u202EdI-eciveD")) << labels[0].toStdString();
  EXPECT_TRUE(labels[1].startsWith("iPhone-Ani\\u2028s\\u0085 · allowed ")) << labels[1].toStdString();

  TrayApp tray(*controller, TrayHooks{});
  tray.start();
  rig.main.post([c = controller] { c->start(); });
  rig.main.runUntilIdle();
  auto session = rig.admitSession(*controller, "\u202EdI-eciveD");
  session->callbacks.onClientPlatform(vela::Platform::iPad);
  session->callbacks.onClientName("Ani\u2066s\u2028iPad");
  rig.main.runUntilIdle();
  ASSERT_NE(tray.disconnectItem(), nullptr);
  EXPECT_EQ(tray.disconnectItem()->toolTip(), QStringLiteral("Disconnect: Ani\\u2066s\\u2028iPad"));
}

TEST_F(DevicePromptOverController, TheSettingsSectionListsTheAllowedDevicesWithForget) {
  KnownDevicesSection section(*controller);
  EXPECT_TRUE(section.rows().empty());
  EXPECT_FALSE(section.emptyNote()->isHidden());
  EXPECT_FALSE(hello(asking("phone-1", "Ani's phone", false)));
  controller->allowDevice({"phone-1", false});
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
  controller->allowDevice({"phone-1", false});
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
