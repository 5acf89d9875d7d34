// The pace of key agreements for addresses whose devices were refused: a flood of fresh hellos made with
// the host's public key is slowed to a few a second per address, while a neighbour on the same network
// keeps its own pace, a block is slowed as a whole only when many of its addresses were refused, and an
// address from which an admitted device was accepted is never slowed.
#include "host/controller/refused_device_blocks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavlo {
namespace {

constexpr uint64_t second = 1'000'000;
constexpr int burst = int(RefusedDeviceBlocks::keyBurst);

// How many key agreements `remote` gets in a row at `nowUs`.
int keyedInARow(RefusedDeviceBlocks& blocks, const std::string& remote, uint64_t nowUs) {
  int count = 0;
  while (count < 1000 && blocks.mayKey(remote, nowUs)) ++count;
  return count;
}

TEST(RefusedDeviceBlocks, ARefusedAddressKeysAtItsPaceWhileItsNeighboursAndOtherBlocksAreNeverSlowed) {
  RefusedDeviceBlocks blocks;
  const uint64_t start = 50 * second;
  EXPECT_EQ(keyedInARow(blocks, "198.51.100.7:5000", start), 1000) << "no refusal yet";
  blocks.noteRefused("198.51.100.7:5000", start);
  EXPECT_EQ(keyedInARow(blocks, "198.51.100.7:6000", start), burst) << "any port of the address";
  // A neighbour of the same /24 (the owner's device beside a stranger) and another /24 are not slowed.
  EXPECT_EQ(keyedInARow(blocks, "198.51.100.9:6000", start), 1000);
  EXPECT_EQ(keyedInARow(blocks, "198.51.101.7:5000", start), 1000);
  EXPECT_EQ(keyedInARow(blocks, "198.51.100.7:5000", start + RefusedDeviceBlocks::keyIntervalUs - 1), 0);
  EXPECT_EQ(keyedInARow(blocks, "198.51.100.7:5000", start + RefusedDeviceBlocks::keyIntervalUs), 1) << "one more each interval";
  EXPECT_EQ(keyedInARow(blocks, "198.51.100.7:5000", start + 3 * RefusedDeviceBlocks::keyIntervalUs), 2);
  // A quiet address earns its burst back, never more.
  EXPECT_EQ(keyedInARow(blocks, "198.51.100.7:5000", start + 60 * second), burst);

  // IPv6 by the address too, its /64 and /48 neighbours not slowed; a relayed peer by its key.
  blocks.noteRefused("[2001:db8:5:6::1]:5000", start);
  EXPECT_EQ(keyedInARow(blocks, "[2001:db8:5:6::1]:5001", start), burst);
  EXPECT_EQ(keyedInARow(blocks, "[2001:db8:5:6::2]:5000", start), 1000);
  EXPECT_EQ(keyedInARow(blocks, "[2001:db8:5:ffff::2]:5000", start), 1000);
  blocks.noteRefused("relay/klient/203.0.113.4", start);
  EXPECT_EQ(keyedInARow(blocks, "relay/klient/203.0.113.4", start), burst);
}

TEST(RefusedDeviceBlocks, ABlockIsPacedAsAWholeOnceManyOfItsAddressesWereRefusedButNeverAnAdmittedAddress) {
  RefusedDeviceBlocks blocks;
  const uint64_t start = 50 * second;
  blocks.noteAdmitted("198.51.100.200:5000");
  blocks.noteAdmitted("[2001:db8:5:6::100]:5000");
  for (size_t i = 1; i < RefusedDeviceBlocks::addressesToPaceBlock; ++i)
    blocks.noteRefused("198.51.100." + std::to_string(i) + ":5000", start);
  EXPECT_EQ(keyedInARow(blocks, "198.51.100.99:5000", start), 1000) << "a few refused addresses are theirs alone";
  blocks.noteRefused("198.51.100.1:5001", start);
  EXPECT_EQ(keyedInARow(blocks, "198.51.100.98:5000", start), 1000) << "the same address again counts once";
  blocks.noteRefused("198.51.100.4:5000", start);
  EXPECT_EQ(keyedInARow(blocks, "198.51.100.97:5000", start), burst) << "a block that floods from many addresses";
  EXPECT_EQ(keyedInARow(blocks, "198.51.100.96:5000", start), 0) << "shares the block's pace";
  EXPECT_EQ(keyedInARow(blocks, "198.51.100.200:5000", start), 1000) << "the admitted device's address is never paced";
  EXPECT_TRUE(blocks.isAdmittedAddress("198.51.100.200:1"));
  EXPECT_EQ(keyedInARow(blocks, "198.51.101.1:5000", start), 1000);

  // On IPv6 a stranger with many addresses of the owner's /64 slows that /64 and its /48, never the
  // owner's device among them.
  for (size_t i = 1; i <= RefusedDeviceBlocks::addressesToPaceBlock; ++i)
    blocks.noteRefused("[2001:db8:5:6::" + std::to_string(i) + "]:5000", start);
  EXPECT_EQ(keyedInARow(blocks, "[2001:db8:5:6::99]:5000", start), burst);
  EXPECT_EQ(keyedInARow(blocks, "[2001:db8:5:7::99]:5000", start), 0) << "the /48 shares the pace";
  EXPECT_EQ(keyedInARow(blocks, "[2001:db8:5:6::100]:5000", start), 1000);
  EXPECT_EQ(keyedInARow(blocks, "[2001:db8:6::1]:5000", start), 1000);
}

TEST(RefusedDeviceBlocks, AnEntryIsForgottenLongAfterItsLastRefusalAndTheTableIsBoundedOldestRefusalFirst) {
  RefusedDeviceBlocks blocks(nullptr, /*capacity=*/4);
  const uint64_t start = 50 * second;
  blocks.noteRefused("192.0.2.1:1", start);
  EXPECT_EQ(blocks.size(), 2u) << "the address and its /24";
  EXPECT_EQ(keyedInARow(blocks, "192.0.2.1:1", start), burst);
  blocks.noteRefused("192.0.2.1:1", start + 100 * second);  // refused again: remembered from then
  EXPECT_EQ(keyedInARow(blocks, "192.0.2.1:1", start + 100 * second + RefusedDeviceBlocks::forgetAfterUs - 1), burst);
  EXPECT_EQ(keyedInARow(blocks, "192.0.2.1:1", start + 100 * second + RefusedDeviceBlocks::forgetAfterUs), 1000);
  EXPECT_EQ(blocks.size(), 0u);

  for (int i = 0; i < 2; ++i) blocks.noteRefused("192.0." + std::to_string(i) + ".1:1", start + uint64_t(i));
  blocks.noteRefused("192.0.0.1:1", start + 10);  // the oldest refused again moves to the back
  blocks.noteRefused("192.0.9.1:1", start + 11);  // over the capacity: 192.0.1.1 and its /24 go
  EXPECT_EQ(blocks.size(), 4u);
  EXPECT_EQ(keyedInARow(blocks, "192.0.1.1:1", start + 20), 1000);
  EXPECT_EQ(keyedInARow(blocks, "192.0.0.1:1", start + 20), burst);
  EXPECT_EQ(keyedInARow(blocks, "192.0.9.1:1", start + 20), burst);
}

}  // namespace
}  // namespace tavlo
