#include "tests/host/end_to_end/keyed_hello_flood.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "e2e/e2e_envelope.hpp"
#include "protocol/path_messages.hpp"
#include "protocol/session_messages.hpp"
#include "protocol/wire_payload.hpp"
#include "tests/host/end_to_end/bare_connect_flood.hpp"
#include "transport/mux_frame_reader.hpp"

namespace tavlo::endtoend {

namespace {

// The client's hello of a device nobody admitted, as a client sends it.
Bytes strangersHello(const std::string& deviceId) {
  vela::ClientHello hello;
  hello.protoVersion = vela::HostHello::acceptance(1, "", false).protoVersion;
  hello.platform = vela::Platform::iPad;
  hello.panelPxW = hello.windowPxW = 1280;
  hello.panelPxH = hello.windowPxH = 720;
  hello.backingScalePercent = 100;
  hello.maxFps = 60;
  hello.deviceName = "Flood";
  hello.deviceId = deviceId;
  hello.userInitiated = true;
  return vela::encodePacket(hello, 0, 0);
}

// A second path's attach to a session of id `sessionId`, as a client sends it on its new connection.
Bytes strangersAttach(uint64_t sessionId) {
  return vela::encodePacket(vela::MbbAttach{uint32_t(sessionId), 1280, 720, 200, false}, 0, 0);
}

// The multiplex's frame of `payload`: its 4-byte little-endian length, then the payload.
Bytes framed(const Bytes& payload) {
  const auto size = uint32_t(payload.size());
  Bytes frame{uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

}  // namespace

KeyedHelloFlood::KeyedHelloFlood(Options options) : options_(std::move(options)) {
  thread_ = std::thread([this] { run(); });
}

KeyedHelloFlood::~KeyedHelloFlood() {
  stop();
  for (const Held& held : held_) ::close(held.fd);
}

void KeyedHelloFlood::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

double KeyedHelloFlood::rate() const {
  const int64_t us = ranUs_.load();
  return us > 0 ? double(hellos_.load()) * 1e6 / double(us) : 0.0;
}

void KeyedHelloFlood::open(const std::string& source) {
  auto handshake = vela::E2EClientHandshake::start(options_.key);
  if (!handshake) return;
  const int fd = openDirectPeer(source, options_.port, handshake->helloPacket(), options_.target);
  if (fd < 0) return;
  hellos_ += 1;
  held_.push_back(Held{fd, std::move(handshake), {}, false, std::chrono::steady_clock::now()});
}

bool KeyedHelloFlood::serve(Held& held) {
  std::array<uint8_t, 2048> buffer;
  ssize_t n = 0;
  while ((n = ::recv(held.fd, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0)
    held.received.insert(held.received.end(), buffer.begin(), buffer.begin() + n);
  const bool closed = n == 0;
  if (!held.keyed) {
    vela::MuxFrameReader reader;
    std::vector<vela::MuxFrameReader::Frame> frames;
    reader.append(held.received, frames);
    for (const auto& frame : frames) {
      auto result = held.handshake->judgeAck(
          frame.payload, [](const Uuid&, ByteView, const LogSink&) { return true; }, {});
      if (result.verdict != vela::E2EClientHandshake::Verdict::keyed) continue;
      held.keyed = true;
      keyed_ += 1;
      if (options_.silent) break;
      const uint64_t device = ++devices_;
      const Bytes first =
          options_.first == First::mbbAttach
              ? strangersAttach(device)
              : strangersHello(options_.deviceId.empty() ? "flood-device-" + std::to_string(device) : options_.deviceId);
      auto sealed = vela::E2EEnvelope::seal(first, *result.key, nonces_.next());
      if (!sealed) break;
      const Bytes frameBytes = framed(*sealed);
      ::send(held.fd, frameBytes.data(), frameBytes.size(), MSG_NOSIGNAL);
      break;
    }
    if (held.keyed) held.received.clear();
  }
  if (closed) (held.keyed ? refused_ : unanswered_) += 1;
  return !closed;
}

void KeyedHelloFlood::run() {
  const int burst = std::max(1, options_.burst);
  const auto interval =
      options_.every.count() > 0
          ? std::chrono::nanoseconds(options_.every)
          : std::chrono::nanoseconds(1'000'000'000LL * burst / std::max(1, options_.hellosPerSecond));
  auto next = std::chrono::steady_clock::now();
  size_t turn = 0;
  size_t opened = 0;
  while (!stopping_ && std::chrono::steady_clock::now() - started_ < options_.maxDuration) {
    for (int i = 0; i < burst; ++i) open(options_.sources[opened++ % options_.sources.size()]);
    next += interval;
    // At a slow pace the wait is cut in slices, so that a connection is answered as a client would, not
    // a whole interval later.
    do {
      ++turn;
      const auto now = std::chrono::steady_clock::now();
      ranUs_ = std::chrono::duration_cast<std::chrono::microseconds>(now - started_).count();
      // The connections waiting for their answer are looked at every turn, the others now and then.
      const bool everyOne = turn % 50 == 0;
      for (auto it = held_.begin(); it != held_.end();) {
        if (!everyOne && it->keyed) {
          ++it;
          continue;
        }
        if (!serve(*it) || now - it->openedAt > options_.holdFor) {
          ::close(it->fd);
          it = held_.erase(it);
        } else {
          ++it;
        }
      }
      while (held_.size() > options_.maxHeld) {
        ::close(held_.front().fd);
        held_.pop_front();
      }
      if (next > now) std::this_thread::sleep_until(std::min(next, now + std::chrono::milliseconds(10)));
    } while (!stopping_ && std::chrono::steady_clock::now() < next);
  }
}

}  // namespace tavlo::endtoend
