// A flow the keyed connections of one address share: each share hears what the flow receives (what came
// before it too) and sends on it, until one claims it; then the others end, and the flow closes with its
// claimant, or once nobody holds it.
#include "transport/shared_flow.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/transport/fake_flow.hpp"

namespace vela {
namespace {

using testkit::FakeFlow;

// What a share forwarded, and whether it ended.
struct Heard {
  std::vector<Bytes> datagrams;
  bool ended = false;
  ForwardableFlow::Forward forward() {
    return {[this](Bytes&& datagram) { datagrams.push_back(std::move(datagram)); }, [this] { ended = true; }};
  }
};

TEST(SharedFlow, EveryShareHearsTheFlowAndSendsOnItUntilOneClaimsIt) {
  auto flow = std::make_shared<FakeFlow>();
  auto shared = SharedFlow::create(flow, 2);
  int claims = 0;
  shared->setOnClaimed([&] { ++claims; });
  flow->receive({1});
  flow->receive({2});
  flow->receive({3});  // the hold keeps the newest two for shares to come
  auto client = shared->share();
  auto stranger = shared->share();
  Heard clientHeard, strangerHeard;
  client->forwardTo(clientHeard.forward());
  stranger->forwardTo(strangerHeard.forward());
  EXPECT_EQ(clientHeard.datagrams, (std::vector<Bytes>{{2}, {3}}));
  flow->receive({4});
  EXPECT_EQ(clientHeard.datagrams.back(), Bytes{4});
  EXPECT_EQ(strangerHeard.datagrams, (std::vector<Bytes>{{2}, {3}, {4}}));
  stranger->send(Bytes{7});
  EXPECT_EQ(flow->sent, (std::vector<Bytes>{{7}}));

  client->claim();
  EXPECT_EQ(claims, 1);
  EXPECT_TRUE(strangerHeard.ended);
  EXPECT_FALSE(clientHeard.ended);
  flow->receive({5});
  EXPECT_EQ(clientHeard.datagrams.back(), Bytes{5});
  EXPECT_EQ(strangerHeard.datagrams.size(), 3u);
  stranger->send(Bytes{8});
  stranger->claim();
  EXPECT_EQ(flow->sent, (std::vector<Bytes>{{7}})) << "an ended share sends nothing";
  EXPECT_EQ(claims, 1);
  Heard lateHeard;
  shared->share()->forwardTo(lateHeard.forward());
  EXPECT_TRUE(lateHeard.ended) << "a claimed flow is nobody else's";
  EXPECT_TRUE(lateHeard.datagrams.empty());
  EXPECT_FALSE(flow->closed);

  client->close();
  EXPECT_TRUE(flow->closed) << "its claimant is done with it";
}

TEST(SharedFlow, ClosesOnceNobodyHoldsItOrAShareOfItAndEndsEveryShareWithTheFlow) {
  auto flow = std::make_shared<FakeFlow>();
  auto shared = SharedFlow::create(flow, 4);
  auto share = shared->share();
  Heard heard;
  share->forwardTo(heard.forward());
  shared.reset();
  EXPECT_FALSE(flow->closed) << "a share still holds it";
  share->close();
  EXPECT_TRUE(flow->closed);
  share.reset();

  auto second = std::make_shared<FakeFlow>();
  shared = SharedFlow::create(second, 4);
  auto one = shared->share();
  auto other = shared->share();
  Heard oneHeard, otherHeard;
  one->forwardTo(oneHeard.forward());
  one->close();
  EXPECT_FALSE(second->closed) << "one session let go; the others share it still";
  EXPECT_EQ(shared->shareCount(), 1u);
  other->forwardTo(otherHeard.forward());
  second->close();
  EXPECT_TRUE(otherHeard.ended) << "the flow ended under it";
  EXPECT_FALSE(oneHeard.ended) << "closed, it hears nothing more";
}

}  // namespace
}  // namespace vela
