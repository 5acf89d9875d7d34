// Which unreliable input datagrams the session applies, by their header's sequence number.
#include "hostcore/session/input_sequence_filter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vela {
namespace {

// One datagram (or, with `keepalive`, a keepalive) `afterUs` after the one before, and whether it is applied.
struct Step {
  uint32_t seq;
  bool applied;
  uint64_t afterUs = 10'000;
  bool keepalive = false;
};

struct Scenario {
  const char* why;
  std::vector<Step> steps;
};

TEST(InputSequenceFilter, AppliesNoDatagramOlderThanTheNewestExceptAsTheFirstAfterTheFlowWasSilent) {
  constexpr uint64_t second = 1'000'000;
  const Scenario scenarios[] = {
      {"a counting client; copies of earlier datagrams",
       {{1, true}, {2, true}, {3, true}, {2, false}, {4, true}, {1, false}, {4, true}}},
      {"the first datagram of a session, whatever its number", {{3'000'000'000u, true}, {7, true}}},
      {"one overtaken on the way is dropped, as a lost one", {{5, true}, {7, true}, {6, false}, {8, true}}},
      {"the count wraps", {{0xFFFFFFFEu, true}, {0xFFFFFFFFu, true}, {0, true}, {1, true}, {0xFFFFFFFFu, false}}},
      {"half the number space ahead is behind", {{0, true}, {0x80000000u, false}, {0x7FFFFFFFu, true}}},
      {"a client that does not number its datagrams", {{0, true}, {0, true}, {0, true}}},
      {"keepalives a second apart keep a copy out however long the client sends no input",
       {{1'000, true},
        {0, false, second, true},
        {0, false, second, true},
        {0, false, second, true},
        {999, false, second}}},
      {"after 1.5 s of silence (the client rebound its flow) its count starts afresh",
       {{1'000, true},
        {0, false, second, true},
        {3, true, InputSequenceFilter::restartSilenceUs},
        {4, true},
        {3, false}}},
      {"1.5 s less a microsecond is no silence", {{1'000, true}, {3, false, InputSequenceFilter::restartSilenceUs - 1}}},
  };
  for (const Scenario& scenario : scenarios) {
    InputSequenceFilter filter;
    uint64_t now = 1'000'000'000'000;
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      now += step.afterUs;
      if (step.keepalive) {
        filter.heard(now);
        continue;
      }
      EXPECT_EQ(filter.admit(step.seq, now), step.applied) << scenario.why << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace vela
