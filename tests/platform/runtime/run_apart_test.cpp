// A step run in a child: what it returns comes back whole, and a child that dies, hangs or returns too
// much gives an error saying so, never the parent's end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/runtime/run_apart.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

TEST(RunApart, GivesBackWhatTheStepReturnedAndSaysHowAChildThatReturnedNothingEnded) {
  const std::string big(100'000, 'k');
  ApartResult returned = runApart([&] { return std::optional<std::string>(big); }, big.size(), 10s);
  ASSERT_TRUE(returned.output) << returned.error;
  EXPECT_EQ(*returned.output, big);

  ApartResult empty = runApart([] { return std::optional<std::string>(""); }, 16, 10s);
  ASSERT_TRUE(empty.output);
  EXPECT_EQ(*empty.output, "");

  ApartResult none = runApart([] { return std::optional<std::string>(); }, 16, 10s);
  EXPECT_FALSE(none.output);
  EXPECT_EQ(none.error, "");

  ApartResult died = runApart([]() -> std::optional<std::string> { std::abort(); }, 16, 10s);
  EXPECT_FALSE(died.output);
  EXPECT_EQ(died.error, "the child stopped on signal 6");

  ApartResult exited = runApart([]() -> std::optional<std::string> { ::_exit(3); }, 16, 10s);
  EXPECT_EQ(exited.error, "the child exited with status 3");

  ApartResult tooMuch = runApart([] { return std::optional<std::string>(std::string(1000, 'x')); }, 999, 10s);
  EXPECT_FALSE(tooMuch.output);
  EXPECT_EQ(tooMuch.error, "the child returned more than 999 bytes");
}

TEST(RunApart, KillsAChildThatDoesNotFinishInTime) {
  ApartResult hung = runApart([]() -> std::optional<std::string> {
    for (;;) ::pause();
  }, 16, 200ms);
  EXPECT_FALSE(hung.output);
  EXPECT_EQ(hung.error, "the child did not finish within 200 ms");
}

}  // namespace
}  // namespace tavlo
