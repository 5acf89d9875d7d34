#include "tests/host/end_to_end/streaming_clients.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "tests/host/end_to_end/end_to_end_kit.hpp"

namespace tavlo::endtoend {

namespace {

using namespace std::chrono_literals;

constexpr uint16_t windowWidth = 1280, windowHeight = 720;

// The client's session up to its first frame; the reason when it did not get that far.
std::optional<std::string> streamFirstFrame(hosttest::HostTestClient& client, const StreamingClients& plan) {
  client.startKeepalive();
  client.sendHello(windowWidth, windowHeight);
  auto hello = client.nextControl<vela::HostHello>(hostAnswerBound);
  if (!hello) return "no HostHello";
  if (!hello->accepted) return "HostHello refused (" + std::to_string(int(hello->rejectReason)) + ")";
  client.setSession(hello->sessionId, hello->generation);
  client.sendKeepalive();
  // The configuration goes out with the first frame, and a session that took over running engines
  // sends one only once the screen changes.
  std::optional<ScreenActivity> activity;
  if (plan.screen) activity.emplace(*plan.screen);
  auto deadline = std::chrono::steady_clock::now() + hostAnswerBound;
  std::optional<vela::VideoConfig> config;
  while (!config && std::chrono::steady_clock::now() < deadline) {
    if (activity) activity->step();
    config = client.nextControl<vela::VideoConfig>(30ms);
  }
  if (!config) return "no VideoConfig";
  client.setSession(hello->sessionId, config->generation);
  deadline = std::chrono::steady_clock::now() + hostAnswerBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (activity) activity->step();
    if (auto frame = client.nextFrame(30ms)) {
      client.sendFrameFeedback(*frame);  // as a client does for every frame
      return std::nullopt;
    }
  }
  return "no frame";
}

// The device's connection, dialled directly or over the plan's own dial, and keyed. `refusedAtOnce`
// tells a failure the device learns of at once and dials again for: its hello closed unanswered (a host
// over its keying budget), or, relayed, its request closed (a relay whose room for the address is full).
bool connectDevice(hosttest::HostTestClient& client, const StreamingClients& plan, std::string& error,
                   bool* refusedAtOnce = nullptr) {
  bool keyed = false;
  bool dialled = true;
  if (!plan.dial) {
    keyed = client.connect(plan.base, plan.key, &error, plan.roundTrip, plan.hostAddress);
  } else {
    std::shared_ptr<vela::SessionTransport> inner;
    try {
      inner = plan.dial();
    } catch (const std::exception& e) {
      error = std::string("not dialled: ") + e.what();
      dialled = false;
    }
    if (dialled) keyed = client.connectOver(std::move(inner), plan.key, &error);
  }
  if (refusedAtOnce) *refusedAtOnce = !keyed && (client.closedUnanswered() || (plan.dial && !dialled));
  return keyed;
}

}  // namespace

std::unique_ptr<hosttest::HostTestClient> streamingClient(const StreamingClients& plan, const std::string& address,
                                                          std::string* failure) {
  auto client = std::make_unique<hosttest::HostTestClient>();
  if (!client->connect(plan.base, plan.key, failure, plan.roundTrip, address)) return nullptr;
  if (auto reason = streamFirstFrame(*client, plan)) {
    *failure = *reason;
    return nullptr;
  }
  return client;
}

StreamingTally runStreamingClients(const StreamingClients& plan) {
  StreamingTally tally;
  std::unique_ptr<hosttest::HostTestClient> previous;
  for (int i = 0; i < plan.count; ++i) {
    auto client = std::make_unique<hosttest::HostTestClient>();
    std::string error;
    if (!client->connect(plan.base, plan.key, &error, plan.roundTrip, plan.hostAddress)) {
      tally.lastFailure = "client " + std::to_string(i) + ": " + error;
      continue;
    }
    ++tally.keyed;
    if (auto failure = streamFirstFrame(*client, plan)) {
      tally.lastFailure = "client " + std::to_string(i) + ": " + *failure;
    } else {
      ++tally.streaming;
    }
    if (previous) {
      previous->sendBye();
      previous->close();
    }
    previous = std::move(client);
    if (!plan.overlap) {
      previous->sendBye();
      previous->close();
      previous.reset();
    }
  }
  if (previous) {
    previous->sendBye();
    previous->close();
  }
  return tally;
}

DeviceTries admittedDeviceTries(const StreamingClients& plan, std::chrono::milliseconds helloAfter, int tries,
                                std::chrono::milliseconds within) {
  using Clock = std::chrono::steady_clock;
  DeviceTries tally;
  for (int i = 0; i < tries; ++i) {
    tally.tries += 1;
    const auto dialled = Clock::now();
    auto device = std::make_unique<hosttest::HostTestClient>();
    std::string error;
    bool refusedAtOnce = false;
    bool keyed = connectDevice(*device, plan, error, &refusedAtOnce);
    // Refused at once, the device dials again at once, as a client does, while the try has time.
    int dials = 1;
    while (!keyed && refusedAtOnce && Clock::now() - dialled < within) {
      device = std::make_unique<hosttest::HostTestClient>();
      keyed = connectDevice(*device, plan, error, &refusedAtOnce);
      dials += 1;
    }
    if (!keyed) {
      tally.lastFailure = "try " + std::to_string(i) + ": " + error + " (" + std::to_string(dials) + " dials)";
      continue;
    }
    hosttest::HostTestClient& client = *device;
    std::this_thread::sleep_for(helloAfter);
    client.startKeepalive();
    client.sendHello(windowWidth, windowHeight);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dialled + within - Clock::now());
    auto hello = client.nextControl<vela::HostHello>(std::max(left, std::chrono::milliseconds(1)));
    const double seconds = std::chrono::duration<double>(Clock::now() - dialled).count();
    if (hello && hello->accepted && seconds <= std::chrono::duration<double>(within).count()) {
      tally.accepted += 1;
      tally.slowestSeconds = std::max(tally.slowestSeconds, seconds);
    } else {
      tally.lastFailure = "try " + std::to_string(i) + ": " +
                          (!hello ? std::string("no HostHello") : hello->accepted ? "too late" : "HostHello refused") +
                          " after " + std::to_string(seconds) + " s";
    }
    client.sendBye();
    client.close();
  }
  return tally;
}

}  // namespace tavlo::endtoend
