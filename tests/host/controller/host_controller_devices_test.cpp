#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "host/controller/host_controller.hpp"
#include "host/controller/known_devices.hpp"
#include "host/controller/known_devices_file.hpp"
#include "tests/host/controller/controller_test_kit.hpp"
#include "tests/host/controller/device_asking.hpp"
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

vela::DeviceAsking asking(const std::string& key, const std::string& name, bool byName = false,
                          const std::string& peer = "203.0.113.7:50000") {
  return testkit::deviceAsking(key, name, byName, peer, vela::Platform::iPad);
}

// A peer of its own /24 for each number.
std::string peerOfBlock(size_t block) { return "198.51." + std::to_string(block) + ".7:50000"; }

using controllertest::DevicesRig;

// A flood of unknown devices at the gate's worker: the main executor (the Qt thread) is woken once for
// all the asks that came meanwhile, never once per connection, and the batch it is handed is bounded.
TEST(Devices, UnknownDevicesAskingMeanwhileWakeTheMainExecutorOnceForAll) {
  DevicesRig r(/*prompts=*/true);
  auto session = r.rig.wireSession(*r.controller);
  r.rig.main.runUntilIdle();
  for (size_t i = 0; i < HostController::askedDevicesBatchCap + 100; ++i)
    EXPECT_FALSE(session->callbacks.deviceGate(asking("flood-" + std::to_string(i), "Flood", false, peerOfBlock(i))));
  EXPECT_EQ(r.rig.main.runQueued(1), 1u);
  EXPECT_FALSE(r.rig.main.hasQueuedJobs()) << "one job took every ask";
  ASSERT_FALSE(r.controller->devicePrompts.get().empty());
  EXPECT_EQ(r.controller->devicePrompts.get().front().key, "flood-0");

  // Once taken, the next ask wakes it again.
  EXPECT_FALSE(session->callbacks.deviceGate(asking("device-B", "Studio iPad")));
  EXPECT_EQ(r.rig.main.runQueued(1), 1u);
  EXPECT_FALSE(r.rig.main.hasQueuedJobs());
}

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

  r.controller->allowDevice({"device-A", false});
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

// A device forgotten while it streams loses its session at once, whether the terminal's command rewrote
// the file (looked at every second) or the Network pane's Forget did; a file the host does not believe
// forgets nobody.
TEST(Devices, AForgottenDevicesRunningSessionEndsAtOnceWithALine) {
  const std::string line = "🔒 urządzenie „Studio iPad” zapomniane — kończę jego sesję";
  enum class Route { terminal, pane, fileOpenToOthers };
  for (Route route : {Route::terminal, Route::pane, Route::fileOpenToOthers}) {
    DevicesRig r(/*prompts=*/true);
    ASSERT_FALSE(r.known->allow(deviceOf("device-A")));
    auto session = r.rig.wireSession(*r.controller);
    ASSERT_EQ(r.rig.helloChecked(*r.controller, session, {"device-A", false}), true);
    session->callbacks.onClientName("Studio iPad");
    r.rig.main.runUntilIdle();
    ASSERT_EQ(r.controller->session(), session);
    const auto path = r.rig.dir / "data" / "known-devices.json";
    if (route == Route::pane) {
      r.controller->forgetDevice("device-A");
    } else {
      KnownDevices terminal(path);
      ASSERT_TRUE(terminal.forget("device-A"));
      if (route == Route::fileOpenToOthers) ::chmod(path.c_str(), 0644);
      r.rig.scheduler.advanceBy(HostController::forgottenDeviceCheckUs);
    }
    r.rig.main.runUntilIdle();
    const bool ends = route != Route::fileOpenToOthers;
    EXPECT_EQ(session->called("bye"), ends) << int(route);
    EXPECT_EQ(r.controller->session() == nullptr, ends) << int(route);
    EXPECT_EQ(r.log().find(line) != std::string::npos, ends) << int(route) << "\n" << r.log();
    r.rig.scheduler.advanceBy(HostController::disconnectCloseDelayUs);
    r.rig.main.runUntilIdle();
    EXPECT_EQ(session->called("close"), ends) << int(route);
  }
}

// A forget ends the device's session in every phase: while the device reconnects (the displaced
// session's pause), whatever the watch's timer was doing; while its session is parked with warm engines;
// and a hello that passed the device check before the forget is refused when it would be accepted. By
// the terminal's file or the pane's Forget alike.
TEST(Devices, AForgetLandsInEveryPhaseOfTheDevicesSessions) {
  enum class Route { terminal, pane };
  for (Route route : {Route::terminal, Route::pane}) {
    SCOPED_TRACE(int(route));
    DevicesRig r(/*prompts=*/true);
    const auto path = r.rig.dir / "data" / "known-devices.json";
    auto forget = [&] {
      if (route == Route::pane) {
        r.controller->forgetDevice("device-A");
      } else {
        KnownDevices terminal(path);
        ASSERT_TRUE(terminal.forget("device-A"));
      }
      r.rig.main.runUntilIdle();
    };
    ASSERT_FALSE(r.known->allow(deviceOf("device-A")));
    auto first = r.rig.wireSession(*r.controller);
    ASSERT_EQ(r.rig.helloChecked(*r.controller, first, {"device-A", false}), true);

    // It dials again while it streams: the takeover's pause, and the forget lands in it.
    auto again = r.rig.wireSession(*r.controller);
    EXPECT_EQ(r.rig.helloChecked(*r.controller, again, {"device-A", false}), std::nullopt) << "the pause";
    EXPECT_EQ(r.controller->session(), nullptr);
    forget();
    r.rig.scheduler.advanceBy(HostController::takeoverPauseUs);
    r.rig.main.runUntilIdle();
    EXPECT_EQ(r.controller->session(), nullptr) << "the reconnected device is refused\n" << r.log();
    EXPECT_NE(r.log().find("🔒 urządzenie [device-A…] nie jest już przyjęte — odrzucam jego połączenie"), std::string::npos)
        << r.log();
    EXPECT_FALSE(r.controller->takeoverBusy());

    // Admitted again, its session ends and is parked with warm engines: a forget closes the parked one.
    ASSERT_FALSE(r.known->allow(deviceOf("device-A")));
    auto streaming = r.rig.wireSession(*r.controller);
    ASSERT_EQ(r.rig.helloChecked(*r.controller, streaming, {"device-A", false}), true);
    streaming->warm = true;
    streaming->callbacks.onDisconnect();
    r.rig.main.runUntilIdle();
    ASSERT_EQ(r.controller->parkedSession(), streaming);
    forget();
    r.rig.scheduler.advanceBy(HostController::forgottenDeviceCheckUs);
    r.rig.main.runUntilIdle();
    EXPECT_EQ(r.controller->parkedSession(), nullptr);
    EXPECT_TRUE(streaming->called("close"));
    EXPECT_NE(r.log().find("zapomniane — zatrzymuję jego zaparkowaną sesję"), std::string::npos) << r.log();
  }
}

// A session is accepted under the kind of key its hello passed the device check with: the device ID
// "iPad-Studio" is not the name-only device "iPad-Studio" the user admitted.
TEST(Devices, TheWatchGoesByTheKindTheSessionWasLetInUnder) {
  DevicesRig r(/*prompts=*/true);
  KnownDevice byName = deviceOf("iPad-Studio");
  byName.byName = true;
  ASSERT_FALSE(r.known->allow(byName));
  auto session = r.rig.wireSession(*r.controller);
  // The hello claimed the ID "iPad-Studio", which the file does not hold: refused as it is accepted.
  EXPECT_EQ(r.rig.helloChecked(*r.controller, session, {"iPad-Studio", false}), false);
  EXPECT_EQ(r.controller->session(), nullptr);
  ASSERT_EQ(r.rig.helloChecked(*r.controller, session, {"iPad-Studio", true}), true);
  EXPECT_EQ(r.controller->session(), session);
}

// An Allow the host could not save (a command holds the file's lock) says only the failure, in the log
// and in the question, which stays open; the device is not let in until an Allow is saved.
TEST(Devices, AnAllowThatCouldNotBeSavedSaysOnlyTheFailureAndKeepsTheQuestion) {
  DevicesRig r(/*prompts=*/true);
  EXPECT_FALSE(r.hello(asking("device-A", "Studio iPad")));
  {
    DevicesFileLock held = DevicesFileLock::take(r.rig.dir / "data" / "known-devices.json", /*wait=*/true);
    ASSERT_FALSE(held.error());
    r.controller->allowDevice({"device-A", false});
  }
  EXPECT_EQ(r.log().find("przyjęte"), std::string::npos) << r.log();
  EXPECT_NE(r.log().find("⚠️ urządzenia: nie zapisano przyjęcia „Studio iPad” [device-A…] — a tavlo-host command is "
                         "changing"),
            std::string::npos)
      << r.log();
  ASSERT_EQ(r.controller->devicePrompts.get().size(), 1u);
  ASSERT_TRUE(r.controller->devicePrompts.get().front().failure);
  EXPECT_FALSE(r.hello(asking("device-A", "Studio iPad")));
  r.controller->allowDevice({"device-A", false});
  EXPECT_TRUE(r.controller->devicePrompts.get().empty());
  EXPECT_TRUE(r.hello(asking("device-A", "Studio iPad")));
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
  r.controller->denyDevice({"denied", false});
  EXPECT_TRUE(r.controller->devicePrompts.get().empty());
  EXPECT_FALSE(r.hello(asking("denied", "D")));
  EXPECT_TRUE(r.controller->devicePrompts.get().empty());

  for (size_t i = 0; i < HostController::devicePromptsKept + 2; ++i) {
    EXPECT_FALSE(r.hello(asking("flood-" + std::to_string(i), "F", false, peerOfBlock(i))));
  }
  // Open prompts stay for a while: the devices over the cap meanwhile get none.
  ASSERT_EQ(r.controller->devicePrompts.get().size(), HostController::devicePromptsKept);
  EXPECT_EQ(r.controller->devicePrompts.get().front().key, "flood-0");
  r.rig.clock.advanceUs(HostController::devicePromptHeldUs);
  EXPECT_FALSE(r.hello(asking("flood-late", "F", false, peerOfBlock(99))));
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

std::vector<std::string> promptedKeys(const HostController& controller) {
  std::vector<std::string> keys;
  for (const auto& prompt : controller.devicePrompts.get()) keys.push_back(prompt.key);
  return keys;
}

size_t linesWith(const std::string& log, const std::string& text) {
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// A stranger on the user's network asks with devices of the user's new device's name; the prompt its
// fifth closes is no denial: the user's device, dialling again, gets its line and its prompt back.
TEST(Devices, APromptClosedOverTheCapIsNoDenialItsDeviceIsAskedAgainAtItsNextHello) {
  DevicesRig r(/*prompts=*/true);
  auto from = [](int host) { return "192.168.1." + std::to_string(host) + ":50000"; };
  EXPECT_FALSE(r.hello(asking("users-ipad", "iPad Ani", false, from(20))));
  for (int i = 1; i <= 4; ++i) {
    EXPECT_FALSE(r.hello(asking("stranger-" + std::to_string(i), "iPad Ani", false, from(30 + i))));
  }
  r.rig.clock.advanceUs(HostController::devicePromptHeldUs);
  EXPECT_FALSE(r.hello(asking("stranger-5", "iPad Ani", false, from(35))));
  EXPECT_EQ(promptedKeys(*r.controller), (std::vector<std::string>{"stranger-1", "stranger-5"}));

  EXPECT_FALSE(r.hello(asking("users-ipad", "iPad Ani", false, from(20))));
  EXPECT_EQ(promptedKeys(*r.controller), (std::vector<std::string>{"stranger-5", "users-ipad"}));
  EXPECT_EQ(linesWith(r.log(), "(iPad, deviceId users-ipad, 192.168.1.20:50000) — odmawiam; pytam użytkownika;"), 2u)
      << r.log();
  EXPECT_EQ(r.log().find("odrzucone przez użytkownika"), std::string::npos) << "nobody pressed Deny";
}

TEST(Devices, OneAddressBlockHoldsNoMoreThanItsShareOfThePrompts) {
  DevicesRig r(/*prompts=*/true);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(r.hello(asking("v4-" + std::to_string(i), "F", false, "203.0.113." + std::to_string(10 + i) + ":5000")));
  }
  // An IPv6 /48 is one block, whatever its /64s.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(r.hello(asking("v6-" + std::to_string(i), "F", false, "[2001:db8:1:" + std::to_string(i) + "::5]:5000")));
  }
  EXPECT_EQ(promptedKeys(*r.controller), (std::vector<std::string>{"v4-0", "v4-1", "v6-0", "v6-1"}));
  static_assert(HostController::devicePromptsPerBlock * 2 == HostController::devicePromptsKept);

  // Another block still gets its prompt once the fullest block's oldest was open a while.
  EXPECT_FALSE(r.hello(asking("elsewhere", "F", false, "198.51.100.1:5000")));
  EXPECT_EQ(r.controller->devicePrompts.get().size(), HostController::devicePromptsKept);
  r.rig.clock.advanceUs(HostController::devicePromptHeldUs);
  EXPECT_FALSE(r.hello(asking("elsewhere", "F", false, "198.51.100.1:5000")));
  EXPECT_EQ(promptedKeys(*r.controller), (std::vector<std::string>{"v4-1", "v6-0", "v6-1", "elsewhere"}));
}

// Strangers naming a new device in every hello, hundreds a second, cost the window one publication of
// the questions a tenth of a second once a burst is spent; the last change is never lost.
TEST(Devices, AFloodOfUnknownDevicesIsPublishedAtAStepsPaceWithItsLastChange) {
  DevicesRig r(/*prompts=*/true);
  size_t publications = 0;
  r.controller->devicesWaiting.observe([&](const auto&) { ++publications; });
  const auto floodFor = [&](int from, int count) {
    for (int i = from; i < from + count; ++i) {
      EXPECT_FALSE(r.hello(asking("flood-" + std::to_string(i), "F", false, peerOfBlock(10 + i % 200))));
    }
  };
  floodFor(0, 300);
  const size_t burst = publications;  // the burst, less what the host's start spent of it
  EXPECT_LE(burst, size_t{HostController::devicePromptsPublishBurst});
  EXPECT_GE(burst, size_t{HostController::devicePromptsPublishBurst} - 1);
  const auto waitingOf = [&] {
    std::vector<std::string> keys;
    for (const auto& prompt : r.controller->devicesWaiting.get()) keys.push_back(prompt.key);
    return keys;
  };
  const auto before = waitingOf();
  EXPECT_EQ(std::find(before.begin(), before.end(), "flood-299"), before.end()) << "not yet published";

  r.rig.scheduler.advanceBy(HostController::devicePromptsPublishUs);
  r.rig.main.runUntilIdle();
  EXPECT_EQ(publications, burst + 1);
  const auto waiting = waitingOf();
  EXPECT_NE(std::find(waiting.begin(), waiting.end(), "flood-299"), waiting.end()) << "the last change is published";

  // A second of flood: ten publications, one per step.
  for (int step = 0; step < 10; ++step) {
    floodFor(1000 + 40 * step, 40);
    r.rig.scheduler.advanceBy(HostController::devicePromptsPublishUs);
    r.rig.main.runUntilIdle();
  }
  EXPECT_EQ(publications, burst + 11);
}

TEST(Devices, APromptClosesWhenItsDeviceIsAdmittedByAnyRoute) {
  DevicesRig r(/*prompts=*/true);
  EXPECT_FALSE(r.hello(asking("from-terminal", "Studio iPad")));
  EXPECT_FALSE(r.hello(asking("allowed-meanwhile", "Kitchen iPad", false, peerOfBlock(1))));
  KnownDevices terminal(r.rig.dir / "data" / "known-devices.json");
  ASSERT_FALSE(terminal.allow(deviceOf("from-terminal")));
  ASSERT_FALSE(terminal.allow(deviceOf("allowed-meanwhile")));

  // Its next hello is admitted, and its question is gone from the screen.
  EXPECT_TRUE(r.hello(asking("from-terminal", "Studio iPad")));
  EXPECT_EQ(promptedKeys(*r.controller), std::vector<std::string>{"allowed-meanwhile"});

  // A Deny on a device admitted before it dialled again refuses nothing, and says so.
  r.controller->denyDevice({"allowed-meanwhile", false});
  EXPECT_TRUE(r.controller->devicePrompts.get().empty());
  EXPECT_EQ(r.log().find("odrzucone przez użytkownika"), std::string::npos) << r.log();
  EXPECT_NE(r.log().find("„Kitchen iPad” [allowed-…] jest już przyjęte — odmowa niczego nie zmienia; usuń je: "
                         "tavlo-host --forget-device 'allowed-meanwhile'"),
            std::string::npos)
      << r.log();
  EXPECT_TRUE(r.hello(asking("allowed-meanwhile", "Kitchen iPad", false, peerOfBlock(1))));
}

// The rows' settling as the window reads it from the published questions: a row is answerable a second
// after it appeared, moved up, or its device dialled from another address; the other rows stay answerable.
std::vector<bool> settledRows(const HostController& controller) {
  std::vector<bool> rows;
  for (const auto& prompt : controller.devicePrompts.get()) rows.push_back(prompt.settled);
  return rows;
}

TEST(Devices, OnlyTheRowThatAppearedMovedOrChangedAddressWaitsASecond) {
  DevicesRig r(/*prompts=*/true);
  auto after = [&](uint64_t us) {
    r.rig.scheduler.advanceBy(us);
    r.rig.main.runUntilIdle();
    return settledRows(*r.controller);
  };
  using Rows = std::vector<bool>;
  EXPECT_FALSE(r.hello(asking("A", "iPad Ani")));
  EXPECT_EQ(settledRows(*r.controller), Rows{false}) << "a new device";
  EXPECT_EQ(after(HostController::devicePromptSettleUs - 1), Rows{false});
  EXPECT_EQ(after(1), Rows{true});

  EXPECT_FALSE(r.hello(asking("A", "iPad Ani", false, "203.0.113.7:50001")));
  EXPECT_EQ(settledRows(*r.controller), Rows{true}) << "the same device from the same address, another port";
  EXPECT_EQ(r.controller->devicePrompts.get().front().peer, "203.0.113.7:50000") << "the row does not change";
  EXPECT_FALSE(r.hello(asking("A", "iPad Ani", false, peerOfBlock(2))));
  EXPECT_EQ(settledRows(*r.controller), Rows{false}) << "the same device from another address";
  EXPECT_EQ(after(HostController::devicePromptSettleUs), Rows{true});

  EXPECT_FALSE(r.hello(asking("B", "iPad Ani", false, peerOfBlock(3))));
  EXPECT_EQ(after(HostController::devicePromptSettleUs / 2), (Rows{true, false})) << "only B's row waits";
  EXPECT_FALSE(r.hello(asking("C", "iPad Ani", false, peerOfBlock(4))));
  EXPECT_EQ(after(HostController::devicePromptSettleUs / 2), (Rows{true, true, false}));
  EXPECT_EQ(after(HostController::devicePromptSettleUs / 2), (Rows{true, true, true}));
  r.controller->denyDevice({"A", false});
  EXPECT_EQ(settledRows(*r.controller), (Rows{false, false})) << "B and C moved up";

  // A stranger re-dialling every 0.9 s from three addresses of one /24 (its rows there, or waiting)
  // keeps no row of the user's from being answered: the user's row, once settled, stays so.
  DevicesRig u(/*prompts=*/true);
  EXPECT_FALSE(u.hello(asking("users-ipad", "iPad Ani", false, "192.168.1.20:50000")));
  u.rig.scheduler.advanceBy(HostController::devicePromptSettleUs);
  u.rig.main.runUntilIdle();
  size_t usable = 0;
  size_t samples = 0;
  for (int round = 0; round < 40; ++round) {
    for (int host = 0; host < 3; ++host) {
      const std::string peer = "10.0.0." + std::to_string(30 + host) + ":" + std::to_string(40000 + round);
      EXPECT_FALSE(u.hello(asking("stranger-" + std::to_string(host), "iPad Ani", false, peer)));
    }
    u.rig.scheduler.advanceBy(900'000);
    u.rig.main.runUntilIdle();
    const auto& prompts = u.controller->devicePrompts.get();
    ASSERT_FALSE(prompts.empty());
    ASSERT_EQ(prompts.front().key, "users-ipad");
    usable += prompts.front().settled ? 1 : 0;
    samples += 1;
  }
  EXPECT_EQ(usable, samples);
  u.controller->allowDevice({"users-ipad", false});
  EXPECT_TRUE(u.hello(asking("users-ipad", "iPad Ani", false, "192.168.1.20:50001")));
}

TEST(Devices, NamesAndIdsAreLoggedWithTheirSeparatorsAndDirectionMarksEscaped) {
  DevicesRig r(/*prompts=*/true);
  EXPECT_FALSE(r.hello(asking("\u202Edi-eciveD", "iPad\u2028Ani\u0085")));
  ASSERT_EQ(r.controller->devicePrompts.get().size(), 1u);
  EXPECT_EQ(r.controller->devicePrompts.get().front().keyText, "\\u202Edi-eciveD");
  EXPECT_NE(r.log().find("nieznane urządzenie „iPad\\u2028Ani\\u0085” (iPad, deviceId \\u202Edi-eciveD, "),
            std::string::npos)
      << r.log();
  r.controller->allowDevice({"\u202Edi-eciveD", false});
  EXPECT_NE(r.log().find("✅ urządzenie „iPad\\u2028Ani\\u0085” przyjęte [\\u202Edi-ec…]"), std::string::npos) << r.log();
  EXPECT_TRUE(r.known->contains("\u202Edi-eciveD", false)) << "the key itself is kept as the device sends it";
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
