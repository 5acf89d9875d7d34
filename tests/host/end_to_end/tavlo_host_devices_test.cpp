// The built tavlo-host lets in only the devices its user admitted: a client that knows the host's signing
// key (every handshake reply carries it) but says hello as another device is refused as busy, gets no
// frame and moves no pointer, and the host's line says how to admit it; once admitted from a terminal,
// the same device's next connection streams, and forgotten it is refused again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/input/xtest_poster.hpp"
#include "protocol/path_messages.hpp"
#include "tests/host/app/host_process.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/host/end_to_end/host_test_client.hpp"
#include "tests/host/end_to_end/keyed_hello_flood.hpp"
#include "tests/testkit/temp_dir.hpp"
#include "tests/testkit/xorg_server.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using endtoend::linesSoFar;
using endtoend::startKeyedHost;

constexpr auto answerWithin = endtoend::hostAnswerBound;
constexpr const char* strangerId = "a-device-never-admitted";

class TavloHostDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start()) << server.failureText();
    x = XcbConnection::open(server.display(), &error);
    ASSERT_NE(x, nullptr) << error;
    std::string why;
    auto started = startKeyedHost(home.path(), server.display(), why);
    ASSERT_TRUE(started) << why;
    host = std::move(started->process);
    base = started->base;
    key = started->key;
  }

  // A client of `deviceId` says hello; the host's answer.
  std::optional<vela::HostHello> helloAs(hosttest::HostTestClient& client, const std::string& deviceId) {
    client.setDevice(deviceId, "Stranger's phone");
    if (!client.connect(base, key, &error)) {
      ADD_FAILURE() << error << "\n" << host->output();
      return std::nullopt;
    }
    client.sendHello(1280, 720);
    return client.nextControl<vela::HostHello>(answerWithin);
  }

  // A client of `deviceId` admitted and streaming: the host's hello once the stream's configuration came.
  std::optional<vela::HostHello> streamAs(hosttest::HostTestClient& client, const std::string& deviceId) {
    auto hello = helloAs(client, deviceId);
    if (!hello || !hello->accepted) {
      ADD_FAILURE() << "not admitted\n" << linesSoFar(*host);
      return std::nullopt;
    }
    client.setSession(hello->sessionId, hello->generation);
    client.startKeepalive();
    if (!client.nextControl<vela::VideoConfig>(answerWithin)) {
      ADD_FAILURE() << "no VideoConfig\n" << linesSoFar(*host);
      return std::nullopt;
    }
    return hello;
  }

  testkit::ToolResult devicesCommand(const std::vector<std::string>& args) {
    std::vector<std::string> argv{TAVLO_HOST_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::runTool(argv, testkit::environmentWith({"XDG_DATA_HOME=" + (home.path() / "XDG_DATA_HOME").string(),
                                                            "HOME=" + home.path().string()}));
  }

  testkit::XorgServer server;
  std::string error;
  std::unique_ptr<XcbConnection> x;
  testkit::TempDir home;
  std::unique_ptr<HostProcess> host;
  uint16_t base = 0;
  Bytes key;
};

TEST_F(TavloHostDevices, AClientWithTheKeyButAnUnknownDeviceGetsNothingUntilTheUserAdmitsIt) {
  auto pointer = XTestPoster::open(server.display(), &error);
  ASSERT_NE(pointer, nullptr) << error;
  const auto pointerBefore = pointer->cursorPosition();

  hosttest::HostTestClient stranger;
  auto refused = helloAs(stranger, strangerId);
  ASSERT_TRUE(refused) << linesSoFar(*host);
  EXPECT_FALSE(refused->accepted);
  EXPECT_EQ(refused->rejectReason, vela::HostHello::RejectReason::busy);
  EXPECT_EQ(refused->sessionId, 0u);
  // Its input goes nowhere, and the host ends the connection: nothing more comes, no frame at all.
  for (int i = 0; i < 5; ++i) {
    stranger.sendPointerMove(0.9, 0.1);
    stranger.sendClick(0.9, 0.1);
  }
  std::vector<Bytes> after;
  EXPECT_TRUE(stranger.waitForEnd(answerWithin, &after)) << "the refused client's connection ends";
  EXPECT_TRUE(after.empty()) << after.size() << " control records after the refusal";
  EXPECT_FALSE(stranger.nextFrame(200ms)) << "no frame for a device not admitted";
  EXPECT_EQ(pointer->cursorPosition(), pointerBefore) << "its input never reached the desktop";
  const std::string refusalLine = std::string("przyjmij je: tavlo-host --allow-device '") + strangerId + "'";
  ASSERT_TRUE(host->waitForLine(refusalLine)) << host->output();
  EXPECT_NE(host->output().find("nieznane urządzenie „Stranger's phone” (iPad, deviceId " + std::string(strangerId)),
            std::string::npos)
      << host->output();
  EXPECT_EQ(host->output().find("CLIENT_HELLO od Stranger"), std::string::npos) << "no line of the session's own";
  stranger.close();

  // The user admits it from a terminal while the host runs: its next connection streams.
  testkit::ToolResult allowed = devicesCommand({"--allow-device", strangerId});
  ASSERT_EQ(allowed.exitCode, 0) << allowed.output;
  testkit::ToolResult listed = devicesCommand({"--list-devices"});
  EXPECT_EQ(listed.exitCode, 0) << listed.output;
  EXPECT_NE(listed.output.find(strangerId), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find(admittedTestDevice), std::string::npos) << listed.output;

  {
    hosttest::HostTestClient admitted;
    ASSERT_TRUE(streamAs(admitted, strangerId));
    admitted.sendBye();
    admitted.close();
    ASSERT_TRUE(host->waitForLine("gotowy na kolejnego klienta")) << host->output();
  }

  // Forgotten, it is refused again.
  testkit::ToolResult forgotten = devicesCommand({"--forget-device", strangerId});
  ASSERT_EQ(forgotten.exitCode, 0) << forgotten.output;
  hosttest::HostTestClient again;
  auto refusedAgain = helloAs(again, strangerId);
  ASSERT_TRUE(refusedAgain) << linesSoFar(*host);
  EXPECT_FALSE(refusedAgain->accepted);
}

// A device forgotten from a terminal while it streams loses its session within a second or two, and the
// host says so: its connection ends and no frame follows.
TEST_F(TavloHostDevices, AForgottenDevicesSessionEndsAtOnceAndTheHostSaysSo) {
  ASSERT_EQ(devicesCommand({"--allow-device", strangerId}).exitCode, 0);
  hosttest::HostTestClient admitted;
  ASSERT_TRUE(streamAs(admitted, strangerId));

  const auto forgetting = std::chrono::steady_clock::now();
  testkit::ToolResult forgotten = devicesCommand({"--forget-device", strangerId});
  ASSERT_EQ(forgotten.exitCode, 0) << forgotten.output;
  EXPECT_TRUE(admitted.waitForEnd(5s)) << linesSoFar(*host);
  EXPECT_LT(std::chrono::steady_clock::now() - forgetting, 3s) << "the session ends at once";
  EXPECT_TRUE(host->waitForLine("🔒 urządzenie „Stranger's phone” zapomniane — kończę jego sesję")) << host->output();
  // The frames that came before the end are taken; none comes after it.
  for (int i = 0; i < 100 && admitted.nextFrame(300ms); ++i) {
  }
  EXPECT_FALSE(admitted.nextFrame(1s)) << "no frame after its end";
}

// A forget that lands while the device reconnects (0, 100 and 200 ms after its new hello: in the
// displaced session's pause, or just after the new session was accepted) ends the new session within 3 s
// of the command, and no frame follows its end.
TEST_F(TavloHostDevices, AForgetWhileTheDeviceReconnectsEndsItsNewSession) {
  for (int delayMs : {0, 100, 200}) {
    SCOPED_TRACE("forget " + std::to_string(delayMs) + " ms after the hello");
    ASSERT_EQ(devicesCommand({"--allow-device", strangerId}).exitCode, 0);
    hosttest::HostTestClient first;
    ASSERT_TRUE(streamAs(first, strangerId));
    hosttest::HostTestClient again;
    again.setDevice(strangerId, "Stranger's phone");
    ASSERT_TRUE(again.connect(base, key, &error)) << error;
    again.sendHello(1280, 720);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    const auto forgetting = std::chrono::steady_clock::now();
    ASSERT_EQ(devicesCommand({"--forget-device", strangerId}).exitCode, 0);
    // Refused, or accepted and then ended; a session the forget ends while it still starts (a slow host)
    // ends its connection before any answer.
    auto hello = again.nextControl<vela::HostHello>(answerWithin);
    if (hello && hello->accepted) {
      again.setSession(hello->sessionId, hello->generation);
      again.startKeepalive();
    }
    EXPECT_TRUE(again.waitForEnd(5s)) << linesSoFar(*host);
    EXPECT_LT(std::chrono::steady_clock::now() - forgetting, 3s) << "the session ends at once";
    for (int i = 0; i < 100 && again.nextFrame(300ms); ++i) {
    }
    EXPECT_FALSE(again.nextFrame(1s)) << "no frame after its end";
    first.close();
    again.close();
  }
}

// Whoever holds a device that was forgotten and dials again as fast as the host answers (each new hello
// displacing the last session) keeps no session: 3 s after the forget every session it was given has
// ended, and a hello from 1 s after the forget on is refused. The forget comes from a terminal at its own
// moment, most often while a hello waits in the displaced session's pause; three trials.
TEST_F(TavloHostDevices, AHolderThatKeepsReconnectingKeepsNoSessionAfterAForget) {
  using Clock = std::chrono::steady_clock;
  struct Attempt {
    std::unique_ptr<hosttest::HostTestClient> client = std::make_unique<hosttest::HostTestClient>();
    Clock::time_point helloAt;
    bool accepted = false;
  };
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    ASSERT_EQ(devicesCommand({"--allow-device", strangerId}).exitCode, 0);
    std::atomic<bool> forgetting{false};
    std::atomic<int64_t> forgotAtNs{0};
    // Joined however the trial ends, a failed check included.
    std::jthread forgetter([&] {
      std::this_thread::sleep_for(1500ms + std::chrono::milliseconds(130 * trial));
      forgetting = true;
      const testkit::ToolResult forgotten = devicesCommand({"--forget-device", strangerId});
      EXPECT_EQ(forgotten.exitCode, 0) << forgotten.output;
      forgotAtNs = Clock::now().time_since_epoch().count();
    });
    auto forgotAt = [&] { return Clock::time_point(Clock::duration(forgotAtNs.load())); };
    std::vector<Attempt> attempts;
    while (forgotAtNs == 0 || Clock::now() - forgotAt() < 4s) {
      Attempt& attempt = attempts.emplace_back();
      attempt.client->setDevice(strangerId, "Stranger's phone");
      ASSERT_TRUE(attempt.client->connect(base, key, &error)) << error;
      attempt.helloAt = Clock::now();
      attempt.client->sendHello(1280, 720);
      auto hello = attempt.client->nextControl<vela::HostHello>(answerWithin);
      if (!hello) {
        // A session the forget ended while it was still being set up ends its connection unanswered;
        // before the forget every hello is answered.
        ASSERT_TRUE(forgetting) << "hello " << attempts.size() - 1 << " unanswered before the forget\n"
                                << linesSoFar(*host);
        EXPECT_TRUE(attempt.client->waitForEnd(answerWithin)) << linesSoFar(*host);
        std::this_thread::sleep_for(100ms);
        continue;
      }
      attempt.accepted = hello->accepted;
      if (hello->accepted) {
        attempt.client->setSession(hello->sessionId, hello->generation);
        attempt.client->startKeepalive();
      }
      std::this_thread::sleep_for(100ms);
    }
    forgetter.join();
    size_t acceptedBefore = 0;
    for (size_t i = 0; i < attempts.size(); ++i) {
      Attempt& attempt = attempts[i];
      if (attempt.helloAt < forgotAt()) acceptedBefore += attempt.accepted ? 1 : 0;
      if (attempt.helloAt > forgotAt() + 1s) {
        EXPECT_FALSE(attempt.accepted) << "hello " << i << "\n" << linesSoFar(*host);
      }
      if (attempt.accepted) {
        EXPECT_TRUE(attempt.client->waitForEnd(100ms)) << "session " << i << " still runs";
      }
    }
    EXPECT_GT(acceptedBefore, 0u) << "the device streamed before the forget";
  }
}

// A second path opened by the running session's client, naming its session, attaches; one naming another
// session is answered busy at the gate, and its connection ends.
TEST_F(TavloHostDevices, ASecondPathAttachesOnlyWhenItNamesTheRunningSession) {
  hosttest::HostTestClient primary;
  auto hello = streamAs(primary, admittedTestDevice);
  ASSERT_TRUE(hello);

  hosttest::HostTestClient foreign;
  ASSERT_TRUE(foreign.connect(base, key, &error)) << error;
  const uint32_t otherId = hello->sessionId + 1;
  foreign.sendControl(vela::MbbAttach{otherId, 1280, 720, 200, false});
  auto refused = foreign.nextControl<vela::HostHello>(answerWithin);
  ASSERT_TRUE(refused) << linesSoFar(*host);
  EXPECT_FALSE(refused->accepted);
  EXPECT_TRUE(foreign.waitForEnd(answerWithin));
  EXPECT_TRUE(host->waitForLine("🔀 MBB_ATTACH do obcej sesji (sessionId " + std::to_string(otherId) + ") — odrzucam"))
      << host->output();

  hosttest::HostTestClient path;
  ASSERT_TRUE(path.connect(base, key, &error)) << error;
  path.setSession(hello->sessionId, hello->generation);
  path.sendControl(vela::MbbAttach{hello->sessionId, 1280, 720, 200, false});
  ASSERT_TRUE(host->waitForLine(" dołączony jako sink sesji prymarnej")) << host->output();
  EXPECT_TRUE(path.nextControl<vela::VideoConfig>(answerWithin)) << "the session's stream goes to the new path too";
}

// The built host with --no-ui on a dummy Xorg, listening, keyed for the tests' clients.
struct HostWithoutTray {
  testkit::XorgServer server;
  testkit::TempDir home;
  std::optional<Bytes> key;
  uint16_t base = 0;
  std::unique_ptr<HostProcess> host;

  void start() {
    ASSERT_TRUE(server.start()) << server.failureText();
    key = endtoend::shownKey(home.path());
    ASSERT_TRUE(key);
    base = freeBlock();
    ASSERT_NE(base, 0);
    host = std::make_unique<HostProcess>(
        home.path(), std::vector<std::string>{"--port", std::to_string(base), "--display", server.display(), "--no-ui"});
    ASSERT_TRUE(host->waitForLine(endtoend::listeningLine)) << host->output();
  }
};

// A stranger who holds the key names new devices from three /24s of its own, three a second, evenly or in
// bursts of six every 2 s, while the user's new device, never asked about, dials from its own block about
// every 2 s: the host without a tray writes the line naming the user's device, and the command that lets
// it in, within 10 s of its first dial. The lines about unknown devices are budgeted per block; the
// strangers' blocks spend their own.
TEST(TavloHostDevicesWithoutTray, AStrangerNamingNewDevicesFromThreeBlocksLeavesTheUsersDeviceItsLine) {
  HostWithoutTray started;
  ASSERT_NO_FATAL_FAILURE(started.start());
  const std::optional<Bytes>& key = started.key;
  const uint16_t base = started.base;
  HostProcess& host = *started.host;
  struct Pace {
    const char* name;
    int burst;
  };
  for (const Pace pace : {Pace{"evenly", 1}, Pace{"in bursts of six", 6}}) {
    SCOPED_TRACE(pace.name);
    endtoend::KeyedHelloFlood::Options options;
    options.sources = {"127.6.0.1", "127.6.1.1", "127.6.2.1"};
    options.port = base;
    options.key = *key;
    options.hellosPerSecond = 3;
    options.burst = pace.burst;
    options.maxDuration = 40s;
    endtoend::KeyedHelloFlood flood(options);
    // The strangers' blocks have spent their lines by the time the user's device first dials.
    std::this_thread::sleep_for(4s);
    const std::string device = std::string("users-new-phone-") + (pace.burst == 1 ? "even" : "bursts");
    const std::string line = "nieznane urządzenie „Ani's new phone” (iPad, deviceId " + device + ", 127.0.0.1:";
    const auto firstDial = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> named;
    int dials = 0;
    int unanswered = 0;
    while (!named && std::chrono::steady_clock::now() - firstDial < 12s) {
      const auto nextDial = std::chrono::steady_clock::now() + 2s;
      dials += 1;
      hosttest::HostTestClient client;
      client.setDevice(device, "Ani's new phone");
      std::string error;
      if (client.connect(base, *key, &error)) {
        client.sendHello(1280, 720);
        auto answer = client.nextControl<vela::HostHello>(2s);
        if (answer) {
          EXPECT_FALSE(answer->accepted);
        } else {
          unanswered += 1;
        }
      } else {
        unanswered += 1;
      }
      while (!named && std::chrono::steady_clock::now() < nextDial) {
        host.drainOutput();
        if (host.output().find(line) != std::string::npos) named = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(50ms);
      }
    }
    flood.stop();
    ASSERT_TRUE(named) << "no line named the user's device in 12 s (" << dials << " dials, " << unanswered
                       << " unanswered; " << flood.keyed() << " strangers' hellos keyed)\n"
                       << host.output();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*named - firstDial);
    EXPECT_LT(after, 10s) << "the line came " << after.count() << " ms after the first dial";
    EXPECT_GT(flood.keyed(), 6u) << "the strangers' devices were asked about";
    EXPECT_GE(endtoend::linesWith(host.output(), "nieznane urządzenie „Flood”"), 6u)
        << "the strangers' blocks spent their lines\n" << host.output();
    EXPECT_NE(host.output().find("przyjmij je: tavlo-host --allow-device '" + device + "'"), std::string::npos);
    std::cout << "the user's device named " << after.count() << " ms after its first dial (" << dials << " dials, "
              << unanswered << " unanswered) under " << flood.hellos() << " strangers' hellos " << pace.name
              << " at " << flood.rate() << " a second from 3 /24s" << std::endl;
  }
}

// The devices' file opened to others while the host runs: the admitted device is refused, the host says
// once what is wrong and what to do, and the command that would have written over the file exits with 8
// and the same reason; once mended as told, the device streams again and the host says the file is back.
TEST_F(TavloHostDevices, ADevicesFileOpenToOthersIsNamedOnceAndTheDeviceGetsInOnceItIsMended) {
  const auto file = home.path() / "XDG_DATA_HOME" / "tavlo" / "known-devices.json";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    hosttest::HostTestClient refused;
    auto answer = helloAs(refused, admittedTestDevice);
    ASSERT_TRUE(answer) << linesSoFar(*host);
    EXPECT_FALSE(answer->accepted);
    refused.close();
  }
  const std::string remedy = "is open to others (mode 644): run chmod 600 " + file.string();
  ASSERT_TRUE(host->waitForLine(remedy)) << host->output();
  EXPECT_EQ(endtoend::linesWith(host->output(), "nie ufam plikowi znanych urządzeń"), 1u) << host->output();
  const testkit::ToolResult allowed = devicesCommand({"--allow-device", strangerId});
  EXPECT_EQ(allowed.exitCode, 8) << allowed.output;
  EXPECT_NE(allowed.output.find(remedy), std::string::npos) << allowed.output;

  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  hosttest::HostTestClient admitted;
  EXPECT_TRUE(streamAs(admitted, admittedTestDevice));
  EXPECT_TRUE(host->waitForLine("plik znanych urządzeń znów jest w porządku")) << host->output();
}

// Without a tray the refusal is one line per device, naming it and the command that admits it; the same
// device dialling again while its request is open writes no second one.
TEST(TavloHostDevicesWithoutTray, AnUnknownDeviceIsRefusedWithOneLineThatSaysHowToAdmitIt) {
  HostWithoutTray started;
  ASSERT_NO_FATAL_FAILURE(started.start());
  const testkit::TempDir& home = started.home;
  const std::optional<Bytes>& key = started.key;
  const uint16_t base = started.base;
  HostProcess& host = *started.host;
  for (int attempt = 0; attempt < 3; ++attempt) {
    hosttest::HostTestClient client;
    client.setDevice("", "Kitchen tablet");
    std::string error;
    ASSERT_TRUE(client.connect(base, *key, &error)) << error << "\n" << host.output();
    client.sendHello(1024, 768);
    auto answer = client.nextControl<vela::HostHello>(answerWithin);
    ASSERT_TRUE(answer) << linesSoFar(host);
    EXPECT_FALSE(answer->accepted);
    EXPECT_TRUE(client.waitForEnd(answerWithin)) << "the refused client's connection ends";
  }
  const std::string line =
      "🔒 nieznane urządzenie „Kitchen tablet” (iPad, bez deviceId, rozpoznawane tylko po nazwie, ";
  ASSERT_TRUE(host.waitForLine("przyjmij je: tavlo-host --allow-device-by-name 'iPad-Kitchen tablet'")) << host.output();
  // The main thread's lines of the last refusals are written by now.
  std::this_thread::sleep_for(500ms);
  host.drainOutput();
  const std::string output = host.output();
  EXPECT_EQ(endtoend::linesWith(output, line), 1u) << output;
  EXPECT_EQ(output.find("pytam użytkownika"), std::string::npos) << "no one is asked without a tray";

  // Whatever the log's budget let through, the terminal lists the device waiting: ID, name, path, when,
  // and the command that lets it in.
  const testkit::ToolResult listed = testkit::runTool(
      {TAVLO_HOST_PROGRAM, "--list-devices"},
      testkit::environmentWith({"XDG_DATA_HOME=" + (home.path() / "XDG_DATA_HOME").string(), "HOME=" + home.path().string()}));
  EXPECT_EQ(listed.exitCode, 0) << listed.output;
  EXPECT_NE(listed.output.find("devices waiting to be let in"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("iPad-Kitchen tablet\tKitchen tablet\tiPad\tfrom 127.0.0.1:"), std::string::npos)
      << listed.output;
  EXPECT_NE(listed.output.find("--allow-device-by-name iPad-Kitchen tablet"), std::string::npos) << listed.output;
}

}  // namespace
}  // namespace tavlo
