// Switching the physical displays off for a stream and back on: verified passes, the persisted list,
// re-disables of displays that come back, recovery at launch, and displays that moved or went meanwhile.
#include <thread>

#include "tests/host/desktop/sim_display_fixture.hpp"

namespace tavlo {
namespace {

class DisplayIsolation : public testkit::SimDisplayFixture {
 protected:
  DisplayId createVirtual() {
    auto provided = controller.createDisplay(2360, 1640);
    EXPECT_TRUE(provided);
    return provided ? provided->displayID : 0;
  }
};

TEST_F(DisplayIsolation, SwitchesTheOthersOffAfterStoringThem) {
  const DisplayId virtualId = createVirtual();
  std::vector<uint32_t> storedWhenSwitching;
  server->setOnConfiguration([&] { storedWhenSwitching = storedList(); });
  server->refuseSwitchOff(external, 2);
  EXPECT_FALSE(controller.isolationSettled());

  controller.isolatePhysicalDisplays();
  EXPECT_EQ(storedWhenSwitching, (std::vector<uint32_t>{builtIn, external}));
  EXPECT_EQ(server->onlineDisplays(), std::vector<DisplayId>{virtualId});
  EXPECT_TRUE(controller.isolationSettled());
  EXPECT_EQ(logged(), (std::vector<std::string>{"🖥 ekrany 2 nadal podłączone — ponawiam (1/4)",
                                                "🖥 ekrany 2 nadal podłączone — ponawiam (2/4)"}));
  // The two refused passes wait their 350 ms each; the third ends as soon as the display is off.
  EXPECT_EQ(elapsedUs(), 50'000u + 2 * 350'000u);

  EXPECT_TRUE(controller.restorePhysicalDisplays());
  EXPECT_TRUE(server->isOnline(builtIn) && server->isOnline(external));
  EXPECT_FALSE(settings.contains(kIsolatedDisplayIDsKey));
}

TEST_F(DisplayIsolation, WithNothingElseOnlineNothingIsSwitchedOrStored) {
  createVirtual();
  server->setOnline(builtIn, false);
  server->setOnline(external, false);
  controller.isolatePhysicalDisplays();
  EXPECT_EQ(server->configurationCount(), 0);
  EXPECT_FALSE(settings.contains(kIsolatedDisplayIDsKey));
  EXPECT_FALSE(controller.restorePhysicalDisplays());
  EXPECT_TRUE(logged().empty());
}

// Another program's virtual monitor on mutter must not be switched off (mutter 43 goes down with it):
// isolation leaves it on and is settled without it.
TEST_F(DisplayIsolation, ADisplayTheServerMustNotSwitchOffIsLeftOnAndNeverWaitedFor) {
  const DisplayId virtualId = createVirtual();
  server->setSwitchesOff(external, false);
  controller.isolatePhysicalDisplays();
  EXPECT_EQ(server->onlineDisplays(), (std::vector<DisplayId>{external, virtualId}));
  EXPECT_EQ(server->switchOffRequests(external), 0);
  EXPECT_EQ(storedList(), std::vector<uint32_t>{builtIn});
  EXPECT_TRUE(controller.isolationSettled());
  controller.enforceIsolation();
  EXPECT_EQ(server->switchOffRequests(external), 0);
  EXPECT_TRUE(loggedLine("🖥 izolacja: czysto (sam ekran wirtualny)"));
}

TEST_F(DisplayIsolation, TheVirtualDisplayNotYetOnlineCountsAsSettledAndIsNotIsolatedFor) {
  const DisplayId virtualId = createVirtual();
  server->setOnline(virtualId, false);
  EXPECT_TRUE(controller.isolationSettled());
  controller.isolatePhysicalDisplays();
  controller.enforceIsolation();
  EXPECT_EQ(server->configurationCount(), 0);
}

TEST_F(DisplayIsolation, ReIsolationKeepsTheDisplaysThatAreStillOff) {
  createVirtual();
  controller.isolatePhysicalDisplays();
  // A display plugged in while the first two are off, then isolation again (a new session, a re-created
  // display): the list must still hold the first two, or they would never be switched back on.
  const DisplayId plugged = server->addPhysicalDisplay(1280, 1024);
  controller.isolatePhysicalDisplays();
  EXPECT_EQ(storedList(), (std::vector<uint32_t>{builtIn, external, plugged}));
  EXPECT_TRUE(controller.restorePhysicalDisplays());
  EXPECT_TRUE(server->isOnline(builtIn) && server->isOnline(external) && server->isOnline(plugged));
}

// A restore that fails is reported, and the displays that stayed off stay stored for the next launch;
// the virtual display goes all the same. Kept as the only screen on, it stayed the desktop's invisible
// main display after the client left, and in every later session.
TEST_F(DisplayIsolation, AFailedRestoreIsReportedKeepsTheListAndTheVirtualDisplayStillGoes) {
  const DisplayId virtualId = createVirtual();
  controller.isolatePhysicalDisplays();
  server->refuseSwitchOn(builtIn, -1);
  server->refuseSwitchOn(external, 3);
  EXPECT_FALSE(controller.restorePhysicalDisplays());
  EXPECT_TRUE(loggedLine("🖥 NIE UDAŁO SIĘ przywrócić ekranów: 1"));
  EXPECT_EQ(storedList(), std::vector<uint32_t>{builtIn});  // the one that came back late is forgotten

  controller.destroy();
  EXPECT_FALSE(controller.isActive());
  EXPECT_FALSE(server->exists(virtualId));
  EXPECT_EQ(storedList(), std::vector<uint32_t>{builtIn});  // for the next launch
}

// A window system that lays the other displays out itself when the virtual display goes (mutter) gets
// the virtual display's end first and no layout after it when what it laid out is what the user had:
// each layout costs it memory it never gives back. Displays already as wanted get no layout anywhere.
TEST_F(DisplayIsolation, WhereTheSystemLaysTheOthersOutTheDisplayGoesFirstAndOnlyWhatItDidNotRestoreIsLaidOut) {
  server->setResizesInPlace(true);
  server->setLaysOutOthersWhenVirtualGoes(true);
  DisplayId virtualId = createVirtual();
  ASSERT_TRUE(controller.setAsMainDisplay());
  controller.isolatePhysicalDisplays();
  ASSERT_EQ(server->onlineDisplays(), std::vector<DisplayId>{virtualId});
  const int laidOut = server->configurationCount();
  controller.isolatePhysicalDisplays();  // nothing left to switch off
  EXPECT_EQ(server->configurationCount(), laidOut);

  EXPECT_TRUE(controller.restorePhysicalDisplays());
  EXPECT_FALSE(server->exists(virtualId));
  controller.destroy();
  EXPECT_EQ(server->configurationCount(), laidOut);
  EXPECT_TRUE(server->isOnline(builtIn) && server->isOnline(external));
  EXPECT_EQ(server->mainDisplay(), builtIn);
  EXPECT_FALSE(settings.contains(kIsolatedDisplayIDsKey));

}

// The monitors change while they are off: the external one is unplugged, the built-in one comes back
// through a dock (another connector, another id). The restore switches on what is connected, under the
// id it has now, makes the main display main again and forgets the one that is gone; nothing is left
// stored to wait for in later sessions.
TEST_F(DisplayIsolation, MonitorsMovedOrUnpluggedMeanwhileAreRestoredAsTheyAreConnectedNow) {
  const DisplayId virtualId = createVirtual();
  ASSERT_TRUE(controller.setAsMainDisplay());
  controller.isolatePhysicalDisplays();
  server->unplug(external);
  const DisplayId docked = server->plugElsewhere(builtIn);
  server->setOnline(docked, false);  // switched off again by the session's isolation
  EXPECT_TRUE(controller.restorePhysicalDisplays());
  EXPECT_TRUE(loggedLine("🖥 ekrany 2 nie są już podłączone — zapominam je"));
  EXPECT_TRUE(server->isOnline(docked));
  EXPECT_FALSE(settings.contains(kIsolatedDisplayIDsKey));
  controller.destroy();
  EXPECT_FALSE(server->exists(virtualId));
  EXPECT_EQ(server->mainDisplay(), docked);
  EXPECT_EQ(server->onlineDisplays(), std::vector<DisplayId>{docked});

  // Ids stored by an earlier run that never come back are dropped at launch too.
  writeIsolatedDisplayIDs(settings, {builtIn, external, docked});
  controller.recoverIsolationOnLaunch();
  EXPECT_FALSE(settings.contains(kIsolatedDisplayIDsKey));
}

TEST_F(DisplayIsolation, DisplaysThatComeBackAreSwitchedOffAgainAtMostEvery300Ms) {
  createVirtual();
  controller.isolatePhysicalDisplays();
  controller.enforceIsolation();
  controller.enforceIsolation();
  EXPECT_EQ(logged(), std::vector<std::string>{"🖥 izolacja: czysto (sam ekran wirtualny)"});

  server->setOnline(external, true);
  controller.enforceIsolation();
  EXPECT_TRUE(loggedLine("🖥 izolacja: wróciły ekrany 2 — wyłączam ponownie"));
  EXPECT_FALSE(server->isOnline(external));
  EXPECT_EQ(server->switchOffRequests(external), 2);

  server->setOnline(external, true);
  controller.enforceIsolation();
  EXPECT_EQ(server->switchOffRequests(external), 2);
  EXPECT_FALSE(controller.isolationSettled());
  clock.advanceUs(300'000);
  controller.enforceIsolation();
  EXPECT_EQ(server->switchOffRequests(external), 3);
  controller.enforceIsolation();
  EXPECT_EQ(logged().back(), "🖥 izolacja: czysto (sam ekran wirtualny)");
}

TEST_F(DisplayIsolation, TwoEnforcersAtOnceSwitchOffOnce) {
  createVirtual();
  controller.isolatePhysicalDisplays();
  server->setOnline(external, true);
  // The server keeps the display on at the first request, and the clock stands still: the first enforcer
  // stays in its settling pause until the test moves it.
  server->refuseSwitchOff(external, 1);
  clock.setAdvanceOnWait(false);
  std::thread first([&] { controller.enforceIsolation(); });
  while (clock.waiterCount() < 1) std::this_thread::yield();
  controller.enforceIsolation();  // the watcher, while the capture path's re-disable runs
  EXPECT_EQ(server->switchOffRequests(external), 2);
  clock.setAdvanceOnWait(true);
  clock.advanceUs(250'000);
  first.join();
  // Only the first enforcer's second pass asked again.
  EXPECT_EQ(server->switchOffRequests(external), 3);
  EXPECT_FALSE(server->isOnline(external));
}

TEST_F(DisplayIsolation, AfterARestoreNothingIsSwitchedOffUntilTheNextDisplay) {
  createVirtual();
  controller.isolatePhysicalDisplays();
  ASSERT_TRUE(controller.restorePhysicalDisplays());
  controller.enforceIsolation();
  EXPECT_TRUE(server->isOnline(builtIn) && server->isOnline(external));
  createVirtual();
  controller.enforceIsolation();
  EXPECT_FALSE(server->isOnline(builtIn) || server->isOnline(external));
}

TEST_F(DisplayIsolation, LaunchRecoverySwitchesTheStoredDisplaysOnAndForgetsThemOnlyWhenAllCameBack) {
  for (bool refused : {false, true}) {
    writeIsolatedDisplayIDs(settings, {builtIn, external});
    server->setOnline(builtIn, false);
    server->setOnline(external, false);
    server->refuseSwitchOn(external, refused ? -1 : 0);
    controller.recoverIsolationOnLaunch();
    EXPECT_TRUE(loggedLine("🖥 poprzednia sesja zostawiła wyłączone ekrany 1,2 — przywracam"));
    EXPECT_TRUE(server->isOnline(builtIn));
    EXPECT_EQ(server->isOnline(external), !refused);
    EXPECT_EQ(settings.contains(kIsolatedDisplayIDsKey), refused);
  }
}

TEST(IsolatedDisplayList, ReadsOnlyAnArrayOfIntegersAndOnlyValidIds) {
  struct Row {
    JsonValue stored;
    std::vector<uint32_t> want;
    const char* why;
  };
  const Row rows[] = {
      {JsonValue("1,2"), {}, "not an array"},
      {JsonValue::array({1, "2"}), {}, "not all integers"},
      {JsonValue::array({1.0, 2}), {}, "a double is not an integer"},
      {JsonValue::array({3, 0, -4, 4294967296LL, 4294967295LL, 3}), {3, 4294967295u}, "ids only, once each"},
  };
  for (const auto& row : rows) {
    Settings settings;
    settings.set(kIsolatedDisplayIDsKey, row.stored);
    EXPECT_EQ(readIsolatedDisplayIDs(settings), row.want) << row.why;
  }
  Settings empty;
  EXPECT_TRUE(readIsolatedDisplayIDs(empty).empty());
}

}  // namespace
}  // namespace tavlo
