// A display the desktop took away under the active session (GNOME's lock screen or idle shield, the
// user's "Stop", the compositor gone): the controller asks the desktop why on the display worker, ends
// the session in order with what the client can show (the locked state first on a lock, with an unlock
// offered only where the host can type one), forgets the display, and a late report changes nothing.
#include <gtest/gtest.h>

#include "host/controller/host_controller.hpp"
#include "tests/host/controller/controller_test_kit.hpp"

namespace tavlo {
namespace {

using controllertest::ControllerRig;
using controllertest::FakeSession;
using controllertest::RecordingDisplay;
using controllertest::Trace;

struct LossRig {
  ControllerRig rig;
  std::shared_ptr<RecordingDisplay> display;
  std::shared_ptr<HostController> controller;

  explicit LossRig(bool remoteUnlock) {
    auto deps = rig.dependencies();
    display = std::static_pointer_cast<RecordingDisplay>(deps.sharedDisplay);
    deps.remoteUnlock = remoteUnlock;
    controller = rig.make(std::move(deps));
    rig.main.post([this] { controller->start(); });
    rig.main.runUntilIdle();
  }
  void pass(uint64_t us) {
    rig.scheduler.advanceBy(us);
    rig.main.runUntilIdle();
  }
  bool logged(const std::string& line) const {
    for (const auto& l : controller->logLines.get()) {
      if (l.find(line) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(HostControllerDisplayLoss, TheSessionEndsInOrderWithTheDesktopsReasonAndTheDisplayIsForgotten) {
  struct Row {
    const char* why;
    DisplayLoss loss;
    bool remoteUnlock;
    Trace clientHears;  // the session's calls from the report on
    const char* line;
  };
  const Row rows[] = {
      {"GNOME locked: the locked state without an unlock, then the goodbye", DisplayLoss::shielded, false,
       {"lock state 10", "bye", "close"}, "pulpit zablokowany"},
      {"the user's Stop: only the goodbye", DisplayLoss::stoppedByUser, false, {"bye", "close"},
       "użytkownik zatrzymał udostępnianie ekranu"},
      {"the compositor gone", DisplayLoss::compositorGone, false, {"bye", "close"}, "kompozytor pulpitu zniknął"},
      {"no word from the desktop", DisplayLoss::unexplained, false, {"bye", "close"}, "system zabrał ekran sesji"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    LossRig w(row.remoteUnlock);
    w.display->loss = row.loss;
    auto session = w.rig.admitSession(*w.controller, "device-A");
    ASSERT_EQ(w.controller->session(), session);
    session->calls.clear();
    w.rig.trace.clear();

    session->callbacks.onDisplayLost(7, "the screen-cast node went away");
    w.rig.main.runUntilIdle();
    EXPECT_FALSE(w.controller->session());
    EXPECT_TRUE(w.logged(row.line));
    w.pass(HostController::disconnectCloseDelayUs);
    EXPECT_EQ(session->calls, row.clientHears);
    EXPECT_EQ(w.rig.trace, (Trace{"explain loss 7", "restore displays", "destroy display"}))
        << "the display is forgotten; nothing is made again";
    EXPECT_FALSE(w.controller->clientConnected.get());
  }
}

// The desktop's own word, with no capture stop behind it (a resize under way, a capture not yet
// started): once the capture had its time to report the loss, the session ends the same way, without
// asking the desktop again. A capture that reports it meanwhile ends it its own way, and the word then
// changes nothing; without an active session nothing happens.
TEST(HostControllerDisplayLoss, TheDesktopsOwnWordEndsTheSessionWhenNoCaptureStopFollows) {
  for (const DisplayLoss loss : {DisplayLoss::stoppedByUser, DisplayLoss::shielded}) {
    LossRig w(false);
    ASSERT_TRUE(w.display->onLoss) << "the controller does not listen to the desktop";
    w.display->loss = loss;
    auto session = w.rig.admitSession(*w.controller, "device-A");
    session->calls.clear();
    w.rig.trace.clear();

    w.display->onLoss(7, loss);  // on the desktop's thread; the controller takes it on main
    w.rig.main.runUntilIdle();
    w.pass(HostController::captureLossGraceUs - 1);
    EXPECT_EQ(w.controller->session(), session) << "the capture has its time to report it";
    w.pass(1);
    EXPECT_FALSE(w.controller->session());
    w.pass(HostController::disconnectCloseDelayUs);
    const Trace heard = loss == DisplayLoss::shielded ? Trace{"lock state 10", "bye", "close"} : Trace{"bye", "close"};
    EXPECT_EQ(session->calls, heard);
    EXPECT_EQ(w.rig.trace, (Trace{"restore displays", "destroy display"}));

    // A late capture stop changes nothing.
    session->calls.clear();
    w.rig.trace.clear();
    session->callbacks.onDisplayLost(7, "the screen-cast node went away");
    w.pass(HostController::disconnectCloseDelayUs);
    EXPECT_TRUE(session->calls.empty());
    EXPECT_EQ(w.rig.trace, Trace{});
  }

  LossRig w(false);
  w.display->loss = DisplayLoss::stoppedByUser;
  auto session = w.rig.admitSession(*w.controller, "device-A");
  session->calls.clear();
  w.rig.trace.clear();
  w.display->onLoss(7, DisplayLoss::stoppedByUser);
  w.rig.main.runUntilIdle();
  session->callbacks.onDisplayLost(7, "the screen-cast node went away");
  w.rig.main.runUntilIdle();
  EXPECT_FALSE(w.controller->session()) << "the capture's report ends it at once";
  w.pass(HostController::captureLossGraceUs);
  EXPECT_EQ(session->calls, (Trace{"bye", "close"})) << "one goodbye";
  EXPECT_EQ(w.rig.trace, (Trace{"explain loss 7", "restore displays", "destroy display"}));

  // Without a session: nothing.
  w.rig.trace.clear();
  w.display->onLoss(7, DisplayLoss::stoppedByUser);
  w.rig.main.runUntilIdle();
  w.pass(HostController::captureLossGraceUs);
  EXPECT_EQ(w.rig.trace, Trace{});
}

TEST(HostControllerDisplayLoss, AReportOfASessionNoLongerActiveChangesNothing) {
  LossRig w(false);
  auto session = w.rig.admitSession(*w.controller, "device-A");
  w.controller->disconnectClient();
  w.pass(HostController::disconnectCloseDelayUs);
  session->calls.clear();
  w.rig.trace.clear();

  w.controller->displayLost(session, 7, "late");
  w.rig.main.runUntilIdle();
  EXPECT_TRUE(session->calls.empty());
  EXPECT_EQ(w.rig.trace, Trace{});
}

TEST(HostControllerDisplayLoss, ALockOnADesktopThatTakesNoRemoteInputTellsTheClientItIsLockedWithoutAnUnlock) {
  for (const bool remoteUnlock : {true, false}) {
    SCOPED_TRACE(remoteUnlock ? "the host can type the password" : "GNOME");
    LossRig w(remoteUnlock);
    auto session = w.rig.admitSession(*w.controller, "device-A");
    session->calls.clear();
    w.rig.screenLocked = true;
    w.controller->screenLocked();
    w.pass(HostController::disconnectCloseDelayUs);
    const Trace expected = remoteUnlock ? Trace{"bye", "close"} : Trace{"lock state 10", "bye", "close"};
    EXPECT_EQ(session->calls, expected);

    // A hello while locked is told the same: no unlock offered where none can be typed.
    auto next = w.rig.admitSession(*w.controller, "device-A");
    EXPECT_EQ(next->calls.back(), remoteUnlock ? "lock state 11" : "lock state 10");
  }
}

}  // namespace
}  // namespace tavlo
