// Reading what another program hands over through a pipe: all of it up to its end, nothing when it is
// larger than the bound or stalls past the step limit.
#include "platform/gnome/pipe_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace tavlo {
namespace {

using namespace std::chrono_literals;

TEST(PipeReader, ReadsToTheEndWithinItsBoundsAndNothingPastThem) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const Bytes content(200'000, 0x5a);
  std::thread writer([&] {
    EXPECT_EQ(::write(fds[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fds[1]);
  });
  PipeRead whole = readWholePipe(fds[0], content.size(), 10s, 10s);
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(whole.outcome, PipeRead::Outcome::whole);
  EXPECT_EQ(whole.bytes, content);

  // Within what the pipe holds, so that the writer is done before the reader gives up.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], content.data(), 1000), 1000);
  ::close(fds[1]);
  PipeRead tooLarge = readWholePipe(fds[0], 999, 10s, 10s);
  ::close(fds[0]);
  EXPECT_EQ(tooLarge.outcome, PipeRead::Outcome::tooLarge);
  EXPECT_TRUE(tooLarge.bytes.empty());

  // A writer that never ends its pipe.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  PipeRead stalled = readWholePipe(fds[0], 100, 50ms, 10s);
  EXPECT_EQ(stalled.outcome, PipeRead::Outcome::tooSlow);
  EXPECT_TRUE(stalled.bytes.empty());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tavlo
