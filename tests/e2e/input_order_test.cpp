// Which input datagram no copy of an earlier one can be: one numbered after every input datagram
// delivered, keepalives and other packets aside, across the wrap of the numbers.
#include "e2e/input_order.hpp"

#include <gtest/gtest.h>

#include "protocol/flow_bind.hpp"
#include "protocol/messages.hpp"

namespace vela {
namespace {

Bytes move(uint32_t seq) {
  PointerMoveBatch batch;
  batch.samples.push_back({100, 200, 0});
  return encodePacket(batch, 7, seq);
}

TEST(InputOrder, OnlyANumberAfterEveryDeliveredInputDatagramProvesIt) {
  InputOrder order;
  EXPECT_FALSE(order.provesNewer(move(1))) << "nothing delivered: nothing to be newer than";
  order.delivered(flowBindDatagram(Channel::inputUnreliable));
  EXPECT_FALSE(order.provesNewer(move(1))) << "a keepalive carries no input";
  order.delivered(move(5));
  order.delivered(move(3));  // overtaken on the way: the newest stays
  EXPECT_FALSE(order.provesNewer(move(4))) << "a copy of an earlier datagram";
  EXPECT_FALSE(order.provesNewer(move(5))) << "a copy of the newest, or a client that never counts";
  EXPECT_TRUE(order.provesNewer(move(6)));
  EXPECT_FALSE(order.provesNewer(flowBindDatagram(Channel::inputUnreliable)));
  EXPECT_FALSE(order.provesNewer(Bytes{1, 2, 3})) << "no packet";
  Bytes elsewhere = encodePacket(Ping{1}, 7, 99);
  EXPECT_FALSE(order.provesNewer(elsewhere)) << "not an input datagram";

  order.delivered(move(0x8000'0000));  // on towards the wrap, in two steps less than 2^31 each
  order.delivered(move(0xFFFF'FFFF));
  EXPECT_TRUE(order.provesNewer(move(0))) << "0 follows 4,294,967,295";
  EXPECT_FALSE(order.provesNewer(move(0x7FFF'FFFF))) << "half the numbers back";
}

}  // namespace
}  // namespace vela
