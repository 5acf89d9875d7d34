#pragma once
// The listener with a proof check, as the host runs it, for the tests that script its clients with
// plain sockets: a proof (and a refusal) of the tests' own, a client that connects, binds its three
// flows and then speaks, connections that never speak, and a fixture whose listener a FakeClock drives.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "protocol/flow_bind.hpp"
#include "tests/transport/loopback_host.hpp"
#include "tests/transport/raw_sockets.hpp"
#include "transport/host_listener.hpp"

namespace vela::testkit::proved {

using testkit::LoopbackHost;
using testkit::RawTcp;
using testkit::RawUdp;
using testkit::waitUntil;

inline constexpr std::array<Slot, 3> allSlots{Slot::video, Slot::audio, Slot::inputUnreliable};
inline constexpr std::array<Channel, 3> slotChannels{Channel::video, Channel::audio, Channel::inputUnreliable};

inline const Bytes proof{'P', 'R', 'O', 'O', 'F', 0};
inline const Bytes badProof{'B', 'A', 'D', 'P', 'F', 0};
inline constexpr const char* refusal = "🔒 odrzucono (test)";

inline HostListener::FirstPacketVerdict checkProof(ByteView packet, const std::string& /*remote*/) {
  HostListener::FirstPacketVerdict verdict;
  verdict.proved = Bytes(packet.begin(), packet.end()) == proof;
  if (Bytes(packet.begin(), packet.end()) == badProof) verdict.refusalLine = refusal;
  return verdict;
}

// A client played by plain sockets from `ip`: connects, binds its three flows, then speaks.
struct Client {
  Client(LoopbackHost& host, std::string ip)
      : host(host), ip(std::move(ip)),
        udp{std::make_unique<RawUdp>(this->ip), std::make_unique<RawUdp>(this->ip), std::make_unique<RawUdp>(this->ip)} {}
  void connect() {
    const int64_t before = host.listener().snapshot().connectionsTaken;
    tcp = std::make_unique<RawTcp>(ip, "127.0.0.1", host.basePort());
    ASSERT_TRUE(tcp->connected());
    ASSERT_TRUE(waitUntil(host.listener(), [&] { return host.listener().snapshot().connectionsTaken > before; }));
  }
  void bindAll() { bind(allSlots); }
  // The bind datagrams of `slots` only (those of the others were lost), once the listener has them all.
  template <size_t n>
  void bind(const std::array<Slot, n>& slots) {
    const int64_t before = host.listener().snapshot().flowsTaken;
    for (Slot slot : slots) {
      const size_t i = static_cast<size_t>(slot);
      udp[i]->sendTo("127.0.0.1", uint16_t(host.basePort() + 1 + i), flowBindDatagram(slotChannels[i]));
    }
    ASSERT_TRUE(waitUntil(host.listener(), [&] { return host.listener().snapshot().flowsTaken >= before + int64_t(n); }));
  }
  LoopbackHost& host;
  const std::string ip;
  std::unique_ptr<RawTcp> tcp;
  std::array<std::unique_ptr<RawUdp>, 3> udp;
};

// `count` connections from `ip` that never say anything, taken by the listener.
inline std::vector<std::unique_ptr<RawTcp>> silentConnections(LoopbackHost& host, const std::string& ip, int count) {
  std::vector<std::unique_ptr<RawTcp>> connections;
  const int64_t before = host.listener().snapshot().connectionsTaken;
  for (int i = 0; i < count; ++i) connections.push_back(std::make_unique<RawTcp>(ip, "127.0.0.1", host.basePort()));
  EXPECT_TRUE(waitUntil(host.listener(), [&] { return host.listener().snapshot().connectionsTaken >= before + count; }));
  return connections;
}

// The transport was made of `client`'s own flows: what it sends on each reaches the client's socket.
inline void expectFlowsOf(Client& client, DirectSessionTransport& transport) {
  for (size_t i = 0; i < allSlots.size(); ++i) {
    DatagramFlow& flow = i == 0 ? transport.video() : i == 1 ? transport.audio() : transport.inputUnreliable();
    Bytes out{uint8_t(i), 7};
    flow.send(out);
    EXPECT_EQ(client.udp[i]->receive(), out) << slotName(allSlots[i]);
  }
}

struct ProvedListener : ::testing::Test {
  ProvedListener() : scheduler(clock), host(&scheduler) {}
  void SetUp() override {
    host.listener().setProofCheck(checkProof);
    host.listener().setWaitingRoom(room);
    ASSERT_TRUE(host.start());
  }
  void advanceMs(uint64_t ms) {
    scheduler.advanceBy(ms * 1000);
    host.listener().waitIdle();
  }
  size_t room = 0;
  tavlo::FakeClock clock;
  tavlo::ManualScheduler scheduler;
  LoopbackHost host;
};

}  // namespace vela::testkit::proved
