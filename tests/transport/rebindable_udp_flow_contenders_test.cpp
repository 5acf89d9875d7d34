// Whose flow a session keeps: of several flows the listener could not tell apart (a neighbour behind
// the client's address sent bind datagrams too), the one whose datagram first opens under the session
// key; and the client counts as heard on its flow only by such datagrams, whatever else comes from its
// address or port.
#include <gtest/gtest.h>

#include "tests/transport/fake_flow.hpp"
#include "tests/transport/loopback_host.hpp"
#include "transport/rebindable_udp_flow.hpp"

namespace vela {
namespace {

using testkit::acceptsSealed;
using testkit::FakeFlow;
using testkit::sealed;
using testkit::unsealed;

struct Contended {
  explicit Contended(size_t count) {
    std::vector<RebindableUDPFlow::Source> sources;
    for (size_t i = 0; i < count; ++i) {
      flows.push_back(std::make_shared<FakeFlow>());
      sources.push_back({flows.back(), "10.0.0.5:" + std::to_string(5000 + i)});
    }
    box = RebindableUDPFlow::create(std::move(sources), "video", clock);
    box->setOnLog(log.sink());
  }
  // How many datagrams each flow was sent.
  std::vector<size_t> sentCounts() const {
    std::vector<size_t> counts;
    for (const auto& flow : flows) counts.push_back(flow->sent.size());
    return counts;
  }
  tavlo::FakeClock clock;
  std::vector<std::shared_ptr<FakeFlow>> flows;
  std::shared_ptr<RebindableUDPFlow> box;
  testkit::LogRecorder log;
};

TEST(RebindableUDPFlowContenders, EachGetsASampleOfTheSendsUntilOneProvesTheKeyThenOnlyThatOneIsKept) {
  Contended c(3);
  EXPECT_EQ(c.box->contenderCount(), 3u);
  c.box->send(Bytes{1});
  const Bytes batch[] = {{2}, {3}};
  const ByteView views[] = {batch[0], batch[1]};
  c.box->sendBatch(views);
  EXPECT_EQ(c.sentCounts(), (std::vector<size_t>{1, 1, 1})) << "the client may be any of them";
  EXPECT_EQ(c.flows[2]->sent.front(), Bytes{1});

  // Before the key, and then what does not open under it: nothing is delivered, nothing settles.
  c.flows[0]->receive(unsealed(1));
  c.flows[1]->receive(sealed(2));
  c.box->setAdoptionVerifier(acceptsSealed);
  c.flows[0]->receive(unsealed(3));
  c.flows[2]->receive(unsealed(4));
  EXPECT_EQ(c.box->incoming().tryReceive(), std::nullopt);
  EXPECT_EQ(c.box->contenderCount(), 3u);

  c.flows[1]->receive(sealed(5));
  EXPECT_EQ(c.box->incoming().tryReceive(), sealed(5)) << "the proof is delivered";
  EXPECT_EQ(c.box->contenderCount(), 0u);
  EXPECT_TRUE(c.flows[0]->closed);
  EXPECT_FALSE(c.flows[1]->closed);
  EXPECT_TRUE(c.flows[2]->closed);
  c.flows[1]->receive(unsealed(6));
  EXPECT_EQ(c.box->incoming().tryReceive(), unsealed(6)) << "the primary's datagrams pass; the consumer judges them";
  c.box->send(Bytes{7});
  c.box->sendBatch(views);
  EXPECT_EQ(c.sentCounts(), (std::vector<size_t>{1, 4, 1})) << "the prover gets every send";
  EXPECT_EQ(c.box->adoptions(), 0);
  EXPECT_EQ(c.log.lines().back(), "🔁 video: spośród 3 źródeł kluczem sesji zweryfikowane 10.0.0.5:5001 → główne; "
                                  "pozostałe zamknięte");
}

// A neighbour flooding bind datagrams from the client's address holds most of the contenders: each gets
// the first send, then one after 100 ms, 200 ms, 400 ms… however many go meanwhile, so what all of them
// receive stays far below a keyframe, and the client still gets a chunk to NACK the rest on.
TEST(RebindableUDPFlowContenders, ABurstReachesEachContenderOnlyThinly) {
  Contended c(16);
  for (int i = 0; i < 1'000; ++i) {  // a keyframe's burst, then a second of stream
    c.box->send(Bytes{uint8_t(i)});
    c.clock.advanceUs(1'000);
  }
  for (const auto& flow : c.flows) {
    ASSERT_EQ(flow->sent.size(), 4u) << "sent at 0, 100, 300 and 700 ms";
    EXPECT_EQ(flow->sent[0], Bytes{0}) << "the first send, a keyframe's first chunk";
    EXPECT_EQ(flow->sent[1], Bytes{100});
    EXPECT_EQ(flow->sent[3], Bytes{uint8_t(700 % 256)});
  }
  const Bytes burst[] = {{1}, {2}, {3}};
  const ByteView views[] = {burst[0], burst[1], burst[2]};
  c.clock.advanceUs(800'000);
  c.box->sendBatch(views);
  EXPECT_EQ(c.flows[0]->sent.size(), 5u) << "of a batch, one at most";
  EXPECT_EQ(c.flows[0]->sent.back(), Bytes{1});

  c.box->setAdoptionVerifier(acceptsSealed);
  c.flows[9]->receive(sealed(1));  // the client's NACK of what it missed
  for (int i = 0; i < 100; ++i) c.box->send(Bytes{uint8_t(i)});
  c.box->sendBatch(views);
  EXPECT_EQ(c.flows[9]->sent.size(), 5u + 103u) << "once it proved the key, every send goes to the client";
  EXPECT_EQ(c.flows[8]->sent.size(), 5u);
}

// The client was held up between its bind datagrams and its hello, and the neighbour's flows that came
// meanwhile are the newest: the sample goes to sixteen at a time, the newest first, and each tier gets
// the first datagram (a keyframe's first chunk) in its turn, 100 ms apart; the rounds after come at a
// gap that doubles. The oldest contender still gets a chunk to NACK on, and proves its flow with it.
TEST(RebindableUDPFlowContenders, TiersOfSixteenTakeTurnsNewestFirstEachGettingTheFirstDatagram) {
  Contended c(40);  // tiers: flows 24 to 39, 8 to 23, 0 to 7
  for (int i = 0; i < 1'000; ++i) {
    c.box->send(Bytes{uint8_t(i)});
    c.clock.advanceUs(1'000);
  }
  auto sentTo = [&](size_t flow) {
    std::vector<int> firstBytes;
    for (const auto& datagram : c.flows[flow]->sent) firstBytes.push_back(datagram.front());
    return firstBytes;
  };
  for (size_t flow : {24u, 39u}) EXPECT_EQ(sentTo(flow), (std::vector<int>{0, 300 % 256, 900 % 256})) << flow;
  for (size_t flow : {8u, 23u}) EXPECT_EQ(sentTo(flow), (std::vector<int>{0, 500 % 256})) << flow;
  for (size_t flow : {0u, 7u}) EXPECT_EQ(sentTo(flow), (std::vector<int>{0, 700 % 256})) << flow;

  c.box->setAdoptionVerifier(acceptsSealed);
  c.flows[0]->receive(sealed(1));  // the NACK of the keyframe it got a chunk of
  EXPECT_EQ(c.box->incoming().tryReceive(), sealed(1));
  const Bytes batch[] = {{1}, {2}};
  const ByteView views[] = {batch[0], batch[1]};
  c.box->sendBatch(views);
  EXPECT_EQ(c.flows[0]->sent.size(), 4u);
  for (size_t flow = 1; flow < c.flows.size(); ++flow) EXPECT_TRUE(c.flows[flow]->closed) << flow;
}

// Flows that never prove the key (a neighbour's, all of them): each is sent its samplesPerContender
// samples, the first datagram among them, and goes contenderGraceUs after its last, but the last one
// left; so what they take stays bounded however long the session streams.
TEST(RebindableUDPFlowContenders, AContenderThatNeverProvesTheKeyHasItsSamplesAndGoes) {
  Contended c(40);
  c.box->setAdoptionVerifier(acceptsSealed);
  for (int i = 0; i < 12'000; ++i) {  // two minutes of stream, a send every 10 ms
    c.box->send(Bytes{uint8_t(i)});
    if (i % 100 == 0) c.flows[i / 100 % 40]->receive(unsealed(1));  // bind datagrams prove nothing
    c.clock.advanceUs(10'000);
  }
  EXPECT_EQ(c.box->contenderCount(), 1u);
  size_t open = 0, total = 0;
  for (size_t i = 0; i < c.flows.size(); ++i) {
    if (c.flows[i]->closed) {
      EXPECT_EQ(c.flows[i]->sent.size(), RebindableUDPFlow::samplesPerContender) << i;
      EXPECT_EQ(c.flows[i]->sent.front(), Bytes{0}) << i << ": the first datagram among them";
    } else {
      ++open;
    }
    total += c.flows[i]->sent.size();
  }
  EXPECT_EQ(open, 1u) << "the last one left stays";
  EXPECT_LT(total, 40 * RebindableUDPFlow::samplesPerContender + 20);
  EXPECT_NE(c.log.lines().back().find("źródeł bez dowodu po 6 próbkach zamkniętych"), std::string::npos)
      << c.log.lines().back();
}

// Sources whose ports sent a flow of the slot lately (a neighbour's, sending round-robin) contend after
// the fresh ones, whatever the order they came in: the fresh ones' tier gets the first datagram, and the
// returning ones' tiers their turns after, newest first.
TEST(RebindableUDPFlowContenders, FreshSourcesTakeTheFirstTurnsAndReturningOnesThoseAfter) {
  tavlo::FakeClock clock;
  std::vector<std::shared_ptr<FakeFlow>> flows;
  std::vector<RebindableUDPFlow::Source> sources;
  for (size_t i = 0; i < 20; ++i) {
    flows.push_back(std::make_shared<FakeFlow>());
    // Fresh: the 6th and the 13th.
    sources.push_back({flows.back(), "10.0.0.5:" + std::to_string(5000 + i), i != 5 && i != 12});
  }
  auto box = RebindableUDPFlow::create(std::move(sources), "video", clock);
  for (int i = 0; i < 300; ++i) {
    box->send(Bytes{uint8_t(i)});
    clock.advanceUs(1'000);
  }
  auto sentTo = [&](size_t flow) {
    std::vector<int> firstBytes;
    for (const auto& datagram : flows[flow]->sent) firstBytes.push_back(datagram.front());
    return firstBytes;
  };
  for (size_t flow : {5u, 12u}) EXPECT_EQ(sentTo(flow), (std::vector<int>{0})) << flow;
  // The returning ones, oldest first: 0-4, 6-11, 13-19; the newest sixteen are 2-4, 6-11, 13-19.
  for (size_t flow : {2u, 19u}) EXPECT_EQ(sentTo(flow), (std::vector<int>{0})) << flow << ": the first, 100 ms on";
  for (size_t flow : {0u, 1u}) EXPECT_EQ(sentTo(flow), (std::vector<int>{0})) << flow << ": the first, 200 ms on";
  EXPECT_EQ(flows[5]->sent.size(), 1u) << "the next round begins 200 ms after its last turn";
}

TEST(RebindableUDPFlowContenders, OneSourceIsThePrimaryAtOnce) {
  Contended c(1);
  EXPECT_EQ(c.box->contenderCount(), 0u);
  c.flows[0]->receive(unsealed(1));
  EXPECT_EQ(c.box->incoming().tryReceive(), unsealed(1));
}

// None of the flows the client started with is its own (all of them were a neighbour's): its own comes
// later, for adoption, and takes the flow once the key proves it and nothing was heard; the contenders go.
TEST(RebindableUDPFlowContenders, AProvenLaterSourceTakesAFlowWhoseContendersNeverProvedTheKey) {
  Contended c(2);
  c.box->setAdoptionVerifier(acceptsSealed);
  auto own = std::make_shared<FakeFlow>();
  c.box->adopt(own, "10.0.0.5:6000", false);
  for (int i = 0; i < 20; ++i) {  // the neighbour keeps sending bind datagrams on its flows
    c.clock.advanceUs(100'000);
    c.flows[0]->receive(unsealed(uint8_t(i)));
  }
  own->receive(sealed(1));
  EXPECT_EQ(c.box->adoptions(), 1);
  EXPECT_TRUE(c.flows[0]->closed);
  EXPECT_TRUE(c.flows[1]->closed);
  EXPECT_FALSE(c.box->hasFallback()) << "nothing the client started with is worth going back to";
  c.box->send(Bytes{1});
  EXPECT_EQ(own->sent.size(), 1u);
  EXPECT_EQ(c.log.lines().back(), "🔁 video: nowe źródło 10.0.0.5:6000 zweryfikowane kluczem sesji → adoptowane (#1); "
                                  "źródła sprzed klucza zamknięte");
}

TEST(RebindableUDPFlowContenders, CloseClosesEveryContender) {
  Contended c(3);
  c.box->close();
  for (const auto& flow : c.flows) EXPECT_TRUE(flow->closed);
  c.box->send(Bytes{1});
  EXPECT_EQ(c.sentCounts(), (std::vector<size_t>{0, 0, 0}));
}

// Anyone can send from the client's address, or forge its port: what does not open under the session
// key does not keep the client heard, so a source that proves the key takes the flow once the client
// itself fell silent, however much else keeps coming.
TEST(RebindableUDPFlowHearing, OnlyDatagramsThatOpenUnderTheKeyKeepTheClientHeard) {
  tavlo::FakeClock clock;
  auto primary = std::make_shared<FakeFlow>();
  auto box = RebindableUDPFlow::create(primary, "input", clock, "10.0.0.5:5003");
  box->setAdoptionVerifier(acceptsSealed);
  auto moved = std::make_shared<FakeFlow>();
  box->adopt(moved, "10.0.0.5:7003", false);
  for (int i = 0; i < 20; ++i) {
    clock.advanceUs(100'000);
    primary->receive(unsealed(uint8_t(i)));
    EXPECT_EQ(box->incoming().tryReceive(), unsealed(uint8_t(i))) << "delivered all the same";
  }
  moved->receive(sealed(1));
  EXPECT_EQ(box->adoptions(), 1) << "bind datagrams forged from the client's port kept a silent client heard";
}

TEST(RebindableUDPFlowHearing, ASealedDatagramKeepsTheClientHeardAndIsOpenedAtMostOnceAQuarterSecond) {
  tavlo::FakeClock clock;
  auto primary = std::make_shared<FakeFlow>();
  auto box = RebindableUDPFlow::create(primary, "input", clock, "10.0.0.5:5003");
  int opened = 0;
  box->setAdoptionVerifier([&opened](ByteView datagram) {
    ++opened;
    return acceptsSealed(datagram);
  });
  auto copy = std::make_shared<FakeFlow>();
  box->adopt(copy, "10.0.0.66:6666", false);
  for (int i = 0; i < 40; ++i) {  // the client's pointer moves, every 50 ms
    clock.advanceUs(50'000);
    primary->receive(sealed(uint8_t(i)));
  }
  EXPECT_EQ(opened, 8) << "one datagram every hearingCheckUs";
  copy->receive(sealed(99));
  EXPECT_EQ(box->adoptions(), 0) << "the client is heard";
}

}  // namespace
}  // namespace vela
