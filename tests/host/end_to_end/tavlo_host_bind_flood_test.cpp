// The built tavlo-host on a private dummy Xorg while bind datagrams flood its UDP ports from loopback:
// from 200 addresses each in a /24 of its own (alone, or each with a connection held from its address
// that never speaks, or says a copied hello or one with a bad gate MAC), from 50 such, and from 64 ports
// of the honest client's own address. A
// flow waits for the connection it may belong to apart from everybody else's, a connection takes only
// the flows of its address that came after it, and among several flows of one slot the session keeps
// the one that proves its key: honest clients still agree a key and receive frames, with and without a
// session of another address streaming meanwhile, within the bounds of threads and memory of every
// flood. And a client whose bind datagram was lost keys at its first try again, with no flood at all.
// The figures are printed and recorded as test properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "e2e/e2e_client_handshake.hpp"
#include "platform/x11/xcb_connection.hpp"
#include "protocol/flow_bind.hpp"
#include "tests/host/app/host_process.hpp"
#include "tests/host/end_to_end/bare_connect_flood.hpp"
#include "tests/host/end_to_end/bind_flood.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/host/end_to_end/settled_host_test.hpp"
#include "tests/host/end_to_end/streaming_clients.hpp"
#include "tests/testkit/temp_dir.hpp"
#include "tests/testkit/xorg_server.hpp"
#include "tests/transport/raw_sockets.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using namespace endtoend;

constexpr int honestClients = 10;
// The session of another address: the IPv6 loopback (the honest clients come from 127.0.0.1).
constexpr const char* otherAddress = "::1";

// The built host on a display of its own, settled after start-up.
struct TavloHostBindFloodBase : SettledHostTest {
  TavloHostBindFloodBase() : SettledHostTest(256) {}
};

class TavloHostBindFlood : public TavloHostBindFloodBase, public ::testing::WithParamInterface<BindFloodCase> {};

TEST_P(TavloHostBindFlood, LeavesHonestClientsKeyedAndStreamingWithinTheFloodBounds) {
  expectHonestClientsStreamingUnder(GetParam(), host(), *started, FloodTarget{"127.0.0.1", otherAddress, screen.get()},
                                    before, honestClients);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, TavloHostBindFlood,
    ::testing::Values(
        BindFloodCase{"TwoHundredSlash24sAtOneThousandASecond", addressesInDistinctSlash24s(200), 1, 1'000, 20ms, false},
        BindFloodCase{"TwoHundredSlash24sAtOneThousandASecondToAClient100MsAway", addressesInDistinctSlash24s(200), 1,
                      1'000, 100ms, false},
        BindFloodCase{"TwoHundredSlash24sAtOneThousandASecondWhileASessionStreams", addressesInDistinctSlash24s(200), 1,
                      1'000, 20ms, true},
        BindFloodCase{"SixtyFourPortsOfTheClientsOwnAddressAtFifteenHundredASecond", {"127.0.0.1"}, 64, 1'500, 20ms,
                      false},
        BindFloodCase{"SixtyFourPortsOfTheClientsOwnAddressWhileASessionStreams", {"127.0.0.1"}, 64, 1'500, 20ms, true},
        // Connections held from each address meanwhile: each flood flow comes while a connection of its
        // address waits, one that never speaks (re-opened every 7 s) or one that is refused.
        BindFloodCase{"SilentConnectionsFromTwoHundredSlash24sWithABindASecondEach", addressesInDistinctSlash24s(200), 1,
                      200, 20ms, false, HeldConnections::silent},
        BindFloodCase{"SilentConnectionsFromTwoHundredSlash24sWhileASessionStreams", addressesInDistinctSlash24s(200),
                      1, 200, 20ms, true, HeldConnections::silent},
        BindFloodCase{"SilentConnectionsFromFiftySlash24sWithABindASecondEach", addressesInDistinctSlash24s(50), 1, 50,
                      20ms, false, HeldConnections::silent},
        BindFloodCase{"ACopiedHelloTwoHundredTimesASecondFromTwoHundredSlash24sWithItsBinds",
                      addressesInDistinctSlash24s(200), 1, 200, 20ms, false, HeldConnections::copiedHello},
        BindFloodCase{"BadMacHellosTwoHundredASecondFromTwoHundredSlash24sWithTheirBinds",
                      addressesInDistinctSlash24s(200), 1, 200, 20ms, false, HeldConnections::badMacHello}),
    [](const ::testing::TestParamInfo<BindFloodCase>& info) { return std::string(info.param.name); });

// A neighbour behind the client's own address floods bind datagrams from 64 ports while the client
// connects, 100 ms away, so that its connection takes the most flows of each slot it takes (the client's
// and dozens of the neighbour's), and they contend until one proves the session key. The client says
// its hello right after its bind datagrams, or is held up 60 ms between the two (a busy machine), while
// the neighbour's bind datagrams keep coming. It reports no frame (it sends no FrameFeedback, which
// would prove its video flow at once) but NACKs what it missed, as every client does: it still gets
// its first keyframe whole, and the neighbour's ports, of the video of the whole session, receive less
// than that one keyframe.
class TavloHostNeighbourFlood : public TavloHostBindFloodBase,
                                public ::testing::WithParamInterface<std::chrono::milliseconds> {};

// A desktop with something on it, as a user's has: a wallpaper of 8-pixel tiles in colours of no
// pattern, which the X server paints wherever the screen grows (a client's display), so that its first
// keyframe spans many datagrams (a bare black one fits in one).
void setMosaicWallpaper(const XcbConnection& x) {
  constexpr uint16_t side = 128, tile = 8;
  const xcb_pixmap_t wallpaper = xcb_generate_id(x.get());
  xcb_create_pixmap(x.get(), x.screen()->root_depth, wallpaper, x.root(), side, side);
  const xcb_gcontext_t gc = xcb_generate_id(x.get());
  xcb_create_gc(x.get(), gc, wallpaper, 0, nullptr);
  uint32_t colour = 0x2545F491u;
  for (int16_t y = 0; y < side; y += tile) {
    for (int16_t left = 0; left < side; left += tile) {
      colour = colour * 1'664'525u + 1'013'904'223u;
      const uint32_t rgb = (colour >> 8) & 0xFFFFFFu;
      xcb_change_gc(x.get(), gc, XCB_GC_FOREGROUND, &rgb);
      const xcb_rectangle_t square{left, y, tile, tile};
      xcb_poly_fill_rectangle(x.get(), wallpaper, gc, 1, &square);
    }
  }
  xcb_change_window_attributes(x.get(), x.root(), XCB_CW_BACK_PIXMAP, &wallpaper);
  xcb_clear_area(x.get(), 0, x.root(), 0, 0, 0, 0);
  xcb_free_gc(x.get(), gc);
  xcb_free_pixmap(x.get(), wallpaper);
  xcb_flush(x.get());
}

TEST_P(TavloHostNeighbourFlood, ANeighbourOnTheClientsAddressGetsLessVideoThanTheFirstKeyframe) {
  BindFlood::Options options;
  options.sources = {"127.0.0.1"};
  options.socketsPerSource = 64;
  options.basePort = started->base;
  options.datagramsPerSecond = 1'500 / sanitizerFloodDivisor;
  options.host = host().pid();
  setMosaicWallpaper(*screen);
  auto binds = std::make_unique<BindFlood>(options);
  std::this_thread::sleep_for(1s);  // the flood is under way before the client

  hosttest::HostTestClient client;
  client.holdHelloFor(GetParam());
  std::string error;
  ASSERT_TRUE(client.connect(started->base, started->key, &error, 100ms)) << error;
  client.startKeepalive();
  client.sendHello(1280, 720);
  auto hello = client.nextControl<vela::HostHello>(hostAnswerBound);
  ASSERT_TRUE(hello && hello->accepted) << host().output();
  client.setSession(hello->sessionId, hello->generation);
  client.sendKeepalive();
  ScreenActivity activity(*screen);
  std::optional<vela::VideoConfig> config;
  for (auto giveUp = std::chrono::steady_clock::now() + hostAnswerBound;
       !config && std::chrono::steady_clock::now() < giveUp;) {
    activity.step();
    config = client.nextControl<vela::VideoConfig>(30ms);
  }
  ASSERT_TRUE(config) << host().output();
  client.setSession(hello->sessionId, config->generation);
  std::optional<vela::FrameAssembler::Event> keyframe;
  for (auto giveUp = std::chrono::steady_clock::now() + hostAnswerBound;
       !keyframe && std::chrono::steady_clock::now() < giveUp;) {
    activity.step();
    keyframe = client.nextKeyframe(config->generation, 30ms);
  }
  ASSERT_TRUE(keyframe) << "the first keyframe never came whole\n" << host().stacksAndLog(home.path());
  // The stream goes on for a few seconds: the screen changes, and every change is sent.
  int frames = 0;
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
    activity.step();
    if (client.nextFrame(30ms)) ++frames;
  }
  binds->stop();
  const std::array<uint64_t, 3> neighbour = binds->bytesReceived();
  const uint64_t sent = binds->sent();
  binds.reset();
  client.sendBye();
  client.close();

  std::cout << "a neighbour's " << sent << " bind datagrams from 64 ports of the client's address: it received "
            << neighbour[0] << " B of video (the first keyframe " << keyframe->data.size() << " B, then " << frames
            << " frames in 3 s to the client), " << neighbour[1] << " B of audio; load average " << loadAverage()
            << std::endl;
  RecordProperty("neighbourVideoBytes", std::to_string(neighbour[0]));
  RecordProperty("neighbourAudioBytes", std::to_string(neighbour[1]));
  RecordProperty("firstKeyframeBytes", std::to_string(keyframe->data.size()));
  EXPECT_LT(neighbour[0], keyframe->data.size());
  EXPECT_GT(frames, 0) << "the stream went on after the keyframe";

  host().signal(SIGTERM);
  EXPECT_EQ(host().exitStatus(), 0) << host().output();
}

INSTANTIATE_TEST_SUITE_P(Loopback, TavloHostNeighbourFlood, ::testing::Values(0ms, 60ms),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& info) {
                           return info.param.count() == 0 ? std::string("TheHelloRightAfterTheBinds")
                                                          : "TheHelloHeld" + std::to_string(info.param.count()) + "Ms";
                         });

// A blind neighbour behind the client's address (a carrier's NAT, a shared Wi-Fi) sends bind datagrams to
// the video port round-robin from 256 ports, 15,000 a second, all the time, while the client dials ten
// times, one after the other. Its ports come back with every round: the host takes them for returning
// ones, which neither push the client's fresh flows out nor contend with them. The client (100 ms away,
// reporting no frame but NACKing what it missed) gets its first keyframe whole within 2 s in 9 tries of
// 10 and within 10 s in all; the flood alone costs under half a core and the host keeps its threads; and
// the neighbour's ports receive hardly any of the sealed video. Over IPv4 and IPv6.
class TavloHostBlindNeighbourFlood : public TavloHostBindFloodBase,
                                     public ::testing::WithParamInterface<const char*> {};

constexpr auto firstKeyframeWithin = residentSetIsMeaningful ? 2'000ms : 6'000ms;
constexpr auto everyTryWithin = residentSetIsMeaningful ? 10s : 30s;

// One session: the client dials, says its hello, takes the stream's configuration and waits for its
// first keyframe whole (painting meanwhile: capture sends only what changed), then says goodbye. The
// seconds from its dial to that keyframe, or nothing within `within` (the reason in `failure`).
std::optional<double> secondsToFirstKeyframe(const KeyedHost& started, const std::string& address,
                                             const XcbConnection& screen, std::chrono::milliseconds within,
                                             size_t* keyframeBytes, std::string* failure) {
  const auto dialled = std::chrono::steady_clock::now();
  const auto deadline = dialled + within;
  auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    1ms);
  };
  hosttest::HostTestClient client;
  if (!client.connect(started.base, started.key, failure, 100ms, address)) return std::nullopt;
  client.startKeepalive();
  client.sendHello(1280, 720);
  auto hello = client.nextControl<vela::HostHello>(left());
  if (!hello || !hello->accepted) {
    *failure = "no acceptance";
    return std::nullopt;
  }
  client.setSession(hello->sessionId, hello->generation);
  client.sendKeepalive();
  ScreenActivity activity(screen);
  std::optional<vela::VideoConfig> config;
  while (!config && std::chrono::steady_clock::now() < deadline) {
    activity.step();
    config = client.nextControl<vela::VideoConfig>(std::min(30ms, left()));
  }
  if (!config) {
    *failure = "no video configuration";
    return std::nullopt;
  }
  client.setSession(hello->sessionId, config->generation);
  std::optional<vela::FrameAssembler::Event> keyframe;
  while (!keyframe && std::chrono::steady_clock::now() < deadline) {
    activity.step();
    keyframe = client.nextKeyframe(config->generation, std::min(30ms, left()));
  }
  const double seconds = secondsSince(dialled);
  client.sendBye();
  client.close();
  if (!keyframe) {
    *failure = "the first keyframe never came whole";
    return std::nullopt;
  }
  *keyframeBytes = std::min(*keyframeBytes, keyframe->data.size());
  return seconds;
}

TEST_P(TavloHostBlindNeighbourFlood, FromTwoHundredFiftySixPortsAtFifteenThousandASecondLeavesTheClientItsVideo) {
  constexpr int tries = 10;
  const std::string address = GetParam();
  BindFlood::Options options;
  options.sources = {address};
  options.target = address;
  options.socketsPerSource = 256;
  options.basePort = started->base;
  // TAVLO_BIND_FLOOD_RATE sets another rate and TAVLO_BIND_FLOOD_FRESH_PORTS=1 a fresh port for every
  // datagram, for a run by hand.
  const char* rateText = std::getenv("TAVLO_BIND_FLOOD_RATE");
  const char* freshText = std::getenv("TAVLO_BIND_FLOOD_FRESH_PORTS");
  options.datagramsPerSecond = (rateText ? std::atoi(rateText) : 15'000) / sanitizerFloodDivisor;
  options.freshPorts = freshText && std::string(freshText) == "1";
  options.videoOnly = true;
  options.host = host().pid();
  setMosaicWallpaper(*screen);
  host().drainOutput();
  const size_t outputBefore = host().output().size();
  const double cpuAtStart = cpuSecondsOf(host().pid());
  const auto start = std::chrono::steady_clock::now();
  auto binds = std::make_unique<BindFlood>(options);
  std::this_thread::sleep_for(2s);  // the flood alone
  const double aloneSeconds = secondsSince(start);
  const double cpuAlone = (cpuSecondsOf(host().pid()) - cpuAtStart) / aloneSeconds;
  const ProcessFigures alonePeak = binds->peak();
  host().drainOutput();
  const std::string aloneLog = host().output().substr(outputBefore);

  int withinBound = 0, atAll = 0;
  double slowest = 0;
  size_t keyframeBytes = SIZE_MAX;
  std::string lastFailure;
  for (int i = 0; i < tries; ++i) {
    std::string failure;
    const auto seconds = secondsToFirstKeyframe(*started, address, *screen, everyTryWithin, &keyframeBytes, &failure);
    if (seconds) {
      atAll += 1;
      withinBound += *seconds <= std::chrono::duration<double>(firstKeyframeWithin).count();
      slowest = std::max(slowest, *seconds);
    } else {
      lastFailure = failure;
    }
    std::this_thread::sleep_for(200ms);  // the client dials again a moment after its goodbye
  }
  binds->stop();
  const std::array<uint64_t, 3> neighbour = binds->bytesReceived();
  const uint64_t sent = binds->sent();
  const double rate = binds->rate();
  const ProcessFigures peak = binds->peak();
  binds.reset();
  const double logPerMinute = double(aloneLog.size()) * 60 / aloneSeconds;

  std::cout << "a blind neighbour's " << sent << " bind datagrams to the video port from "
            << (options.freshPorts ? "a fresh port each" : "256 ports") << " of the client's address (" << address
            << ") at " << int(rate) << " a second: the client's first keyframe whole within "
            << firstKeyframeWithin.count() << " ms in " << withinBound << " of " << tries << " tries, at all in "
            << atAll << " (slowest " << slowest << " s); the neighbour received " << neighbour[0]
            << " B of video (the smallest first keyframe " << (atAll ? keyframeBytes : 0) << " B); host CPU "
            << int(cpuAlone * 100) << " % of a core under the flood alone; threads idle " << before.threads
            << ", under the flood alone " << alonePeak.threads << ", with the client " << peak.threads
            << "; log under the flood alone " << int(logPerMinute / 1024) << " KiB a minute; load average "
            << loadAverage() << std::endl;
  RecordProperty("firstKeyframeWithinBound", std::to_string(withinBound));
  RecordProperty("firstKeyframeAtAll", std::to_string(atAll));
  RecordProperty("neighbourVideoBytes", std::to_string(neighbour[0]));
  RecordProperty("cpuPercentFloodAlone", std::to_string(int(cpuAlone * 100)));
  RecordProperty("threadsIdle", std::to_string(before.threads));
  RecordProperty("threadsPeak", std::to_string(peak.threads));
  RecordProperty("logBytesPerMinuteFloodAlone", std::to_string(int64_t(logPerMinute)));
  EXPECT_GE(withinBound, tries - 1) << lastFailure << "\n" << host().stacksAndLog(home.path());
  EXPECT_EQ(atAll, tries) << lastFailure;
  EXPECT_GE(rate, 0.8 * options.datagramsPerSecond) << "the flood ran at its rate";
  // The normal build's cost is the figure that counts; AddressSanitizer's host spends several times as much.
  if (residentSetIsMeaningful) {
    EXPECT_LT(cpuAlone, 0.5) << "the flood alone";
  }
  EXPECT_LE(peak.threads, before.threads + 40);
  if (atAll > 0) {
    EXPECT_LT(neighbour[0], keyframeBytes) << "the neighbour's share of ten sessions' video";
  }
  EXPECT_LT(logPerMinute, 60.0 * 1024) << aloneLog;

  host().signal(SIGTERM);
  EXPECT_EQ(host().exitStatus(), 0) << host().output();
}

INSTANTIATE_TEST_SUITE_P(Loopback, TavloHostBlindNeighbourFlood, ::testing::Values("127.0.0.1", "::1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "::1" ? "IPv6" : "IPv4";
                         });

// A first attempt whose audio bind datagram was lost: its connection proves itself with a real hello,
// and its video and input flows come, but its audio flow never does. The client waits for the host's
// answer as long as a client does, gives up and closes.
void attemptLosingTheAudioBind(const KeyedHost& host) {
  auto handshake = vela::E2EClientHandshake::start(host.key);
  ASSERT_TRUE(handshake);
  vela::testkit::RawTcp tcp("127.0.0.1", "127.0.0.1", host.base);
  ASSERT_TRUE(tcp.connected());
  tcp.writeFrame({});  // as the dialer: an empty frame before the flows
  vela::testkit::RawUdp video("127.0.0.1"), input("127.0.0.1");
  video.sendTo("127.0.0.1", uint16_t(host.base + 1), vela::flowBindDatagram(vela::Channel::video));
  input.sendTo("127.0.0.1", uint16_t(host.base + 3), vela::flowBindDatagram(vela::Channel::inputUnreliable));
  tcp.writeFrame(handshake->helloPacket());
  std::this_thread::sleep_for(std::chrono::milliseconds(vela::EncryptedTransport::clientAckTimeoutMs));
}

using TavloHostLostBind = TavloHostBindFloodBase;

TEST_F(TavloHostLostBind, AClientWhoseBindDatagramWasLostKeysAtItsFirstRetry) {
  constexpr int attempts = 3;
  StreamingClients retry;
  retry.base = started->base;
  retry.key = started->key;
  retry.count = 1;
  retry.screen = screen.get();
  int streamingAtFirstRetry = 0;
  std::string lastFailure;
  for (int i = 0; i < attempts; ++i) {
    ASSERT_NO_FATAL_FAILURE(attemptLosingTheAudioBind(*started));
    std::this_thread::sleep_for(500ms);  // the client tries again half a second after giving up
    const StreamingTally tally = runStreamingClients(retry);
    streamingAtFirstRetry += tally.streaming;
    if (!tally.lastFailure.empty()) lastFailure = tally.lastFailure;
  }
  host().drainOutput();
  std::cout << "after a lost bind datagram: " << streamingAtFirstRetry << " of " << attempts
            << " clients keyed and streaming at their first retry, 0.5 s after giving up; load average "
            << loadAverage() << std::endl;
  RecordProperty("streamingAtFirstRetry", std::to_string(streamingAtFirstRetry));
  EXPECT_EQ(streamingAtFirstRetry, attempts) << lastFailure << "\n" << host().output();

  host().signal(SIGTERM);
  EXPECT_EQ(host().exitStatus(), 0) << host().output();
}

}  // namespace
}  // namespace tavlo
