#include "tests/host/end_to_end/bare_connect_flood.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/e2e_client_handshake.hpp"
#include "platform/net/socket_address.hpp"
#include "protocol/flow_bind.hpp"
#include "protocol/message_types.hpp"
#include "tests/host/end_to_end/host_test_client.hpp"

namespace tavlo::endtoend {

namespace {

constexpr auto sampleEvery = std::chrono::milliseconds(100);
// A flood stops once the honest clients are done, and in any case after this long.
constexpr auto maxFloodDuration = std::chrono::seconds(40);

// Whether `bytes` (what a connection received, from its start) hold an E2EAck frame: the multiplex's
// 4-byte length, then the packet's header, whose sixth and seventh bytes are its channel and type.
bool holdsAck(const Bytes& bytes) {
  for (size_t at = 0; at + 4 <= bytes.size();) {
    const uint32_t length = uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
                            uint32_t(bytes[at + 3]) << 24;
    if (at + 4 + length > bytes.size()) return false;
    const uint8_t* packet = bytes.data() + at + 4;
    if (length >= 7 && packet[5] == uint8_t(vela::Channel::control) && packet[6] == vela::ControlType::e2eAck) {
      return true;
    }
    at += 4 + length;
  }
  return false;
}

// Appends what `fd` has now to `received`, without waiting.
void readAvailable(int fd, Bytes& received) {
  std::array<uint8_t, 2048> buffer;
  for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0;) {
    received.insert(received.end(), buffer.begin(), buffer.begin() + n);
  }
}

}  // namespace

SocketAddress numericAddress(const std::string& ip, uint16_t port) {
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
  }
  return address;
}

int openDirectPeer(const std::string& from, uint16_t base, const Bytes& firstPacket, const std::string& to) {
  const SocketAddress local = numericAddress(from, 0);
  const SocketAddress host = numericAddress(to, base);
  int tcp = ::socket(local.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (tcp < 0) return -1;
  if (::bind(tcp, local.get(), local.length) != 0 || ::connect(tcp, host.get(), host.length) != 0) {
    ::close(tcp);
    return -1;
  }
  if (!firstPacket.empty()) {
    Bytes frame{uint8_t(firstPacket.size()), uint8_t(firstPacket.size() >> 8), 0, 0};
    frame.insert(frame.end(), firstPacket.begin(), firstPacket.end());
    if (::send(tcp, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) {
      ::close(tcp);
      return -1;
    }
  }
  const std::array<vela::Channel, 3> channels{vela::Channel::video, vela::Channel::audio,
                                              vela::Channel::inputUnreliable};
  for (size_t slot = 0; slot < channels.size(); ++slot) {
    int udp = ::socket(local.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp < 0) continue;
    ::bind(udp, local.get(), local.length);
    Bytes bind = vela::flowBindDatagram(channels[slot]);
    const SocketAddress port = numericAddress(to, static_cast<uint16_t>(base + 1 + slot));
    ::sendto(udp, bind.data(), bind.size(), 0, port.get(), port.length);
    ::close(udp);
  }
  return tcp;
}

Bytes answeredHello(const KeyedHost& host, const std::string& from, const std::string& to) {
  auto handshake = vela::E2EClientHandshake::start(host.key);
  if (!handshake) return {};
  Bytes hello = handshake->helloPacket();
  const int client = openDirectPeer(from, host.base, hello, to);
  if (client < 0) return {};
  const bool answered = answeredWithin(client, std::chrono::duration_cast<std::chrono::milliseconds>(hostAnswerBound));
  ::close(client);
  return answered ? hello : Bytes{};
}

bool answeredWithin(int fd, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  Bytes received;
  for (;;) {
    readAvailable(fd, received);
    if (holdsAck(received)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) {
      return false;
    }
  }
}

BareConnectFlood::BareConnectFlood(Options options) : options_(std::move(options)) {
  peak_ = figuresOf(options_.host);
  thread_ = std::thread([this] { run(); });
}

BareConnectFlood::~BareConnectFlood() {
  stop();
  for (const Held& held : held_) ::close(held.fd);
}

void BareConnectFlood::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

ProcessFigures BareConnectFlood::peak() {
  std::lock_guard guard(mutex_);
  return peak_;
}

double BareConnectFlood::rate() const {
  const int64_t us = ranUs_.load();
  return us > 0 ? double(connects_.load()) * 1e6 / double(us) : 0.0;
}

bool BareConnectFlood::open(const SocketAddress& from, const std::string& fromText, const SocketAddress& target) {
  if (!options_.hello.empty()) {
    const int fd = openDirectPeer(fromText, options_.port, options_.hello);
    if (fd < 0) return false;
    held_.push_back(Held{fd, {}});
    return true;
  }
  // Not waiting for the handshake: the flood keeps its pace whatever the host's accept queue does.
  int fd = ::socket(from.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  if (::bind(fd, from.get(), from.length) == 0 &&
      (::connect(fd, target.get(), target.length) == 0 || errno == EINPROGRESS)) {
    held_.push_back(Held{fd, {}});
    return true;
  }
  ::close(fd);
  return false;
}

void BareConnectFlood::collectAnswers() {
  if (options_.hello.empty()) return;
  for (Held& held : held_) {
    if (held.answered) continue;
    readAvailable(held.fd, held.received);
    if (holdsAck(held.received)) {
      held.answered = true;
      answered_ += 1;
    }
  }
}

void BareConnectFlood::run() {
  std::vector<SocketAddress> sources;
  for (const std::string& source : options_.sources) sources.push_back(numericAddress(source, 0));
  const SocketAddress target = numericAddress(options_.target, options_.port);
  const auto interval = std::chrono::nanoseconds(1'000'000'000LL / std::max(1, options_.connectsPerSecond));
  auto next = std::chrono::steady_clock::now();
  auto nextSample = next;
  size_t turn = 0;
  while (!stopping_ && std::chrono::steady_clock::now() - started_ < options_.maxDuration) {
    const size_t source = turn++ % sources.size();
    if (open(sources[source], options_.sources[source], target)) connects_ += 1;
    const auto now = std::chrono::steady_clock::now();
    ranUs_ = std::chrono::duration_cast<std::chrono::microseconds>(now - started_).count();
    if (now >= nextSample) {
      nextSample = now + sampleEvery;
      // A connection's answer is looked for before it is let go.
      collectAnswers();
      ProcessFigures figures = figuresOf(options_.host);
      std::lock_guard guard(mutex_);
      raisePeak(peak_, figures);
    }
    while (held_.size() > options_.maxHeld) {
      ::close(held_.front().fd);
      held_.pop_front();
    }
    next += interval;
    if (next > now) std::this_thread::sleep_until(next);
  }
  collectAnswers();
}

int keyedClients(const std::string& hostAddress, uint16_t base, const Bytes& key, std::chrono::milliseconds roundTrip,
                 int count, std::string* lastError) {
  int keyed = 0;
  for (int i = 0; i < count; ++i) {
    hosttest::HostTestClient client;
    std::string error;
    if (client.connect(base, key, &error, roundTrip, hostAddress)) {
      ++keyed;
    } else {
      *lastError = error;
    }
    client.close();
  }
  return keyed;
}

bool admitDeviceFrom(const std::string& hostAddress, uint16_t base, const Bytes& key, std::chrono::milliseconds roundTrip,
                     std::string* error) {
  hosttest::HostTestClient client;
  if (!client.connect(base, key, error, roundTrip, hostAddress)) return false;
  client.sendHello(1280, 720);
  const auto answer = client.nextControl<vela::HostHello>(hostAnswerBound);
  if (!answer || !answer->accepted) {
    *error = "the admitted device was not accepted";
    return false;
  }
  client.sendBye();
  client.close();
  return true;
}

void raiseDescriptorLimitFor(size_t held) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, rlim_t(held + 256)) << "the hard descriptor limit is too low";
}

void expectHonestClientsKeyedUnder(const BareFlood& flood, HostProcess& host, const KeyedHost& started,
                                   const std::string& hostAddress, const ProcessFigures& before, int honestClients) {
  using namespace std::chrono_literals;
  std::string error;
  ASSERT_TRUE(admitDeviceFrom(hostAddress, started.base, started.key, flood.roundTrip, &error)) << error << "\n"
                                                                                                 << host.output();
  const int keyedCalm = keyedClients(hostAddress, started.base, started.key, flood.roundTrip, honestClients, &error);
  host.drainOutput();
  // The admitted device's session ends with its goodbye (some of its threads stay for good); the flood
  // starts on a host without it, and its threads and memory count from there.
  const ProcessFigures served = calmFiguresOf(host.pid());

  const int connectsPerSecond = flood.connectsPerSecond / sanitizerFloodDivisor;
  int keyedFlooded = 0;
  uint64_t connects = 0;
  double rate = 0;
  ProcessFigures floodAlone;  // the flood's own cost: every keyed honest client adds a session's threads
  ProcessFigures peak;
  {
    BareConnectFlood::Options options;
    options.sources = flood.sources;
    options.target = hostAddress;
    options.port = started.base;
    options.connectsPerSecond = connectsPerSecond;
    options.maxHeld = maxFloodHeld;
    options.maxDuration = maxFloodDuration;
    options.host = host.pid();
    BareConnectFlood bare(options);
    std::this_thread::sleep_for(1s);  // the flood is under way (and the host's room full) before the first client
    floodAlone = bare.peak();
    keyedFlooded = keyedClients(hostAddress, started.base, started.key, flood.roundTrip, honestClients, &error);
    host.drainOutput();
    bare.stop();
    connects = bare.connects();
    rate = bare.rate();
    peak = bare.peak();
  }
  host.drainOutput();

  std::cout << flood.name << ": honest clients keyed " << keyedCalm << " of " << honestClients << " without the flood, "
            << keyedFlooded << " of " << honestClients << " with it (" << connects << " bare connections from "
            << flood.sources.size() << " addresses, " << int(rate) << " a second; client " << flood.roundTrip.count()
            << " ms away); threads before " << before.threads << ", peak under the flood alone " << floodAlone.threads
            << ", with the honest clients' sessions " << peak.threads << " (" << served.threads
            << " after the admitted device's session); RSS before " << before.rssKiB / 1024
            << " MiB, peak under the flood alone " << floodAlone.rssKiB / 1024 << " MiB, with the honest clients' sessions "
            << peak.rssKiB / 1024 << " MiB (" << served.rssKiB / 1024 << " MiB after the admitted device's session)"
            << "; load average " << loadAverage() << std::endl;
  for (const auto& [name, value] : {std::pair<const char*, int64_t>{"keyedWithoutFlood", keyedCalm},
                                    {"keyedUnderFlood", keyedFlooded},
                                    {"floodConnectsPerSecond", int64_t(rate)},
                                    {"threadsBefore", before.threads},
                                    {"threadsCalm", served.threads},
                                    {"threadsPeakFloodAlone", floodAlone.threads},
                                    {"threadsPeak", peak.threads},
                                    {"rssKiBBefore", before.rssKiB},
                                    {"rssKiBPeakFloodAlone", floodAlone.rssKiB},
                                    {"rssKiBPeak", peak.rssKiB}}) {
    ::testing::Test::RecordProperty(name, std::to_string(value));
  }

  EXPECT_EQ(keyedCalm, honestClients) << error << "\n" << host.output();
  EXPECT_GE(keyedFlooded, honestClients - 1) << error << "\n" << host.output();
  EXPECT_GE(rate, 0.8 * connectsPerSecond) << "the flood ran at its rate; load average " << loadAverage();
  // The bounds of a flood of connections that never speak: a waiting connection costs no thread and
  // little memory.
  EXPECT_TRUE(hostThreadsWithin("under the flood alone", floodAlone, served, 8));
  if (residentSetIsMeaningful) {
    EXPECT_LT(peak.rssKiB, served.rssKiB + 64 * 1024);
  }

  host.signal(SIGTERM);
  EXPECT_EQ(host.exitStatus(), 0) << host.output();
}

}  // namespace tavlo::endtoend
