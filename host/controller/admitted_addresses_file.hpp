#pragma once
// The addresses admitted devices were accepted from, as the host keeps them between runs: "TVAA" and a
// version byte (1), then per address, oldest first, the Unix time of its last acceptance (8 bytes,
// little-endian), its length (1 byte) and its text (printable ASCII, at most maxAddressBytes). A file cut
// short loses only its last entry.
//
// What is read is input like any other: a file of another kind, one cut short or one with a bad entry
// yields the entries before the fault and says what was wrong, never more than `capacity` (the newest).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/bytes.hpp"

namespace tavlo {

inline constexpr char admittedAddressesMagic[4] = {'T', 'V', 'A', 'A'};
inline constexpr uint8_t admittedAddressesVersion = 1;
inline constexpr size_t maxAddressBytes = 64;

struct AdmittedAddress {
  std::string address;
  uint64_t acceptedAtS = 0;  // Unix time
  bool operator==(const AdmittedAddress&) const = default;
};

// Whether `address` can be kept: 1 to maxAddressBytes printable ASCII characters.
bool isKeepableAddress(const std::string& address);

// Entries that cannot be kept are left out.
Bytes encodeAdmittedAddresses(const std::vector<AdmittedAddress>& oldestFirst);

struct DecodedAdmittedAddresses {
  std::vector<AdmittedAddress> oldestFirst;  // at most `capacity`
  std::optional<std::string> fault;          // what was wrong with the bytes, if anything
};
DecodedAdmittedAddresses decodeAdmittedAddresses(ByteView bytes, size_t capacity);

}  // namespace tavlo
