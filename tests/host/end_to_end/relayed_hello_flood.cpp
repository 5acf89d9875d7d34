#include "tests/host/end_to_end/relayed_hello_flood.hpp"

#include <exception>
#include <memory>

#include "platform/runtime/scheduler.hpp"
#include "protocol/path_messages.hpp"
#include "protocol/session_messages.hpp"
#include "tests/host/end_to_end/host_test_client.hpp"
#include "transport/relay_client_dialer.hpp"

namespace tavlo::endtoend {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a stranger waits for the host's answer to its hello.
constexpr auto answerWithin = 3s;

}  // namespace

struct RelayedHelloFlood::Held {
  std::unique_ptr<ThreadScheduler> timers = std::make_unique<ThreadScheduler>();  // outlives the client
  std::unique_ptr<hosttest::HostTestClient> client = std::make_unique<hosttest::HostTestClient>();
  Clock::time_point keyedAt;
};

RelayedHelloFlood::RelayedHelloFlood(Options options) : options_(std::move(options)) {
  for (int i = 0; i < options_.underWay; ++i) workers_.emplace_back([this] { run(); });
}

RelayedHelloFlood::~RelayedHelloFlood() { stop(); }

void RelayedHelloFlood::stop() {
  stopping_ = true;
  for (std::thread& worker : workers_)
    if (worker.joinable()) worker.join();
  release(true);
}

void RelayedHelloFlood::release(bool all) {
  std::deque<std::unique_ptr<Held>> due;
  {
    std::lock_guard guard(heldMutex_);
    while (!held_.empty() && (all || Clock::now() - held_.front()->keyedAt > options_.holdFor)) {
      due.push_back(std::move(held_.front()));
      held_.pop_front();
    }
  }
  for (auto& held : due) held->client->close();
}

double RelayedHelloFlood::rate() const {
  const int64_t us = ranUs_.load();
  return us > 0 ? double(hellos_.load()) * 1e6 / double(us) : 0.0;
}

void RelayedHelloFlood::run() {
  const auto interval = std::chrono::microseconds(1'000'000 / options_.hellosPerSecond);
  while (!stopping_ && Clock::now() - started_ < options_.maxDuration) {
    // The next dial of the rate, whichever worker is free for it: a late one goes at once.
    const uint64_t slot = slots_++;
    std::this_thread::sleep_until(started_ + interval * slot);
    if (stopping_) break;
    once(slot);
    ranUs_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_).count();
  }
}

void RelayedHelloFlood::once(uint64_t device) {
  release(false);
  auto held = std::make_unique<Held>();
  vela::RelayClientDialer dialer({options_.service, held->timers.get()});
  std::shared_ptr<vela::SessionTransport> relayed;
  try {
    relayed = dialer.connect(options_.hostId, options_.key);
  } catch (const std::exception&) {
    return;  // the relay did not join it to the host (over the host's joins at once, or its wait)
  }
  hellos_ += 1;
  hosttest::HostTestClient& stranger = *held->client;
  stranger.setDevice("relayed-flood-device-" + std::to_string(device), "Flood");
  std::string error;
  if (!stranger.connectOver(std::move(relayed), options_.key, &error)) {
    unanswered_ += 1;
    return;
  }
  keyed_ += 1;
  if (options_.silent) {
    held->keyedAt = Clock::now();
    std::lock_guard guard(heldMutex_);
    held_.push_back(std::move(held));
    return;
  }
  if (options_.attaches) {
    stranger.sendControl(vela::MbbAttach{uint32_t(device), 1280, 720, 200, false});
  } else {
    stranger.sendHello(1280, 720);
  }
  if (auto hello = stranger.nextControl<vela::HostHello>(answerWithin); hello && !hello->accepted) refused_ += 1;
  stranger.close();
}

}  // namespace tavlo::endtoend
