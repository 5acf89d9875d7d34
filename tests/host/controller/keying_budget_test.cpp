// The keying budget on a FakeClock: strangers share the host fairly and a refused one keys at a slow pace,
// while the admitted device's address, its block (a new lease, a new privacy address) and its relayed
// address key within allowances of their own that strangers sharing them can only share; wrong attaches
// are checked at a pace wherever they come from.
#include "host/controller/keying_budget.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/runtime/clock.hpp"

namespace tavlo {
namespace {

constexpr uint64_t second = 1'000'000;
constexpr int refusedBurst = int(KeyingBudget::refusedBurst);
constexpr int strangers = int(KeyingBudget::strangerKeysPerSecond);
constexpr int unbounded = 100'000;
constexpr int allowance = int(KeyingBudget::admittedAddressKeysPerSecond);

// How many key agreements `remote` gets in a row now.
int keyedInARow(KeyingBudget& budget, const std::string& remote, const FakeClock& clock) {
  int count = 0;
  while (count < unbounded && budget.mayKey(remote, clock.nowUs())) ++count;
  return count;
}

// The budget's admitted addresses read the fake clock too.
std::shared_ptr<AdmittedAddresses> admittedOn(const FakeClock& clock) {
  return std::make_shared<AdmittedAddresses>(AdmittedAddresses::defaultCapacity,
                                             [&clock] { return clock.nowUs() / second; });
}

TEST(KeyingBudget, StrangersKeyFreelyWhileTheHostIsIdleAndEachBlockGetsItsShareUnderLoad) {
  FakeClock clock;
  KeyingBudget budget(admittedOn(clock));
  const int lone = keyedInARow(budget, "198.51.100.7:5000", clock);
  EXPECT_GT(lone, strangers / 2) << "nobody else wants it: one block takes most of the budget";
  EXPECT_LE(lone, strangers);
  EXPECT_EQ(keyedInARow(budget, "198.51.100.8:5000", clock), 0) << "its /24 has spent its share";
  EXPECT_EQ(keyedInARow(budget, "198.51.101.7:5000", clock), int(KeyingBudget::strangerBlockKeysPerSecondUnderLoad))
      << "under load another block still keys its share";
  // The total is the bound: however many blocks come at once.
  int many = 0;
  for (int block = 0; block < 100; ++block) many += keyedInARow(budget, "203.0." + std::to_string(block) + ".1:1", clock);
  EXPECT_LE(lone + int(KeyingBudget::strangerBlockKeysPerSecondUnderLoad) + many, strangers);
  clock.advanceUs(10 * second);
  EXPECT_GT(keyedInARow(budget, "198.51.101.7:5000", clock), strangers / 2) << "the idle host is everyone's again";
}

TEST(KeyingBudget, ARefusedAddressKeysAtTheSlowPaceAndABlockOnceFourOfItsAddressesWere) {
  FakeClock clock;
  KeyingBudget budget(admittedOn(clock));
  budget.noteRefused("198.51.100.7:5000", clock.nowUs());
  EXPECT_EQ(keyedInARow(budget, "198.51.100.7:6000", clock), refusedBurst) << "any port of the address";
  clock.advanceUs(KeyingBudget::refusedIntervalUs - 1);
  EXPECT_EQ(keyedInARow(budget, "198.51.100.7:5000", clock), 0);
  clock.advanceUs(1);
  EXPECT_EQ(keyedInARow(budget, "198.51.100.7:5000", clock), 1) << "one more each interval";
  clock.advanceUs(60 * second);
  EXPECT_EQ(keyedInARow(budget, "198.51.100.7:5000", clock), refusedBurst) << "a quiet address earns its burst back";
  clock.advanceUs(10 * second);
  EXPECT_GT(keyedInARow(budget, "198.51.100.9:5000", clock), refusedBurst) << "its neighbour is not slowed";

  // Four refused addresses pace their /24 as a whole; on IPv6 their /64 and its /48.
  for (int i = 1; i <= int(KeyingBudget::addressesToPaceBlock); ++i) {
    budget.noteRefused("192.0.2." + std::to_string(i) + ":5000", clock.nowUs());
    budget.noteRefused("[2001:db8:9:6::" + std::to_string(i) + "]:5000", clock.nowUs());
  }
  clock.advanceUs(10 * second);
  EXPECT_EQ(keyedInARow(budget, "192.0.2.99:5000", clock), refusedBurst);
  EXPECT_EQ(keyedInARow(budget, "192.0.2.98:5000", clock), 0) << "shares the block's pace";
  EXPECT_EQ(keyedInARow(budget, "[2001:db8:9:7::99]:5000", clock), refusedBurst) << "the /48 too";
  budget.noteRefused("relay/klient/203.0.113.4", clock.nowUs());
  EXPECT_EQ(keyedInARow(budget, "relay/klient/203.0.113.4", clock), refusedBurst) << "a relayed peer by its address";
}

// A stranger who shares the device's address cannot be told from it before its ClientHello: it spends
// the address's allowance as the device does, and its refusals never slow the address; strangers
// elsewhere never spend that allowance.
TEST(KeyingBudget, AStrangerOnTheAdmittedDevicesOwnAddressSharesItsAllowanceAndNeverSlowsIt) {
  FakeClock clock;
  KeyingBudget budget(admittedOn(clock));
  for (const std::string device : {"127.0.0.1:40000", "[::1]:40000", "[2001:db8:5:6::100]:40000"}) {
    budget.noteAdmitted(device);
    EXPECT_EQ(budget.standingOf(device), KeyingBudget::Standing::admittedAddress) << device;
    for (int i = 0; i < 1'000; ++i) budget.noteRefused(device, clock.nowUs());
    // Strangers elsewhere spend the strangers' budget, not the device's.
    for (int block = 0; block < 50; ++block) keyedInARow(budget, "203.0." + std::to_string(block) + ".1:1", clock);
    const int atOnce = keyedInARow(budget, device, clock);
    EXPECT_GE(atOnce, allowance / 2) << device << ": half a second's allowance surely, whatever was refused there";
    EXPECT_LE(atOnce, allowance) << device << ": the rest by chance";
    clock.advanceUs(second / 10);
    EXPECT_LE(atOnce + keyedInARow(budget, device, clock), allowance + allowance / 10)
        << device << ": an allowance, not an exemption";
    clock.advanceUs(10 * second);
  }
  // A flood at the allowance's rate leaves every hello keyed: the device's among them.
  int refused = 0;
  for (int i = 0; i < 5'000; ++i) {
    clock.advanceUs(second / KeyingBudget::admittedAddressKeysPerSecond);
    refused += budget.mayKey("127.0.0.1:1", clock.nowUs()) ? 0 : 1;
  }
  EXPECT_EQ(refused, 0);
}

// Over the allowance every hello at the address has the same odds, allowance / rate: the device's hello,
// whenever it comes, is keyed as often as each of the stranger's, and the whole is still the allowance.
TEST(KeyingBudget, AFloodOverTheAddresssAllowanceLeavesTheDevicesHelloTheOddsOfEachOfItsOwn) {
  const std::string device = "127.0.0.1:40000";
  // The stranger's hellos a second, in multiples of the allowance.
  for (const int times : {2, 4}) {
    FakeClock clock;
    KeyingBudget budget(admittedOn(clock), KeyingBudget::defaultCapacity, /*seed=*/times);
    budget.noteAdmitted(device);
    const uint64_t gap = second / uint64_t(allowance * times);
    constexpr int seconds = 30;
    int keyed = 0;
    int deviceTries = 0;
    int deviceKeyed = 0;
    uint64_t deviceAt = second / 3;  // off the stranger's beat
    for (uint64_t at = 0; at < seconds * second; at += gap) {
      while (deviceAt < at + gap) {
        clock.advanceUs(deviceAt - clock.nowUs());
        ++deviceTries;
        if (budget.mayKey(device, clock.nowUs())) {
          ++keyed;
          ++deviceKeyed;
        }
        deviceAt += second / 7 + uint64_t(deviceTries % 5) * 1'013;
      }
      clock.advanceUs(at + gap - clock.nowUs());
      keyed += budget.mayKey("127.0.0.1:1", clock.nowUs()) ? 1 : 0;
    }
    EXPECT_LE(keyed, allowance * (seconds + 1)) << times << "x: never more than the allowance a second";
    EXPECT_GE(keyed, allowance * (seconds - 1)) << times << "x: the whole allowance is used";
    const double odds = 1.0 / times;
    ASSERT_GT(deviceTries, 150);
    EXPECT_NEAR(double(deviceKeyed) / deviceTries, odds, 0.1) << times << "x: the device's odds are each hello's";
  }
  // The same seed, the same choices: the policy is deterministic under a fake clock.
  const auto run = [&](uint64_t seed) {
    FakeClock clock;
    KeyingBudget budget(admittedOn(clock), KeyingBudget::defaultCapacity, seed);
    budget.noteAdmitted(device);
    std::string keyed;
    for (int i = 0; i < 5'000; ++i) {
      clock.advanceUs(second / uint64_t(3 * allowance));
      keyed += budget.mayKey(device, clock.nowUs()) ? '1' : '0';
    }
    return keyed;
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
}

// A stranger rotating fresh addresses of the device's /64 (or /24) gets each of them refused and its
// /48 paced, but the device on a new address of that block keys within the block's own allowance.
TEST(KeyingBudget, AStrangerRotatingAddressesOfTheDevicesBlockNeverKeepsItOutOfANewAddress) {
  struct Row {
    const char* device;     // where it was accepted
    const char* stranger;   // the stranger's addresses: this and a number
    const char* newLease;   // the device's new address
    const char* otherBlock;  // a wider neighbour, paced with the stranger
  };
  const Row rows[] = {{"[2001:db8:5:6::100]:40000", "[2001:db8:5:6::1:", "[2001:db8:5:6::abcd]:40000", "[2001:db8:5:7::1]:1"},
                      {"198.51.100.200:40000", "198.51.100.", "198.51.100.201:40000", nullptr}};
  for (const Row& row : rows) {
    FakeClock clock;
    KeyingBudget budget(admittedOn(clock));
    budget.noteAdmitted(row.device);
    EXPECT_EQ(budget.standingOf(row.newLease), KeyingBudget::Standing::admittedBlock) << row.device;
    int deviceKeyed = 0;
    int deviceTries = 0;
    int strangerKeyed = 0;
    // Twenty fresh addresses a second for a minute, each keyed and refused; the device dials twice a second.
    for (int i = 0; i < 1'200; ++i) {
      clock.advanceUs(second / 20);
      const std::string number = std::to_string(i % 199 + 1);
      const std::string stranger = std::string(row.stranger) + number + (row.stranger[0] == '[' ? "]:5000" : ":5000");
      if (budget.mayKey(stranger, clock.nowUs())) {
        ++strangerKeyed;
        budget.noteRefused(stranger, clock.nowUs());
      }
      if (i % 10 == 0) {
        ++deviceTries;
        deviceKeyed += budget.mayKey(row.newLease, clock.nowUs()) ? 1 : 0;
      }
    }
    EXPECT_EQ(deviceKeyed, deviceTries) << row.device;
    EXPECT_GT(strangerKeyed, 0) << row.device;
    if (row.otherBlock) {
      EXPECT_EQ(budget.standingOf(row.otherBlock), KeyingBudget::Standing::stranger);
      EXPECT_LE(keyedInARow(budget, row.otherBlock, clock), refusedBurst) << "the /48 is paced as a whole";
    }
    EXPECT_LE(keyedInARow(budget, row.newLease, clock), int(KeyingBudget::admittedBlockKeysPerSecond))
        << "the block's allowance is bounded";
  }
}

TEST(KeyingBudget, ARelayedAcceptanceIsRememberedByTheAddressTheRelayNames) {
  FakeClock clock;
  KeyingBudget budget(admittedOn(clock));
  budget.noteAdmitted("relay/klient/203.0.113.4");
  budget.noteAdmitted("relay/klient");  // a relay that names nobody stands for everyone it brings
  EXPECT_EQ(budget.standingOf("relay/klient/203.0.113.4"), KeyingBudget::Standing::admittedAddress);
  EXPECT_EQ(budget.standingOf("relay/klient"), KeyingBudget::Standing::stranger);
  EXPECT_EQ(budget.standingOf("203.0.113.4:5000"), KeyingBudget::Standing::stranger) << "dialled directly: apart";
  // A stranger relayed from the device's address naming unknown devices: refused, and never slowing it.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(budget.mayKey("relay/klient/203.0.113.4", clock.nowUs()));
    budget.noteRefused("relay/klient/203.0.113.4", clock.nowUs());
    clock.advanceUs(second / 20);
  }
  EXPECT_GT(keyedInARow(budget, "relay/klient/203.0.113.4", clock), refusedBurst);
  budget.noteRefused("relay/klient/203.0.113.5", clock.nowUs());
  EXPECT_EQ(keyedInARow(budget, "relay/klient/203.0.113.5", clock), refusedBurst) << "another relayed address";
}

TEST(KeyingBudget, EveryWrongAttachCountsAgainstItsAddressAndBlocksWhateverTheyAreCheckedAtAPaceAfterFour) {
  FakeClock clock;
  KeyingBudget budget(admittedOn(clock));
  budget.noteAdmitted("127.0.0.1:40000");
  for (uint32_t i = 0; i < KeyingBudget::attachBurst; ++i) {
    ASSERT_TRUE(budget.mayCheckAttach("127.0.0.1:40001", clock.nowUs())) << i;
    budget.noteWrongAttach("127.0.0.1:40001", clock.nowUs());
  }
  EXPECT_FALSE(budget.mayCheckAttach("127.0.0.1:40002", clock.nowUs())) << "an admitted address too";
  EXPECT_FALSE(budget.mayCheckAttach("127.0.0.9:40002", clock.nowUs())) << "its /24 too";
  EXPECT_TRUE(budget.mayCheckAttach("127.0.1.1:40002", clock.nowUs()));
  EXPECT_GT(keyedInARow(budget, "127.0.0.1:40000", clock), refusedBurst) << "keying is not slowed";
  clock.advanceUs(KeyingBudget::attachIntervalUs);
  EXPECT_TRUE(budget.mayCheckAttach("127.0.0.1:40002", clock.nowUs())) << "one each interval";
  budget.noteWrongAttach("127.0.0.1:40002", clock.nowUs());
  EXPECT_FALSE(budget.mayCheckAttach("127.0.0.1:40002", clock.nowUs()));
  // At most one guess each interval: 32 bits of session id take centuries.
  int checked = 0;
  for (int i = 0; i < 60 * 100; ++i) {
    clock.advanceUs(second / 100);
    if (budget.mayCheckAttach("127.0.0.1:40003", clock.nowUs())) {
      ++checked;
      budget.noteWrongAttach("127.0.0.1:40003", clock.nowUs());
    }
  }
  EXPECT_LE(checked, int(60 * second / KeyingBudget::attachIntervalUs) + 1);
}

TEST(KeyingBudget, AnEntryIsForgottenLongAfterItWasLastTouchedAndTheTableIsBoundedOldestFirst) {
  FakeClock clock;
  KeyingBudget budget(admittedOn(clock), /*capacity=*/4);
  budget.noteRefused("192.0.2.1:1", clock.nowUs());
  EXPECT_EQ(budget.size(), 2u) << "the address and its /24";
  EXPECT_EQ(keyedInARow(budget, "192.0.2.1:1", clock), refusedBurst);
  clock.advanceUs(KeyingBudget::forgetAfterUs);
  EXPECT_GT(keyedInARow(budget, "192.0.2.1:1", clock), refusedBurst) << "forgotten";

  KeyingBudget small(admittedOn(clock), /*capacity=*/4);
  for (int i = 0; i < 2; ++i) small.noteRefused("192.0." + std::to_string(i) + ".1:1", clock.nowUs());
  small.noteRefused("192.0.0.1:1", clock.nowUs());  // refused again: moves to the back
  small.noteRefused("192.0.9.1:1", clock.nowUs());  // over the capacity: 192.0.1.1 and its /24 go
  EXPECT_EQ(small.size(), 4u);
  EXPECT_EQ(keyedInARow(small, "192.0.0.1:1", clock), refusedBurst);
  EXPECT_EQ(keyedInARow(small, "192.0.9.1:1", clock), refusedBurst);
  EXPECT_GT(keyedInARow(small, "192.0.1.1:1", clock), refusedBurst);
}

}  // namespace
}  // namespace tavlo
