// The feeder of pasting applications' pipes: every reader gets its bytes at its own pace, one that stops
// reading is given up after the stall limit without holding up the others, one that closes its end
// ends its feed at once (no SIGPIPE), and the feeder's end gives up the pipes still open at once.
#include "platform/gnome/pipe_feeder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tavlo {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// A feed's outcome, once its `done` ran.
struct Outcome {
  std::promise<bool> promise;
  std::future<bool> future = promise.get_future();
  PipeFeeder::Done done() {
    return [this](bool written) { promise.set_value(written); };
  }
  std::optional<bool> within(std::chrono::milliseconds limit) {
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
};

Bytes readAll(int fd) {
  Bytes all;
  uint8_t buffer[8192];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) all.insert(all.end(), buffer, buffer + n);
  return all;
}

std::shared_ptr<const Bytes> pattern(size_t size) {
  auto bytes = std::make_shared<Bytes>(size);
  for (size_t i = 0; i < size; ++i) (*bytes)[i] = static_cast<uint8_t>(i * 7);
  return bytes;
}

TEST(PipeFeeder, AReaderThatStopsReadingIsGivenUpWithoutHoldingUpTheOthers) {
  PipeFeeder feeder("test.feeder", 200ms);
  Pipe stalled, steady;
  Outcome stalledOutcome, steadyOutcome;
  // Far more than a pipe holds: the stalled reader's feed can never finish.
  feeder.feed(stalled.write, pattern(4 << 20), stalledOutcome.done());
  const auto content = pattern(1 << 20);
  feeder.feed(steady.write, content, steadyOutcome.done());
  EXPECT_EQ(readAll(steady.read), *content);
  EXPECT_EQ(steadyOutcome.within(10s), std::optional<bool>(true));
  EXPECT_EQ(stalledOutcome.within(10s), std::optional<bool>(false)) << "given up after the stall limit";
  EXPECT_EQ(feeder.pending(), 0u);
}

TEST(PipeFeeder, AClosedReaderEndsItsFeedAndTheFeedersEndGivesUpWhatIsOpen) {
  Outcome closedOutcome, openOutcome, emptyOutcome;
  Pipe open;
  {
    PipeFeeder feeder("test.feeder", std::chrono::hours(1));
    {
      Pipe closed;
      ::close(closed.read);
      closed.read = -1;
      feeder.feed(closed.write, pattern(1 << 20), closedOutcome.done());
      EXPECT_EQ(closedOutcome.within(10s), std::optional<bool>(false));  // EPIPE, not SIGPIPE
    }
    feeder.feed(open.write, pattern(4 << 20), openOutcome.done());
    Pipe empty;
    feeder.feed(empty.write, std::make_shared<const Bytes>(), emptyOutcome.done());
    EXPECT_EQ(emptyOutcome.within(10s), std::optional<bool>(true));
    EXPECT_EQ(feeder.pending(), 1u);
  }
  // The reader never read, and the stall limit is an hour away: the end did not wait for either.
  EXPECT_EQ(openOutcome.within(0ms), std::optional<bool>(false));
  Bytes rest = readAll(open.read);
  EXPECT_LT(rest.size(), size_t{4 << 20});
}

}  // namespace
}  // namespace tavlo
