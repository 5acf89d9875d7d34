// The order of the input that goes to mutter, under a fake clock: a button never goes while its motion
// is untaken, however long that lasts; every motion of a stroke goes between its press and its release,
// in order; the thread that posts never sends or waits; a session's end ends a wait; the frame after the one
// that showed a motion counts as drawn only once mutter's main loop answered a question asked when it was
// due and it drew a frame since the motion, not when time alone has passed.
#include "platform/gnome/mutter_input_order.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tavlo {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMs = 1000;

class MutterInputOrderTest : public ::testing::Test {
 protected:
  // Mutter describes the pointer on display 1 at (x, y): a new description.
  void describe(int32_t x, int32_t y, DisplayId display = 1) {
    ScreenCursor& cursor = cursors_[display];
    cursor.visible = true;
    cursor.x = x;
    cursor.y = y;
    ++cursor.descriptions;
    cursor.describedAtUs = clock_.nowUs();
  }

  // Mutter draws a frame that describes the pointer there, and the order looks at it.
  void frame(int32_t x, int32_t y) {
    describe(x, y);
    scheduler_.advanceBy(2 * kMs);
  }

  // A press at (x, y) on a shell that is stopped before it answers anything, whose frame a moment after
  // the motion shows the pointer there.
  void pressOnAStoppedShellShownThere(int32_t x, int32_t y) {
    describe(10, 10);
    shellStopped_ = true;
    pushButton(x, y, true);
    scheduler_.runDue();
    scheduler_.advanceBy(1 * kMs);
    frame(x, y);
  }

  MutterInputStep motion(double x, double y, DisplayId display = 1) {
    MutterInputStep step;
    step.kind = MutterInputStep::Kind::motion;
    step.spot = {display, {x, y}};
    step.alive = [this] { return sessionAlive_; };
    step.send = [this, x, y] { sent_.push_back("motion " + std::to_string(int(x)) + "," + std::to_string(int(y))); };
    step.sendTo = [this](StreamPosition at) {
      char text[64];
      std::snprintf(text, sizeof text, "nudge %.2f,%.2f", at.x, at.y);
      sent_.push_back(text);
    };
    return step;
  }
  void pushButton(double x, double y, bool down) {
    MutterInputStep step;
    step.kind = MutterInputStep::Kind::button;
    step.spot = {1, {x, y}};
    step.alive = [this] { return sessionAlive_; };
    step.send = [this, down] { sent_.push_back(down ? "press" : "release"); };
    order_->pushButton(motion(x, y), std::move(step));
  }
  void pushKey(const std::string& name) {
    MutterInputStep step;
    step.send = [this, name] { sent_.push_back(name); };
    order_->push(std::move(step));
  }
  bool wasSent(const std::string& what) const {
    return std::find(sent_.begin(), sent_.end(), what) != sent_.end();
  }

  FakeClock clock_;
  ManualScheduler scheduler_{clock_};
  std::map<DisplayId, ScreenCursor> cursors_;
  std::vector<std::string> sent_;
  std::vector<std::string> logged_;
  int flushes_ = 0;
  bool sessionAlive_ = true;
  // Mutter's main loop answers each question at once, unless the shell is stopped: then they wait here.
  bool shellStopped_ = false;
  int questions_ = 0;
  std::vector<std::function<void()>> unanswered_;
  std::shared_ptr<MutterInputOrder> order_ = std::make_shared<MutterInputOrder>(
      scheduler_, [this](DisplayId display) { return cursors_[display]; }, [this] { ++flushes_; },
      [this](std::function<void()> answered) {
        ++questions_;
        if (shellStopped_) {
          unanswered_.push_back(std::move(answered));
        } else {
          answered();
        }
      },
      [this](const std::string& line) { logged_.push_back(line); });
  // The shell runs again and answers what was asked meanwhile.
  void resumeShell() {
    shellStopped_ = false;
    for (auto& answer : std::exchange(unanswered_, {})) answer();
    scheduler_.runDue();
  }
};

TEST_F(MutterInputOrderTest, AButtonNeverGoesWhileItsMotionIsUntakenHoweverLongItWaits) {
  shellStopped_ = true;  // it answers nothing either
  describe(10, 10);
  order_->push(motion(100, 100));
  pushButton(100, 100, true);  // the motion went there already: the press brings none
  scheduler_.runDue();
  EXPECT_EQ(sent_, std::vector<std::string>{"motion 100,100"});

  // A shell that draws nothing for ten seconds: the press waits, and says so once. Each second the motion
  // goes again a quarter of a pixel aside, to one side and back.
  scheduler_.advanceBy(10'000 * kMs);
  EXPECT_FALSE(wasSent("press"));
  EXPECT_EQ(logged_.size(), 1u);
  ASSERT_EQ(sent_.size(), 11u);
  EXPECT_EQ(sent_[1], "nudge 100.25,100.00");
  EXPECT_EQ(sent_[2], "nudge 100.00,100.00");

  // The shell runs again: it answers the questions behind the last motion, and the frame it records after
  // the second answer took the motion out: the press goes with that frame's description, not before.
  resumeShell();
  EXPECT_FALSE(wasSent("press"));
  scheduler_.advanceBy(1 * kMs);
  frame(100, 100);
  EXPECT_EQ(sent_.back(), "press");
  EXPECT_EQ(sent_.size(), 12u);
  EXPECT_EQ(logged_.size(), 1u);
}

TEST_F(MutterInputOrderTest, ThePressGoesWithAFrameRecordedAfterMutterQueuedTheMotionOrOnceTheFrameAfterWasDue) {
  describe(10, 10);
  pushButton(50, 60, true);  // brings its motion, a question behind it and one after that one's answer
  scheduler_.runDue();
  EXPECT_EQ(sent_, std::vector<std::string>{"motion 50,60"});
  EXPECT_EQ(questions_, 2);
  scheduler_.advanceBy(4 * kMs);
  EXPECT_FALSE(wasSent("press"));
  frame(50, 60);  // recorded after the second answer: it took the motion out
  EXPECT_EQ(sent_, (std::vector<std::string>{"motion 50,60", "press"}));

  // A main loop that answers late: the first description showed mutter had the motion sooner.
  shellStopped_ = true;
  pushButton(80, 60, false);
  scheduler_.runDue();
  scheduler_.advanceBy(4 * kMs);
  frame(80, 60);  // seen 6 ms after the motion
  scheduler_.advanceBy(12 * kMs);
  EXPECT_EQ(questions_, 3);  // the frame after would be due, but nothing says yet that the motion was queued
  EXPECT_FALSE(wasSent("release"));
  // The first answer, and at once the one asked after it: the frame after is due a refresh later.
  resumeShell();
  EXPECT_EQ(questions_, 4);
  scheduler_.advanceBy(10 * kMs);
  EXPECT_FALSE(wasSent("release"));
  scheduler_.advanceBy(4 * kMs);
  EXPECT_TRUE(wasSent("release"));
}

TEST_F(MutterInputOrderTest, OnAStoppedShellTheFrameAfterCountsAsDrawnOnlyOnceMutterAnswers) {
  // A shell starved by a CPU quota draws the frame that shows the motion and stops before the frame
  // after: time passes, but nothing was drawn and the press would be queued behind the motion.
  pressOnAStoppedShellShownThere(50, 60);
  scheduler_.advanceBy(250 * kMs);
  EXPECT_EQ(sent_, (std::vector<std::string>{"motion 50,60"}));
  EXPECT_EQ(questions_, 1);  // behind the motion: nothing says yet that it was queued
  // It runs again: the answer, and the one asked after it, say the motion is queued now. A refresh later
  // it answers at once: it ran meanwhile.
  resumeShell();
  EXPECT_EQ(sent_, (std::vector<std::string>{"motion 50,60"}));
  scheduler_.advanceBy(10 * kMs);
  EXPECT_EQ(questions_, 2);
  scheduler_.advanceBy(2 * kMs);
  EXPECT_EQ(questions_, 3);
  EXPECT_EQ(sent_, (std::vector<std::string>{"motion 50,60", "press"}));

  // A later description needs no answer: it comes from the frame after.
  pushButton(90, 60, false);
  scheduler_.runDue();
  shellStopped_ = true;
  frame(90, 60);
  frame(90, 60);
  EXPECT_EQ(sent_.back(), "release");
  EXPECT_EQ(questions_, 5);  // the two behind the motion only
}

TEST_F(MutterInputOrderTest, FortyMotionsOfAStrokeOnASlowShellAllGoBetweenItsPressAndRelease) {
  shellStopped_ = true;  // it answers nothing between its frames
  describe(0, 0);
  pushButton(100, 100, true);
  std::vector<std::string> expected{"motion 100,100", "press"};
  // A shell drawing every 250 ms: the press waits for its motion while the stroke goes on.
  for (int i = 1; i <= 40; ++i) {
    scheduler_.advanceBy(16 * kMs);
    if (clock_.nowUs() - FakeClock::startUs >= 250 * kMs && !wasSent("press")) {
      frame(100, 100);
      frame(100, 100);
    }
    order_->push(motion(100 + i, 100 + i / 2));
    expected.push_back("motion " + std::to_string(100 + i) + "," + std::to_string(100 + i / 2));
  }
  pushButton(140, 120, false);
  expected.push_back("release");
  scheduler_.advanceBy(300 * kMs);
  EXPECT_TRUE(wasSent("press"));
  EXPECT_FALSE(wasSent("release"));  // the last motion is not taken yet
  // A pixel from the one before, no description can show it arrive: the answers and a frame after them.
  resumeShell();
  scheduler_.advanceBy(1 * kMs);
  frame(140, 120);
  EXPECT_EQ(sent_, expected);
}

TEST_F(MutterInputOrderTest, ThePostingThreadNeitherSendsNorWaitsAndNothingOvertakesAWaitingButton) {
  shellStopped_ = true;
  describe(0, 0);
  // What the controller's releaseAll does with a button held: it returns with nothing sent.
  pushButton(30, 30, false);
  pushKey("key A");
  order_->push(motion(40, 40));
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(flushes_, 0);
  EXPECT_EQ(order_->waiting(), 4u);

  scheduler_.runDue();
  EXPECT_EQ(sent_, std::vector<std::string>{"motion 30,30"});
  EXPECT_EQ(flushes_, 1);  // the motion is handed to the bus before the wait
  scheduler_.advanceBy(900 * kMs);
  EXPECT_EQ(sent_.size(), 1u);
  frame(30, 30);
  frame(30, 30);
  EXPECT_EQ(sent_, (std::vector<std::string>{"motion 30,30", "release", "key A", "motion 40,40"}));
}

TEST_F(MutterInputOrderTest, WorkTakenInRunsOnTheOrdersThreadAndItsStepsKeepItsPlace) {
  describe(0, 0);
  // Where a point lands is found on the order's thread: the caller does nothing of it.
  bool found = false;
  order_->intake([&] {
    found = true;
    pushButton(30, 30, true);
  });
  order_->intake([&] { pushKey("key A"); });
  EXPECT_FALSE(found);
  EXPECT_EQ(order_->waiting(), 2u);
  scheduler_.runDue();
  EXPECT_TRUE(found);
  EXPECT_EQ(sent_, std::vector<std::string>{"motion 30,30"});
  order_->intake([&] { order_->push(motion(50, 50)); });
  frame(30, 30);
  frame(30, 30);
  EXPECT_EQ(sent_, (std::vector<std::string>{"motion 30,30", "press", "key A", "motion 50,50"}));
}

TEST_F(MutterInputOrderTest, ASessionsEndEndsTheWaitAndItsButtonIsDropped) {
  shellStopped_ = true;
  describe(0, 0);
  pushButton(30, 30, true);
  pushKey("key A");
  scheduler_.advanceBy(100 * kMs);
  sessionAlive_ = false;
  scheduler_.advanceBy(2 * kMs);
  EXPECT_EQ(sent_, (std::vector<std::string>{"motion 30,30", "key A"}));
  EXPECT_EQ(order_->waiting(), 0u);
}

TEST_F(MutterInputOrderTest, APointerNoDescriptionShowsArriveIsTakenAFrameAfterMutterHandedItsMotionOver) {
  // No description at all (the display has no stream): a question goes behind the motion, and its answer
  // says when mutter handed the motion to its input thread; the frame after is due a refresh later.
  pushButton(30, 30, true);
  scheduler_.advanceBy(10 * kMs);
  EXPECT_FALSE(wasSent("press"));
  EXPECT_EQ(questions_, 2);
  scheduler_.advanceBy(2 * kMs);
  EXPECT_TRUE(wasSent("press"));
  EXPECT_EQ(questions_, 3);

  // Shown there already, on a stopped shell: mutter has not handled the motion however long it waits, and
  // once it runs again the frame after is due a refresh after the first frame it drew since the motion.
  describe(80, 80);
  order_->push(motion(80, 80));
  pushButton(80, 80, false);
  shellStopped_ = true;
  scheduler_.advanceBy(300 * kMs);
  EXPECT_FALSE(wasSent("release"));
  EXPECT_EQ(questions_, 4);
  // It answers at once, but that says nothing of its frames until it drew one since the motion.
  resumeShell();
  scheduler_.advanceBy(100 * kMs);
  EXPECT_FALSE(wasSent("release"));
  frame(80, 80);
  EXPECT_TRUE(wasSent("release"));
}

TEST_F(MutterInputOrderTest, AStarvedShellThatAnswersAtOnceWithNoFrameDrawnSinceTheMotionGetsNoPress) {
  describe(1150, 16);
  // A 120 Hz sweep along the top bar, a pixel a motion, the press at its end: no description can show the
  // last motion arrive. The shell is stopped (a CPU quota) while they come.
  shellStopped_ = true;
  for (int x = 1160; x <= 1188; ++x) order_->push(motion(x, 16));
  pushButton(1189, 16, true);
  scheduler_.advanceBy(230 * kMs);
  // It runs again: its main loop answers every question at once, with the motions it found waiting on the
  // bus, ahead of its frame. A refresh after it handed the motion over and long after, it still drew none.
  resumeShell();
  scheduler_.advanceBy(100 * kMs);
  EXPECT_FALSE(wasSent("press"));
  // The frame it draws at last was recorded after its answers: it took the motion out.
  frame(1189, 16);
  EXPECT_EQ(sent_.back(), "press");

  // One recorded after the motion went but before the second answer may be the frame that took it, or
  // one before: the frame after is due a refresh later, and an answer given at once then says it was drawn.
  shellStopped_ = true;
  pushButton(1200, 16, false);
  scheduler_.runDue();
  scheduler_.advanceBy(1 * kMs);
  frame(1200, 16);
  scheduler_.advanceBy(30 * kMs);
  resumeShell();  // late answers: it ran again only now
  scheduler_.advanceBy(8 * kMs);
  EXPECT_FALSE(wasSent("release"));
  scheduler_.advanceBy(6 * kMs);
  EXPECT_EQ(sent_.back(), "release");
}

TEST_F(MutterInputOrderTest, AQuestionAskedBeforeTheFirstAnswerCameSaysNothingOfWhenTheMotionWasQueued) {
  // A busy shell: its input thread took the motion (a description shows the pointer there) while its main
  // loop had answered nothing yet; the frame after was due before the first answer.
  pressOnAStoppedShellShownThere(50, 60);
  scheduler_.advanceBy(12 * kMs);
  // The main loop answers what it was asked, at once: that the motion was handed over, no more.
  for (auto& answer : std::exchange(unanswered_, {})) answer();
  scheduler_.runDue();
  EXPECT_FALSE(wasSent("press")) << "no question was asked after the first answer";
  // Asked now, answered: the motion is queued, and a refresh later the frame after is due.
  resumeShell();
  scheduler_.advanceBy(10 * kMs);
  EXPECT_FALSE(wasSent("press"));
  scheduler_.advanceBy(4 * kMs);
  EXPECT_TRUE(wasSent("press"));

  // A motion with no button behind it, shown there and then still: the order asks as it watches it, so
  // that a click a moment later finds it taken and goes at once.
  order_->push(motion(90, 60));
  scheduler_.advanceBy(1 * kMs);
  frame(90, 60);
  scheduler_.advanceBy(30 * kMs);
  const int asked = questions_;
  pushButton(90, 60, false);
  scheduler_.runDue();
  EXPECT_EQ(sent_.back(), "release");
  EXPECT_EQ(questions_, asked);
}

TEST_F(MutterInputOrderTest, AStreamThatStalledHoldsAPressOnlyUntilItCountsAsStalled) {
  // The consumer holds every buffer: mutter records no description, however many frames it draws.
  describe(10, 10);
  pushButton(50, 60, true);
  scheduler_.advanceBy(990 * kMs);
  EXPECT_EQ(sent_, std::vector<std::string>{"motion 50,60"});
  // Shown nowhere for a second, the motion goes again; half a second after that one the stream counts as
  // stalled: the frame after is due a refresh after mutter had it, and an answer given at once then says
  // it was drawn.
  scheduler_.advanceBy(20 * kMs);
  EXPECT_EQ(sent_.back(), "nudge 50.25,60.00");
  scheduler_.advanceBy(480 * kMs);
  EXPECT_FALSE(wasSent("press"));
  scheduler_.advanceBy(20 * kMs);
  EXPECT_EQ(sent_.back(), "press");
}

TEST_F(MutterInputOrderTest, APointerMutterMovedItselfIsMovedBackOnceBeforeTheButton) {
  describe(0, 0);
  order_->push(motion(30, 30));
  scheduler_.runDue();
  frame(30, 30);
  frame(30, 30);
  describe(500, 300);  // a new layout moved it
  pushButton(30, 30, true);
  scheduler_.advanceBy(2 * kMs);
  EXPECT_EQ(sent_, (std::vector<std::string>{"motion 30,30", "motion 30,30"}));
  frame(30, 30);
  frame(30, 30);
  EXPECT_EQ(sent_.back(), "press");
}

TEST_F(MutterInputOrderTest, AMotionMutterShowsNowhereIsNotWatchedForeverWithoutAButton) {
  describe(0, 0);
  order_->push(motion(30, 30));
  scheduler_.advanceBy(1100 * kMs);
  EXPECT_EQ(scheduler_.pendingCount(), 0u);
  EXPECT_EQ(sent_, std::vector<std::string>{"motion 30,30"});
}

TEST_F(MutterInputOrderTest, NothingIsSentAfterClose) {
  describe(0, 0);
  pushButton(30, 30, true);
  scheduler_.runDue();
  order_->close();
  describe(30, 30);
  describe(30, 30);
  order_->push(motion(40, 40));
  scheduler_.advanceBy(1000 * kMs);
  EXPECT_EQ(sent_, std::vector<std::string>{"motion 30,30"});
  EXPECT_EQ(scheduler_.pendingCount(), 0u);
}

}  // namespace
}  // namespace tavlo
