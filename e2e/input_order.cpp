#include "e2e/input_order.hpp"

#include "protocol/message_types.hpp"
#include "protocol/packet_header.hpp"
#include "protocol/wire_error.hpp"

namespace vela {

namespace {

// The sealed sequence number of an input datagram; none for a keepalive or what is no input packet.
std::optional<uint32_t> inputSequenceOf(ByteView opened) {
  try {
    ByteReader reader(opened);
    const PacketHeader header = PacketHeader::decode(reader);
    if (header.channel != Channel::inputUnreliable || header.msgType == ControlType::flowBind) return std::nullopt;
    return header.seq;
  } catch (const WireError&) {
    return std::nullopt;
  }
}

bool isAfter(uint32_t seq, uint32_t than) { return static_cast<int32_t>(seq - than) > 0; }

}  // namespace

void InputOrder::delivered(ByteView opened) {
  const auto seq = inputSequenceOf(opened);
  if (!seq) return;
  std::lock_guard guard(mutex_);
  if (!newest_ || isAfter(*seq, *newest_)) newest_ = *seq;
}

bool InputOrder::provesNewer(ByteView opened) const {
  const auto seq = inputSequenceOf(opened);
  if (!seq) return false;
  std::lock_guard guard(mutex_);
  return newest_ && isAfter(*seq, *newest_);
}

}  // namespace vela
