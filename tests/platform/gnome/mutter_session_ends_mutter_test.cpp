// Why mutter closed a watched session, against a private headless mutter: the reason is asked of mutter
// once the session's Closed signal came, and whoever waits for the verdict hears that answer even when
// mutter takes longer to give it than the wait it was asked with (a shell slow under load).
#include "platform/gnome/mutter_session_ends.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/testkit/headless_mutter.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

class MutterSessionEndsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mutter_.start(testkit::MonitorSize{1024, 768})) << mutter_.failureText();
    mutter_.applyToThisProcess();
    std::string error;
    bus_ = BusConnection::openSession(&error);
    ASSERT_TRUE(bus_) << error;
    session_ = MutterRemoteSession::create(bus_, &error);
    ASSERT_TRUE(session_) << error;
    ASSERT_TRUE(session_->recordVirtual(CastCursorMode::embedded, &error)) << error;
    ASSERT_TRUE(session_->start(5s, &error)) << error << mutter_.logs();
  }

  // Mutter closes the session as it does for the top bar's Stop: a Stop the session object did not send
  // (mutter takes it only from the session's own connection).
  void closeFromOutside() {
    std::string error;
    ASSERT_TRUE(bus_->call({mutter::kRemoteDesktopName, session_->remoteDesktopPath(),
                             mutter::kRemoteDesktopSession, "Stop"},
                            {}, &error))
        << error;
  }

  testkit::HeadlessMutter mutter_;
  std::shared_ptr<BusConnection> bus_;
  std::unique_ptr<MutterRemoteSession> session_;
};

TEST_F(MutterSessionEndsTest, AVerdictWaitedForHearsMuttersAnswerThoughItCameAfterTheWait) {
  constexpr DisplayId display = 7;
  std::atomic<bool> asked{false};
  // Mutter answers the question a while after it was asked; the real question goes to this mutter.
  auto ends = std::make_shared<MutterSessionEnds>(bus_, [](const std::string&) {}, [&asked] {
    asked = true;
    std::this_thread::sleep_for(300ms);
    return askMutterForSession();
  });
  ends->start();
  ends->watch(display, *session_);

  ASSERT_NO_FATAL_FAILURE(closeFromOutside());
  ASSERT_TRUE(eventually([&] { return asked.load(); })) << "the closing was never heard\n" << mutter_.logs();
  // The capture's end is heard now and waits no time of its own: the question under way is waited for.
  EXPECT_EQ(ends->lossOf(display, 0ms), DisplayLoss::stoppedByUser);

  // A display whose session nobody closed gets no reason after its wait.
  EXPECT_EQ(ends->lossOf(display + 1, 0ms), DisplayLoss::unexplained);
}

}  // namespace
}  // namespace tavlo
