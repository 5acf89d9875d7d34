#include "transport/returning_flow_sources.hpp"

#include <charconv>

#include "transport/peer_address_key.hpp"

namespace vela {

std::optional<uint16_t> ReturningFlowSources::portOf(const std::string& remote) {
  const size_t colon = remote.rfind(':');
  if (colon == std::string::npos || colon + 1 >= remote.size()) return std::nullopt;
  // "[v6]:port" or "a.b.c.d:port"; a bare IPv6 address has colons but no port.
  if (remote.front() == '[' ? remote[colon - 1] != ']' : remote.find(':') != colon) return std::nullopt;
  uint32_t port = 0;
  const char* end = remote.data() + remote.size();
  auto [at, error] = std::from_chars(remote.data() + colon + 1, end, port);
  if (error != std::errc() || at != end || port > 65535) return std::nullopt;
  return uint16_t(port);
}

void ReturningFlowSources::turnEpochs(Ports& ports, uint64_t nowUs) {
  if (nowUs < ports.epochStartUs + epochUs) return;
  const bool lastEpochSeen = nowUs < ports.epochStartUs + 2 * epochUs;
  for (size_t slot = 0; slot < slots; ++slot) {
    if (lastEpochSeen) {
      ports.previous[slot] = ports.current[slot];
    } else {
      ports.previous[slot].reset();
    }
    ports.current[slot].reset();
  }
  ports.epochStartUs = nowUs;
}

ReturningFlowSources::Ports& ReturningFlowSources::portsOf(const std::string& ip, uint64_t nowUs) {
  if (auto it = byAddress_.find(ip); it != byAddress_.end()) return *it->second;
  std::unique_ptr<Ports> ports;
  if (byAddress_.size() >= addressCap) {
    auto stalest = byAddress_.begin();
    for (auto it = byAddress_.begin(); it != byAddress_.end(); ++it)
      if (it->second->lastSeenUs < stalest->second->lastSeenUs) stalest = it;
    ports = std::move(stalest->second);  // reused, not allocated anew for every address of a flood
    byAddress_.erase(stalest);
    for (auto* epoch : {&ports->current, &ports->previous})
      for (auto& seen : *epoch) seen.reset();
  } else {
    ports = std::make_unique<Ports>();
  }
  ports->epochStartUs = nowUs;
  return *byAddress_.emplace(ip, std::move(ports)).first->second;
}

bool ReturningFlowSources::noteFlow(const std::string& remote, size_t slot, uint64_t nowUs) {
  const std::optional<uint16_t> port = portOf(remote);
  if (!port || slot >= slots) return false;
  Ports& ports = portsOf(ipPart(remote), nowUs);
  turnEpochs(ports, nowUs);
  ports.lastSeenUs = nowUs;
  const bool returning = ports.current[slot].test(*port) || ports.previous[slot].test(*port);
  ports.current[slot].set(*port);
  return returning;
}

}  // namespace vela
