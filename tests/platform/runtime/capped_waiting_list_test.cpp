// Who is pushed out when the waiting room is full: whoever holds the most, block by block, and of them
// the oldest; never a peer of a block or an address that holds fewer, nor, on a tie, the arriving one's.
#include "platform/runtime/capped_waiting_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace tavlo {
namespace {

struct Item {
  std::string name;
};
using Blocks = std::vector<std::string>;

// The owner's side of a list: it keeps its items (the list holds them weakly) and closes what is displaced.
struct Room {
  explicit Room(size_t total, size_t perAddress) : list(total, perAddress) {}
  std::shared_ptr<Item> add(const Blocks& blocks, const std::string& name) {
    auto item = std::make_shared<Item>(Item{name});
    for (const auto& old : list.add(blocks, item)) {
      displaced.push_back(old->name);
      std::erase(held, old);
    }
    held.push_back(item);
    return item;
  }
  CappedWaitingList<Item> list;
  std::vector<std::shared_ptr<Item>> held;
  std::vector<std::string> displaced;
};

Blocks v4(const std::string& block, const std::string& address) { return {block + ".0/24", block + "." + address}; }

TEST(CappedWaitingList, AFullRoomPushesOutTheOldestOfTheFullestBlockAtEveryLevel) {
  Room room(10, 10);
  room.add(v4("10.0.0", "1"), "client");  // a client alone in its /24
  for (int i = 0; i < 5; ++i) room.add(v4("10.0.1", std::to_string(i + 1)), "many-" + std::to_string(i));
  room.add(v4("10.0.2", "1"), "one-a");
  room.add(v4("10.0.2", "1"), "one-b");
  room.add(v4("10.0.2", "2"), "one-c");
  room.add(v4("10.0.3", "1"), "other");
  ASSERT_TRUE(room.displaced.empty());
  // The /24 of many addresses holds the most (five against four, the newcomer counted in its own):
  // its oldest goes.
  room.add(v4("10.0.2", "3"), "new-1");
  EXPECT_EQ(room.displaced.back(), "many-0");
  // Four against four: the block whose oldest entry is older.
  room.add(v4("10.0.0", "9"), "new-2");
  EXPECT_EQ(room.displaced.back(), "many-1");
  // 10.0.2 holds the most; in it, the address with two entries, its oldest.
  room.add(v4("10.0.3", "2"), "new-3");
  EXPECT_EQ(room.displaced.back(), "one-a");
  EXPECT_EQ(room.displaced.size(), 3u);
  EXPECT_EQ(room.list.size(), 10u);
}

// A client comes with three entries at once (its video, audio and input flows) into a room that a flood
// from many /24s keeps full with three entries a block: a tie spares the arriving entry's own block, so
// the client's later entries never push out its first, and the flood's, older, go instead.
TEST(CappedWaitingList, ATieSparesTheArrivingEntrysOwnBlockSoAClientsEntriesDoNotPushOutEachOther) {
  Room room(12, 12);
  auto floodBlock = [](int i) { return v4("10.0." + std::to_string(i % 4), "1"); };
  for (int i = 0; i < 12; ++i) room.add(floodBlock(i), "flood");
  for (int i = 0; i < 3; ++i) room.add(v4("10.9.9", "1"), "client");
  for (int i = 0; i < 6; ++i) room.add(floodBlock(i), "flood");
  EXPECT_EQ(std::count(room.displaced.begin(), room.displaced.end(), "client"), 0);
  EXPECT_EQ(room.displaced.size(), 9u);
  EXPECT_EQ(room.list.size(), 12u);
}

TEST(CappedWaitingList, OneAddressFloodingItsOwnBlockPushesOutOnlyItselfOldestFirst) {
  struct Row {
    Blocks flood;
    Blocks client;
    const char* why;
  };
  const Row rows[] = {
      {v4("127.0.0", "2"), v4("127.0.0", "1"), "a neighbour in the client's /24"},
      {v4("127.0.0", "1"), v4("127.0.0", "1"), "the client's own address: its entry is newer than what goes"},
      {{"2001:db8:5::/48", "2001:db8:5:6::/64", "2001:db8:5:6::9"},
       {"2001:db8:5::/48", "2001:db8:5:6::/64", "2001:db8:5:6::1"},
       "a neighbour in the client's IPv6 /64"},
      {{"2001:db8:5::/48", "2001:db8:5:7::/64", "2001:db8:5:7::1"},
       {"2001:db8:5::/48", "2001:db8:5:6::/64", "2001:db8:5:6::1"},
       "another /64 of the client's /48"},
  };
  for (const Row& row : rows) {
    Room room(16, 16);
    for (int i = 0; i < 12; ++i) room.add(row.flood, "flood");
    room.add(row.client, "client");
    for (int i = 0; i < 3; ++i) room.add(row.flood, "flood");  // the room is full: 16
    for (int i = 0; i < 100; ++i) {
      room.add(row.flood, "flood");
      if (i < 8) {
        ASSERT_EQ(room.displaced.back(), "flood") << row.why;
      }
    }
    if (row.flood == row.client) {
      // One address: old entries go first, and the client's, once 15 newer ones came, goes too.
      EXPECT_EQ(std::count(room.displaced.begin(), room.displaced.end(), "client"), 1) << row.why;
    } else {
      EXPECT_EQ(std::count(room.displaced.begin(), room.displaced.end(), "client"), 0) << row.why;
    }
    EXPECT_EQ(room.list.size(), 16u) << row.why;
  }
}

TEST(CappedWaitingList, AnAddressOverItsCapPushesOutItsOwnOldestAndForgottenOrGoneItemsStopCounting) {
  Room room(64, 2);
  room.add({"a"}, "a1");
  room.add({"b"}, "b1");
  room.add({"a"}, "a2");
  room.add({"a"}, "a3");
  EXPECT_EQ(room.displaced, (std::vector<std::string>{"a1"}));
  room.list.forget(room.held.back());  // a3 was let in
  room.add({"a"}, "a4");
  EXPECT_EQ(room.displaced.size(), 1u) << "a forgotten item holds no place";
  room.held.erase(room.held.begin());  // b1 went away without being forgotten
  EXPECT_EQ(room.list.size(), 2u);
  auto all = room.list.takeAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->name, "a2") << "oldest first";
  EXPECT_EQ(room.list.size(), 0u);
}

TEST(CappedWaitingList, ReAddingAnItemMovesItInsteadOfCountingItTwice) {
  Room room(4, 4);
  auto item = room.add({"x"}, "x");
  room.list.add(Blocks{"y"}, item);
  EXPECT_EQ(room.list.size(), 1u);
  for (int i = 0; i < 3; ++i) room.add({"z"}, "z");
  room.add({"z"}, "z-new");
  EXPECT_EQ(room.displaced, (std::vector<std::string>{"z"}));
}

// The keyed connections' room: a /24 over its cap loses the oldest entry of its fullest address, so a
// neighbour flooding from one address of the client's /24 pushes out only itself; and an entry younger
// than a round trip is never pushed out: the newcomer that would need it gone is refused instead.
TEST(CappedWaitingList, ABlockOverItsCapLosesItsFullestAddressesOldestAndYoungEntriesAreNeverPushedOut) {
  constexpr uint64_t spared = 1'000'000;
  using Caps = CappedWaitingList<Item>::Caps;
  CappedWaitingList<Item> list(Caps{/*total=*/6, /*perAddress=*/3, /*perBlock=*/4, spared});
  CappedWaitingList<Item> small(Caps{/*total=*/2, /*perAddress=*/3, /*perBlock=*/4, spared});
  std::vector<std::shared_ptr<Item>> held;
  std::vector<std::string> displaced;
  const auto add = [&](CappedWaitingList<Item>& into, const Blocks& blocks, const std::string& name, uint64_t nowUs) {
    held.push_back(std::make_shared<Item>(Item{name}));
    for (const auto& old : into.add(blocks, held.back(), nowUs)) displaced.push_back(old->name);
  };
  add(list, v4("10.0.5", "1"), "client", 0);
  for (int i = 0; i < 3; ++i) add(list, v4("10.0.5", "9"), "neighbour" + std::to_string(i), 10 + uint64_t(i));
  EXPECT_TRUE(displaced.empty());
  // The /24 is full and every entry young: the newcomer is refused, whoever it is.
  add(list, v4("10.0.5", "9"), "young-refused", 100);
  add(list, v4("10.0.5", "2"), "second-client-refused", 100);
  EXPECT_EQ(displaced, (std::vector<std::string>{"young-refused", "second-client-refused"}));
  displaced.clear();
  // A round trip later the neighbour's oldest goes for the newcomer of another address; the client stays.
  add(list, v4("10.0.5", "2"), "second-client", spared + 10);
  EXPECT_EQ(displaced, (std::vector<std::string>{"neighbour0"}));
  displaced.clear();
  // The neighbour's next pushes out its own oldest, once it is old enough.
  add(list, v4("10.0.5", "9"), "neighbour3", spared + 11);
  EXPECT_EQ(displaced, (std::vector<std::string>{"neighbour1"}));
  EXPECT_EQ(list.size(), 4u);
  displaced.clear();

  // The total spares young entries the same way.
  add(small, v4("10.0.6", "1"), "first", 0);
  add(small, v4("10.0.7", "1"), "second", 5);
  add(small, v4("10.0.8", "1"), "total-refused", 10);
  EXPECT_EQ(displaced, (std::vector<std::string>{"total-refused"}));
  add(small, v4("10.0.8", "1"), "third", spared);
  EXPECT_EQ(displaced, (std::vector<std::string>{"total-refused", "first"}));
  EXPECT_EQ(small.size(), 2u);
}

}  // namespace
}  // namespace tavlo
