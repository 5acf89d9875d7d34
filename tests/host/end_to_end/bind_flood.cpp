#include "tests/host/end_to_end/bind_flood.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "e2e/e2e_client_handshake.hpp"
#include "protocol/flow_bind.hpp"
#include "tests/host/end_to_end/bare_connect_flood.hpp"
#include "tests/host/end_to_end/streaming_clients.hpp"

namespace tavlo::endtoend {

namespace {

constexpr std::array<vela::Channel, 3> flowChannels{vela::Channel::video, vela::Channel::audio,
                                                    vela::Channel::inputUnreliable};

}  // namespace

BindFlood::BindFlood(Options options) : options_(std::move(options)) {
  for (const std::string& source : options_.sources) {
    const SocketAddress from = numericAddress(source, 0);
    for (int i = 0; i < options_.socketsPerSource; ++i) {
      int fd = ::socket(from.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      if (::bind(fd, from.get(), from.length) != 0) {
        ::close(fd);
        continue;
      }
      sockets_.push_back(fd);
    }
  }
  thread_ = std::thread([this] { run(); });
}

BindFlood::~BindFlood() {
  stop();
  for (int fd : sockets_) ::close(fd);
  for (const Held& held : held_)
    if (held.fd >= 0) ::close(held.fd);
}

void BindFlood::holdConnections(const std::vector<SocketAddress>& from, const SocketAddress& target) {
  const auto reopenEvery = options_.held == HeldConnections::silent ? std::chrono::milliseconds(7'000)
                                                                    : std::chrono::milliseconds(1'000);
  const auto now = std::chrono::steady_clock::now();
  if (held_.empty()) {
    // Spread over the period: each source's connection comes in its own turn, not all at once.
    held_.resize(from.size());
    for (size_t i = 0; i < from.size(); ++i) held_[i].nextOpen = now + reopenEvery * i / from.size();
  }
  for (size_t i = 0; i < from.size(); ++i) {
    Held& held = held_[i];
    if (now < held.nextOpen) {
      if (held.fd >= 0 && !held.said && !options_.firstPacket.empty()) {
        const Bytes& packet = options_.firstPacket;
        Bytes frame{uint8_t(packet.size()), uint8_t(packet.size() >> 8), 0, 0};
        frame.insert(frame.end(), packet.begin(), packet.end());
        held.said = ::send(held.fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(frame.size());
        // Its bind datagrams right after it, each from a port of its own, as a client sends them.
        if (held.said) sendBinds(from[i]);
      }
      continue;
    }
    if (held.fd >= 0) ::close(held.fd);
    held.fd = -1;
    held.said = false;
    held.nextOpen += reopenEvery;
    const int fd = ::socket(from[i].family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    if (::bind(fd, from[i].get(), from[i].length) == 0 &&
        (::connect(fd, target.get(), target.length) == 0 || errno == EINPROGRESS)) {
      held.fd = fd;
      connects_ += 1;
    } else {
      ::close(fd);
    }
  }
}

void BindFlood::sendBinds(const SocketAddress& from) {
  for (size_t slot = 0; slot < flowChannels.size(); ++slot) {
    const int fd = ::socket(from.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    const SocketAddress to = numericAddress(options_.target, uint16_t(options_.basePort + 1 + slot));
    const Bytes bind = vela::flowBindDatagram(flowChannels[slot]);
    if (::bind(fd, from.get(), from.length) == 0 &&
        ::sendto(fd, bind.data(), bind.size(), MSG_DONTWAIT, to.get(), to.length) >= 0)
      sent_ += 1;
    ::close(fd);
  }
}

void BindFlood::sendFresh(int like, const Bytes& bind, const SocketAddress& to) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(like, reinterpret_cast<sockaddr*>(&local), &length) != 0) return;
  // The source address of `like`, a port of the kernel's choice.
  if (local.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(local).sin6_port = 0;
  } else {
    reinterpret_cast<sockaddr_in&>(local).sin_port = 0;
  }
  const int fd = ::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), length) == 0 &&
      ::sendto(fd, bind.data(), bind.size(), MSG_DONTWAIT, to.get(), to.length) >= 0)
    sent_ += 1;
  drain(fd);
  ::close(fd);
}

void BindFlood::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  for (int fd : sockets_) drain(fd);
}

void BindFlood::drain(int fd) {
  std::array<uint8_t, 2048> buffer;
  while (true) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                 &length);
    if (n < 0) return;
    const uint16_t port = ntohs(from.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(from).sin6_port
                                                           : reinterpret_cast<const sockaddr_in&>(from).sin_port);
    if (port > options_.basePort && port <= options_.basePort + received_.size())
      received_[port - options_.basePort - 1] += uint64_t(n);
  }
}

std::array<uint64_t, 3> BindFlood::bytesReceived() const {
  return {received_[0].load(), received_[1].load(), received_[2].load()};
}

double BindFlood::rate() const {
  const int64_t us = ranUs_.load();
  return us > 0 ? double(sent_.load()) * 1e6 / double(us) : 0.0;
}

void BindFlood::run() {
  if (sockets_.empty()) return;
  std::array<SocketAddress, 3> targets;
  std::array<Bytes, 3> binds;
  for (size_t slot = 0; slot < targets.size(); ++slot) {
    targets[slot] = numericAddress(options_.target, uint16_t(options_.basePort + 1 + slot));
    binds[slot] = vela::flowBindDatagram(flowChannels[slot]);
  }
  std::vector<SocketAddress> heldFrom;
  if (options_.held != HeldConnections::none)
    for (const std::string& source : options_.sources) heldFrom.push_back(numericAddress(source, 0));
  const SocketAddress control = numericAddress(options_.target, options_.basePort);
  const auto interval = std::chrono::nanoseconds(1'000'000'000LL / std::max(1, options_.datagramsPerSecond));
  auto next = std::chrono::steady_clock::now();
  auto nextHold = next;
  uint64_t turn = 0;
  while (!stopping_ && std::chrono::steady_clock::now() - started_ < options_.maxDuration) {
    // The held connections are seen to every few milliseconds, whatever the rate of datagrams.
    if (!heldFrom.empty() && std::chrono::steady_clock::now() >= nextHold) {
      holdConnections(heldFrom, control);
      nextHold = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    }
    // Every socket in turn; each round of them goes to the next port.
    const int fd = sockets_[turn % sockets_.size()];
    const size_t slot = options_.videoOnly ? 0 : (turn / sockets_.size()) % targets.size();
    ++turn;
    if (options_.freshPorts) {
      sendFresh(fd, binds[slot], targets[slot]);
    } else if (::sendto(fd, binds[slot].data(), binds[slot].size(), MSG_DONTWAIT, targets[slot].get(),
                        targets[slot].length) >= 0) {
      sent_ += 1;
    }
    drain(fd);  // each socket in its turn: what the host sent it since its last
    const auto now = std::chrono::steady_clock::now();
    ranUs_ = std::chrono::duration_cast<std::chrono::microseconds>(now - started_).count();
    next += interval;
    if (next > now) std::this_thread::sleep_until(next);
  }
}

void expectHonestClientsStreamingUnder(const BindFloodCase& flood, HostProcess& host, const KeyedHost& started,
                                       const FloodTarget& target, const ProcessFigures& before, int honestClients) {
  using namespace std::chrono_literals;
  StreamingClients plan;
  plan.hostAddress = target.hostAddress;
  plan.base = started.base;
  plan.key = started.key;
  plan.roundTrip = flood.roundTrip;
  plan.count = honestClients;
  plan.screen = target.screen;
  plan.overlap = flood.sessionStreaming;
  // The session of another address that streams before the honest clients come, when the case has one.
  std::unique_ptr<hosttest::HostTestClient> streaming;
  auto startStreaming = [&] {
    if (!flood.sessionStreaming) return true;
    std::string failure;
    streaming = streamingClient(plan, target.streamingAddress, &failure);
    EXPECT_NE(streaming, nullptr) << "the session from " << target.streamingAddress << ": " << failure << "\n"
                                  << host.output();
    return streaming != nullptr;
  };

  if (!startStreaming()) return;
  ProcessFigures calmPeak;  // the honest clients' sessions' own cost
  double cpuCalm = 0;       // the host's CPU time per second meanwhile
  StreamingTally calm;
  {
    ProcessSampler sampler(host.pid());
    const double cpuAtStart = cpuSecondsOf(host.pid());
    const auto started = std::chrono::steady_clock::now();
    calm = runStreamingClients(plan);
    cpuCalm = (cpuSecondsOf(host.pid()) - cpuAtStart) /
              std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 0.001);
    calmPeak = sampler.peak();
  }
  streaming.reset();
  host.drainOutput();

  // TAVLO_BIND_FLOOD_RATE sets another rate, for a run by hand.
  const char* rateText = std::getenv("TAVLO_BIND_FLOOD_RATE");
  const int datagramsPerSecond = (rateText ? std::atoi(rateText) : flood.datagramsPerSecond) / sanitizerFloodDivisor;
  // What the held connections say first: a copy of a hello the host answered (the honest client's, from
  // the honest clients' address), or a hello whose gate MAC does not check.
  Bytes firstPacket;
  if (flood.held == HeldConnections::copiedHello) {
    firstPacket = answeredHello(started, target.hostAddress, target.hostAddress);
    EXPECT_FALSE(firstPacket.empty()) << host.output();
    if (firstPacket.empty()) return;
    host.drainOutput();
  } else if (flood.held == HeldConnections::badMacHello) {
    auto handshake = vela::E2EClientHandshake::start(started.key);
    EXPECT_TRUE(handshake);
    if (!handshake) return;
    firstPacket = handshake->helloPacket();
    firstPacket.back() ^= 0x01;  // the last byte of its gate MAC
  }
  if (!startStreaming()) return;
  // The calm phase the flood's own cost counts from: the honest clients' sessions have gone (some of their
  // threads stay for good), and the streaming session, where the case has one, runs.
  const ProcessFigures withSession = calmFiguresOf(host.pid());
  StreamingTally flooded;
  uint64_t sent = 0;
  uint64_t connects = 0;
  double rate = 0;
  ProcessFigures floodAlone;  // the flood's own cost, before the honest clients' sessions
  ProcessFigures peak;
  double cpuAlone = 0, cpuWithClients = 0;  // the host's CPU time per second of the flood
  const std::string loadBefore = loadAverage();
  {
    BindFlood::Options options;
    options.sources = flood.sources;
    options.socketsPerSource = flood.socketsPerSource;
    options.target = target.hostAddress;
    options.basePort = started.base;
    options.datagramsPerSecond = datagramsPerSecond;
    options.host = host.pid();
    options.held = flood.held;
    options.firstPacket = firstPacket;
    const double cpuAtStart = cpuSecondsOf(host.pid());
    const auto floodStarted = std::chrono::steady_clock::now();
    BindFlood binds(options);
    std::this_thread::sleep_for(1s);  // the flood is under way (and the host's rooms full) before the first client
    floodAlone = binds.peak();
    const double cpuAtClients = cpuSecondsOf(host.pid());
    cpuAlone = (cpuAtClients - cpuAtStart) /
               std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStarted).count();
    const auto clientsStarted = std::chrono::steady_clock::now();
    flooded = runStreamingClients(plan);
    const double clientsSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - clientsStarted).count();
    cpuWithClients = (cpuSecondsOf(host.pid()) - cpuAtClients) / std::max(clientsSeconds, 0.001);
    host.drainOutput();
    binds.stop();
    sent = binds.sent();
    connects = binds.connects();
    rate = binds.rate();
    peak = binds.peak();
  }
  streaming.reset();
  host.drainOutput();

  std::cout << flood.name << ": honest clients keyed / streaming " << calm.keyed << " / " << calm.streaming << " of "
            << honestClients << " without the flood, " << flooded.keyed << " / " << flooded.streaming << " with it ("
            << sent << " bind datagrams from " << flood.sources.size() << " addresses × " << flood.socketsPerSource
            << " ports, " << int(rate) << " a second, " << connects << " connections held from them; client " << flood.roundTrip.count() << " ms away"
            << (flood.sessionStreaming ? "; a session streaming from " + target.streamingAddress : std::string())
            << "); host at start-up " << before.threads << " threads, " << before.rssKiB / 1024
            << " MiB; threads before the flood " << withSession.threads << ", under the flood alone " << floodAlone.threads
            << ", with the honest clients " << peak.threads << " (without the flood " << calmPeak.threads
            << "); RSS before " << withSession.rssKiB / 1024 << " MiB, under the flood alone "
            << floodAlone.rssKiB / 1024 << " MiB, with the honest clients " << peak.rssKiB / 1024
            << " MiB (without the flood " << calmPeak.rssKiB / 1024 << " MiB); host CPU " << int(cpuAlone * 100) << " % under the flood alone, "
            << int(cpuWithClients * 100) << " % with the honest clients (without the flood " << int(cpuCalm * 100)
            << " %); load average " << loadBefore << " → "
            << loadAverage() << std::endl;
  if (!flooded.lastFailure.empty())
    std::cout << "the last honest client lost under the flood: " << flooded.lastFailure << std::endl;
  for (const auto& [name, value] : {std::pair<const char*, int64_t>{"keyedWithoutFlood", calm.keyed},
                                    {"streamingWithoutFlood", calm.streaming},
                                    {"keyedUnderFlood", flooded.keyed},
                                    {"streamingUnderFlood", flooded.streaming},
                                    {"floodDatagramsPerSecond", int64_t(rate)},
                                    {"threadsAtStart", before.threads},
                                    {"rssKiBAtStart", before.rssKiB},
                                    {"threadsBefore", withSession.threads},
                                    {"threadsPeakFloodAlone", floodAlone.threads},
                                    {"threadsPeak", peak.threads},
                                    {"threadsPeakWithoutFlood", calmPeak.threads},
                                    {"rssKiBBefore", withSession.rssKiB},
                                    {"rssKiBPeakFloodAlone", floodAlone.rssKiB},
                                    {"rssKiBPeak", peak.rssKiB},
                                    {"rssKiBPeakWithoutFlood", calmPeak.rssKiB},
                                    {"cpuPercentFloodAlone", int64_t(cpuAlone * 100)},
                                    {"cpuPercentWithClients", int64_t(cpuWithClients * 100)},
                                    {"cpuPercentWithClientsWithoutFlood", int64_t(cpuCalm * 100)}}) {
    ::testing::Test::RecordProperty(name, std::to_string(value));
  }
  ::testing::Test::RecordProperty("loadAverage", loadAverage());

  EXPECT_EQ(calm.streaming, honestClients) << calm.lastFailure << "\n" << host.output();
  EXPECT_GE(flooded.keyed, honestClients - 1) << flooded.lastFailure << "\n" << host.output();
  EXPECT_GE(flooded.streaming, honestClients - 1) << flooded.lastFailure << "\n" << host.output();
  EXPECT_GE(rate, 0.8 * datagramsPerSecond) << "the flood ran at its rate; load average " << loadAverage();
  // What a flood of datagrams that prove nothing may cost: no thread per flow, little memory. Beside the
  // honest clients' sessions the bound is looser: a peak may fall where one honest session is ending as
  // the next starts, or not (6 threads and 40–90 MiB each, with its encoder), flood or not. A thread per
  // flow would still be 64 or more.
  EXPECT_TRUE(hostThreadsWithin("under the flood alone", floodAlone, withSession, 8));
  EXPECT_TRUE(hostThreadsWithin("with the honest clients under the flood", peak, calmPeak, 16));
  if (residentSetIsMeaningful) {
    EXPECT_LT(floodAlone.rssKiB, withSession.rssKiB + 64 * 1024);
    EXPECT_LT(peak.rssKiB, calmPeak.rssKiB + 192 * 1024);
  }

  host.signal(SIGTERM);
  EXPECT_EQ(host.exitStatus(), 0) << host.output();
}

std::vector<std::string> addressesInDistinctSlash24s(int count) {
  std::vector<std::string> sources;
  for (int i = 0; i < count; ++i)
    sources.push_back("127." + std::to_string(2 + i / 256) + "." + std::to_string(i % 256) + ".1");
  return sources;
}

}  // namespace tavlo::endtoend
