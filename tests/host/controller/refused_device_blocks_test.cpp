// The pace of key agreements for address blocks whose devices were refused: a flood of fresh hellos made
// with the host's public key is slowed to a few a second per block, while blocks that never named an
// unknown device (the owner's clients) are never slowed.
#include "host/controller/refused_device_blocks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavlo {
namespace {

constexpr uint64_t second = 1'000'000;

// How many key agreements `remote` gets in a row at `nowUs`.
int keyedInARow(RefusedDeviceBlocks& blocks, const std::string& remote, uint64_t nowUs) {
  int count = 0;
  while (count < 1000 && blocks.mayKey(remote, nowUs)) ++count;
  return count;
}

TEST(RefusedDeviceBlocks, ARefusedBlockKeysAtItsPaceAndOthersAreNeverSlowed) {
  RefusedDeviceBlocks blocks;
  const uint64_t start = 50 * second;
  EXPECT_EQ(keyedInARow(blocks, "198.51.100.7:5000", start), 1000) << "no refusal yet";
  blocks.noteRefused("198.51.100.7:5000", start);
  // Another address of the same /24 shares the pace; another /24 and the owner's block are not slowed.
  EXPECT_EQ(keyedInARow(blocks, "198.51.100.9:6000", start), int(RefusedDeviceBlocks::keyBurst));
  EXPECT_EQ(keyedInARow(blocks, "198.51.101.7:5000", start), 1000);
  EXPECT_EQ(keyedInARow(blocks, "198.51.100.7:5000", start + RefusedDeviceBlocks::keyIntervalUs - 1), 0);
  EXPECT_EQ(keyedInARow(blocks, "198.51.100.7:5000", start + RefusedDeviceBlocks::keyIntervalUs), 1) << "one more each interval";
  EXPECT_EQ(keyedInARow(blocks, "198.51.100.7:5000", start + 3 * RefusedDeviceBlocks::keyIntervalUs), 2);
  // A quiet block earns its burst back, never more.
  EXPECT_EQ(keyedInARow(blocks, "198.51.100.7:5000", start + 60 * second), int(RefusedDeviceBlocks::keyBurst));

  // IPv6 counts by its /48, and a relayed peer by its key.
  blocks.noteRefused("[2001:db8:5:6::1]:5000", start);
  EXPECT_EQ(keyedInARow(blocks, "[2001:db8:5:ffff::2]:5000", start), int(RefusedDeviceBlocks::keyBurst));
  EXPECT_EQ(keyedInARow(blocks, "[2001:db8:6::1]:5000", start), 1000);
  blocks.noteRefused("relay/klient/203.0.113.4", start);
  EXPECT_EQ(keyedInARow(blocks, "relay/klient/203.0.113.4", start), int(RefusedDeviceBlocks::keyBurst));
}

TEST(RefusedDeviceBlocks, ABlockIsForgottenLongAfterItsLastRefusalAndTheTableIsBoundedOldestRefusalFirst) {
  RefusedDeviceBlocks blocks(/*capacity=*/3);
  const uint64_t start = 50 * second;
  blocks.noteRefused("192.0.2.1:1", start);
  EXPECT_EQ(keyedInARow(blocks, "192.0.2.1:1", start), int(RefusedDeviceBlocks::keyBurst));
  blocks.noteRefused("192.0.2.1:1", start + 100 * second);  // refused again: remembered from then
  EXPECT_EQ(keyedInARow(blocks, "192.0.2.1:1", start + 100 * second + RefusedDeviceBlocks::forgetAfterUs - 1),
            int(RefusedDeviceBlocks::keyBurst));
  EXPECT_EQ(keyedInARow(blocks, "192.0.2.1:1", start + 100 * second + RefusedDeviceBlocks::forgetAfterUs), 1000);
  EXPECT_EQ(blocks.size(), 0u);

  for (int i = 0; i < 3; ++i) blocks.noteRefused("192.0." + std::to_string(i) + ".1:1", start + uint64_t(i));
  blocks.noteRefused("192.0.0.1:1", start + 10);  // the oldest refused again moves to the back
  blocks.noteRefused("192.0.9.1:1", start + 11);  // over the capacity: 192.0.1.0/24 goes
  EXPECT_EQ(blocks.size(), 3u);
  EXPECT_EQ(keyedInARow(blocks, "192.0.1.1:1", start + 20), 1000);
  EXPECT_EQ(keyedInARow(blocks, "192.0.0.1:1", start + 20), int(RefusedDeviceBlocks::keyBurst));
  EXPECT_EQ(keyedInARow(blocks, "192.0.9.1:1", start + 20), int(RefusedDeviceBlocks::keyBurst));
}

}  // namespace
}  // namespace tavlo
