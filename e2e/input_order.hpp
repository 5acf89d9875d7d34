#pragma once
// Which sealed input datagram no copy of an earlier one can be: the client numbers the datagrams of its
// unreliable input flow in order and seals the number with the rest, so one numbered after every input
// datagram the flow has delivered was sealed after them. A copy, from wherever it is sent, carries the
// number of the datagram it copies, never a newer one.
//
// Numbers compare as serial numbers (RFC 1982), as the session's filter compares them: of two, the one
// less than 2^31 ahead is the newer. Keepalives (the bare bind header, numbered 0) carry no input and
// count for nothing. A client that sends the same number every time, or starts its count again lower,
// proves nothing this way: its new source waits for the old one's silence, as before.
#include <cstdint>
#include <mutex>
#include <optional>

#include "protocol/byte_reader.hpp"

namespace vela {

class InputOrder {
 public:
  // `opened` (a packet opened under the session key) was delivered on the input flow.
  void delivered(ByteView opened);
  // Whether `opened` is an input datagram numbered after every one delivered; false before any was.
  bool provesNewer(ByteView opened) const;

 private:
  mutable std::mutex mutex_;
  std::optional<uint32_t> newest_;
};

}  // namespace vela
