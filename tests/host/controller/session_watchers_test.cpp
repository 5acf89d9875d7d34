// The input-permission watchdog and the compositor keepalive on a manual scheduler.
#include <gtest/gtest.h>

#include "host/controller/session_watchers.hpp"

namespace tavlo {
namespace {

auto now = [](std::function<void()> job) { job(); };

TEST(InputPermissionWatchdog, WarnsOncePerLossAndSaysWhenItCameBack) {
  FakeClock clock;
  ManualScheduler scheduler(clock);
  InputAccess access = InputAccess::missing;
  bool blocked = false;
  std::vector<std::string> lines;
  auto watchdog = InputPermissionWatchdog::start({scheduler, now, [&] { return access; },
                                                  [&](bool b) { blocked = b; }, [&] { return blocked; },
                                                  [&](const std::string& l) { lines.push_back(l); }});
  EXPECT_TRUE(blocked) << "checked at once";
  scheduler.advanceBy(12'000'000);
  ASSERT_EQ(lines.size(), 1u) << "warned once";
  EXPECT_NE(lines[0].find("⚠️ BRAK uprawnienia XTEST"), std::string::npos);
  access = InputAccess::granted;
  scheduler.advanceBy(5'000'000);
  EXPECT_FALSE(blocked);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("przywrócone — wstrzykiwanie znów działa"), std::string::npos);
  access = InputAccess::missing;
  scheduler.advanceBy(5'000'000);
  EXPECT_EQ(lines.size(), 3u) << "a later loss warns again";
  watchdog.reset();
  scheduler.advanceBy(20'000'000);
  EXPECT_EQ(lines.size(), 3u);
}

// A server that went away is no missing permission: it is said once, and the dead connection is not
// asked again.
TEST(InputPermissionWatchdog, AServerThatWentAwayIsReportedOnceAsGone) {
  FakeClock clock;
  ManualScheduler scheduler(clock);
  InputAccess access = InputAccess::granted;
  int asked = 0;
  bool blocked = false;
  std::vector<std::string> lines;
  auto watchdog = InputPermissionWatchdog::start({scheduler, now,
                                                  [&] {
                                                    ++asked;
                                                    return access;
                                                  },
                                                  [&](bool b) { blocked = b; }, [&] { return blocked; },
                                                  [&](const std::string& l) { lines.push_back(l); }});
  access = InputAccess::serverGone;
  scheduler.advanceBy(5'000'000);
  EXPECT_TRUE(blocked);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("serwer X zniknął"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("BRAK uprawnienia"), std::string::npos) << lines[0];
  EXPECT_EQ(asked, 2);
  scheduler.advanceBy(30'000'000);
  watchdog->check();
  EXPECT_EQ(asked, 2) << "a broken connection is not asked again";
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

// A check that may wait (mutter's, over the bus) runs on the checker, never on the main thread, and its
// answer with what it saw comes back there; a check asked for while one is out waits for it.
TEST(InputPermissionWatchdog, ACheckerAnswersOnTheMainThreadWithWhatItSaw) {
  FakeClock clock;
  ManualScheduler scheduler(clock);
  std::vector<std::function<void()>> checker, main;
  auto queue = [](std::vector<std::function<void()>>& jobs) {
    return [&jobs](std::function<void()> job) { jobs.push_back(std::move(job)); };
  };
  auto runAll = [](std::vector<std::function<void()>>& jobs) {
    auto taken = std::exchange(jobs, {});
    for (auto& job : taken) job();
  };
  InputCheck answer(InputAccess::missing, "remote access inhibited while the screen is locked");
  int asked = 0;
  bool blocked = false;
  std::string found;
  std::vector<std::string> lines;
  auto watchdog = InputPermissionWatchdog::start({
      .scheduler = scheduler,
      .postToMain = queue(main),
      .access = [&] {
        ++asked;
        return answer;
      },
      .publishBlocked = [&](bool b) { blocked = b; },
      .blocked = [&] { return blocked; },
      .log = [&](const std::string& l) { lines.push_back(l); },
      .postToChecker = queue(checker),
      .publishFound = [&](const std::string& f) { found = f; },
      .texts = InputWatchTexts::mutter(),
  });
  EXPECT_EQ(asked, 0) << "not asked on the main thread";
  ASSERT_EQ(checker.size(), 1u);
  watchdog->check();
  EXPECT_EQ(checker.size(), 1u) << "one check at a time";
  runAll(checker);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(blocked) << "published on the main thread only";
  runAll(main);
  EXPECT_TRUE(blocked);
  EXPECT_EQ(found, "remote access inhibited while the screen is locked");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("mutter NIE przyjmuje zdalnego wejścia"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("inhibited while the screen is locked"), std::string::npos) << lines[0];

  answer = InputCheck(InputAccess::granted, "mutter's remote desktop 1, keyboard and pointer, a session made");
  scheduler.advanceBy(5'000'000);
  runAll(main);     // the timer's turn
  runAll(checker);  // its check
  runAll(main);     // its answer
  EXPECT_FALSE(blocked);
  EXPECT_EQ(found, "mutter's remote desktop 1, keyboard and pointer, a session made");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("mutter znów przyjmuje zdalne wejście"), std::string::npos) << lines[1];

  // A mutter that does not answer is not said to refuse: once lost again, the line says it gave no answer.
  answer = InputCheck(InputAccess::missing, "org.gnome.Mutter.RemoteDesktop does not answer (NoReply)", false);
  scheduler.advanceBy(5'000'000);
  runAll(main);
  runAll(checker);
  runAll(main);
  EXPECT_TRUE(blocked);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("mutter nie odpowiada"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[2].find("NIE przyjmuje"), std::string::npos) << lines[2];

  // An answer that arrives after the watchdog went is dropped.
  scheduler.advanceBy(5'000'000);
  runAll(main);
  runAll(checker);
  watchdog.reset();
  runAll(main);
  EXPECT_EQ(lines.size(), 3u);
}

struct CountingWindow final : KeepaliveWindow {
  bool available = true;
  int shows = 0, hides = 0;
  bool show() override { return available && ++shows > 0; }
  void hide() override { ++hides; }
};

TEST(CompositorKeepalive, StaysWhileInputComesAndHidesAfterThreeSecondsOfSilence) {
  FakeClock clock;
  ManualScheduler scheduler(clock);
  CountingWindow window;
  std::vector<std::string> lines;
  auto keepalive = CompositorKeepalive::create(window, scheduler, now, [&](const std::string& l) { lines.push_back(l); });
  for (int i = 0; i < 10; ++i) {
    keepalive->noteInputActivity();
    scheduler.advanceBy(1'000'000);
  }
  EXPECT_TRUE(keepalive->active());
  EXPECT_EQ(window.shows, 1);
  EXPECT_EQ(window.hides, 0);
  scheduler.advanceBy(2'100'000);
  EXPECT_FALSE(keepalive->active());
  EXPECT_EQ(window.hides, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"🫀 keepalive kompozytora ON (aktywne wejście)",
                                             "🫀 keepalive kompozytora OFF (cisza wejścia)"}));
  window.available = false;  // no virtual display: nothing happens
  keepalive->noteInputActivity();
  EXPECT_FALSE(keepalive->active());
}

TEST(CompositorKeepalive, ABurstOfInputKeepsOneTimerAndTheSilenceCountsFromTheLastInput) {
  FakeClock clock;
  ManualScheduler scheduler(clock);
  CountingWindow window;
  auto keepalive = CompositorKeepalive::create(window, scheduler, now, [](const std::string&) {});
  for (int i = 0; i < 1000; ++i) keepalive->noteInputActivity();
  EXPECT_EQ(scheduler.pendingCount(), 1u);
  scheduler.advanceBy(2'900'000);
  keepalive->noteInputActivity();  // 0.1 s before the first timer fires
  scheduler.advanceBy(2'800'000);
  EXPECT_TRUE(keepalive->active()) << "2.8 s after the last input";
  EXPECT_EQ(scheduler.pendingCount(), 1u);
  scheduler.advanceBy(300'000);
  EXPECT_FALSE(keepalive->active());
  EXPECT_EQ(window.hides, 1);
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

}  // namespace
}  // namespace tavlo
