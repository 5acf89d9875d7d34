// A whole session through the relay: the built tavlo-relay and the built tavlo-host (on a private dummy
// Xorg) in a network namespace of the test's own, and a client that reaches the host only through the
// relay. The session is encrypted end to end as a direct one; the host's HEVC decodes at the client, and
// the client's camera and microphone, sent back over the relayed flows, decode at the host.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "media/cam_decoder.hpp"
#include "media/opus_encoder.hpp"
#include "platform/runtime/scheduler.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/host/end_to_end/host_test_client.hpp"
#include "tests/host/reachability/netns_kit.hpp"
#include "tests/media/cam_fixture.hpp"
#include "tests/testkit/temp_dir.hpp"
#include "tests/testkit/xorg_server.hpp"
#include "transport/relay_client_dialer.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using endtoend::eventually;
using endtoend::ScreenActivity;

// The relay's ports in the namespace (nothing else listens there).
constexpr uint16_t relayLinePort = 47810;
constexpr uint16_t relayDatagramPort = 47811;

// The host ID that `--show-key` printed ("host ID <36 characters>").
std::string shownHostId(const std::string& output) {
  const std::string tag = "host ID ";
  const size_t at = output.find(tag);
  return at == std::string::npos ? std::string() : output.substr(at + tag.size(), 36);
}

TEST(TavloHostThroughTheRelay, StreamsAndCarriesTheClientsCameraAndMicrophone) {
  testkit::NetNamespace ns("rlys");
  ASSERT_TRUE(ns.created()) << ns.failure();
  std::string failures;
  ASSERT_TRUE(testkit::runOrNote(ns.exec({"ip", "link", "set", "lo", "up"}), failures)) << failures;
  testkit::XorgServer server;
  ASSERT_TRUE(server.start()) << server.failureText();
  std::string error;
  auto screen = XcbConnection::open(server.display(), &error);
  ASSERT_NE(screen, nullptr) << error;
  testkit::TempDir home;

  // Everything from here on lives in the namespace: the relay, the host and the client.
  testkit::InNamespace inside(ns);
  ASSERT_TRUE(inside.entered());
  testkit::ChildProcess relay;
  testkit::startChild(relay,
                      {TAVLO_RELAY_PROGRAM, "--tcp-port", std::to_string(relayLinePort), "--udp-port",
                       std::to_string(relayDatagramPort), "--state", (home / "relay-state.json").string()},
                      (home / "relay.log").string());
  ASSERT_TRUE(relay.waitForLog("tavlo-relay 127.0.0.1 tcp " + std::to_string(relayLinePort), 10s)) << relay.log();

  const auto hostHome = home.path() / "host";
  HostProcess show(hostHome, {"--show-key"});
  ASSERT_TRUE(show.waitForLine("signing key (Base64) ")) << show.output();
  const std::string hostId = shownHostId(show.output());
  const std::optional<Bytes> key = endtoend::publishedKey(show.output());
  ASSERT_EQ(hostId.size(), 36u) << show.output();
  ASSERT_TRUE(key) << show.output();
  const uint16_t base = freeBlock();
  ASSERT_NE(base, 0);
  HostProcess host(hostHome, {"--port", std::to_string(base), "--display", server.display(), "--relay",
                              "127.0.0.1:" + std::to_string(relayLinePort)});
  ASSERT_TRUE(host.waitForLine("🛰 relay: zarejestrowany")) << host.output() << relay.log();

  ThreadScheduler scheduler;
  vela::RelayClientDialer dialer({vela::RelayService{"127.0.0.1", relayLinePort, relayDatagramPort}, &scheduler});
  std::shared_ptr<vela::SessionTransport> relayed;
  try {
    relayed = dialer.connect(hostId, *key);
  } catch (const std::exception& e) {
    FAIL() << "the relay did not join the client to the host: " << e.what() << "\n" << relay.log();
  }
  hosttest::HostTestClient client;
  ASSERT_TRUE(client.connectOver(relayed, *key, &error)) << error << "\n" << host.output() << relay.log();
  const auto admission = client.requestAdmission(1280, 720, endtoend::hostAnswerBound);
  ASSERT_TRUE(admission.hello && admission.hello->accepted) << endtoend::linesSoFar(host) << relay.log();
  ASSERT_TRUE(admission.videoConfig) << endtoend::linesSoFar(host);
  client.startKeepalive();
  EXPECT_TRUE(host.waitForLine("relay/")) << "the session is not the relayed one\n" << host.output();

  // The host's video, decoded at the client while the screen changes.
  ScreenActivity activity(*screen);
  auto decoder = vela::CamDecoder::create(0, 0, admission.videoConfig->hvcc);
  ASSERT_TRUE(decoder) << "the configuration's parameter sets are refused";
  int turns = 0;
  const auto streamUntil = std::chrono::steady_clock::now() + 20s;
  const auto tally = client.decodePicturesOrLadderSteps(
      *decoder, admission.videoConfig->codedPxW, admission.videoConfig->codedPxH,
      [&](int pictures) { return pictures < 60 && std::chrono::steady_clock::now() < streamUntil; },
      [&] {
        if (++turns % 3 == 0) activity.step();  // a new picture every ~100 ms
      });
  EXPECT_GE(tally.pictures, 60) << endtoend::linesSoFar(host);
  EXPECT_LE(tally.failures, 2) << "frames after the first picture that did not decode";

  // The client's camera (the checked-in stream's eight pictures) and microphone (20 ms Opus packets of a
  // tone), over the relayed video and audio flows.
  const auto& camera = vela::testing::camFixture();
  const auto sets = vela::HEVCParameterSets::extract(camera.stream);
  ASSERT_TRUE(sets);
  client.sendCamConfig({vela::testing::CamFixture::kWidth, vela::testing::CamFixture::kHeight, 30, sets->serialize()});
  auto opus = vela::OpusEncoder::create(1, 32'000);
  ASSERT_TRUE(opus);
  Bytes tone(48'000 / 50 * 2 * 10);  // 200 ms of 16-bit mono at 48 kHz
  for (size_t i = 0; i + 1 < tone.size(); i += 2) {
    const auto sample = static_cast<int16_t>(8'000 * ((i / 2) % 96 < 48 ? 1 : -1));
    tone[i] = static_cast<uint8_t>(sample & 0xFF);
    tone[i + 1] = static_cast<uint8_t>((sample >> 8) & 0xFF);
  }
  const auto micPackets = opus->encode(tone);
  ASSERT_FALSE(micPackets.empty());
  uint32_t camFrame = 0;
  const bool uplinkDecoded = eventually(
      [&] {
        // The decoder needs the keyframe first: the stream goes again from its start each round.
        for (size_t i = 0; i < camera.accessUnits.size(); ++i) {
          client.sendCamFrame(++camFrame, i == 0, camera.accessUnits[i]);
        }
        for (const Bytes& packet : micPackets) client.sendMicPacket(packet);
        host.drainOutput();
        return host.output().find("📷 kamera klienta: klatka #1 ") != std::string::npos &&
               host.output().find("🎙 mikrofon klienta: pakiet #1 ") != std::string::npos;
      },
      endtoend::hostAnswerBound);
  EXPECT_TRUE(uplinkDecoded) << "the host decoded neither the camera nor the microphone\n" << host.output();

  client.sendBye();
  client.close();
  host.signal(SIGTERM);
  EXPECT_EQ(host.exitStatus(), 0) << host.output();
}

}  // namespace
}  // namespace tavlo
