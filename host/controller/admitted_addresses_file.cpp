#include "host/controller/admitted_addresses_file.hpp"

#include <algorithm>
#include <cstring>

namespace tavlo {

namespace {
constexpr size_t headerBytes = sizeof admittedAddressesMagic + 1;
constexpr size_t timeBytes = 8;
}  // namespace

bool isKeepableAddress(const std::string& address) {
  return !address.empty() && address.size() <= maxAddressBytes &&
         std::all_of(address.begin(), address.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

Bytes encodeAdmittedAddresses(const std::vector<AdmittedAddress>& oldestFirst) {
  Bytes bytes(admittedAddressesMagic, admittedAddressesMagic + sizeof admittedAddressesMagic);
  bytes.push_back(admittedAddressesVersion);
  for (const AdmittedAddress& entry : oldestFirst) {
    if (!isKeepableAddress(entry.address)) continue;
    for (size_t i = 0; i < timeBytes; ++i) bytes.push_back(uint8_t(entry.acceptedAtS >> (8 * i)));
    bytes.push_back(uint8_t(entry.address.size()));
    bytes.insert(bytes.end(), entry.address.begin(), entry.address.end());
  }
  return bytes;
}

DecodedAdmittedAddresses decodeAdmittedAddresses(ByteView bytes, size_t capacity) {
  DecodedAdmittedAddresses decoded;
  if (bytes.size() < headerBytes || std::memcmp(bytes.data(), admittedAddressesMagic, sizeof admittedAddressesMagic) != 0) {
    decoded.fault = "to nie jest plik adresów przyjętych urządzeń";
    return decoded;
  }
  if (bytes[sizeof admittedAddressesMagic] != admittedAddressesVersion) {
    decoded.fault = "nieznana wersja " + std::to_string(bytes[sizeof admittedAddressesMagic]);
    return decoded;
  }
  size_t at = headerBytes;
  while (at < bytes.size()) {
    if (bytes.size() - at < timeBytes + 1) {
      decoded.fault = "plik urwany w połowie wpisu";
      break;
    }
    AdmittedAddress entry;
    for (size_t i = 0; i < timeBytes; ++i) entry.acceptedAtS |= uint64_t(bytes[at + i]) << (8 * i);
    const size_t length = bytes[at + timeBytes];
    at += timeBytes + 1;
    if (bytes.size() - at < length) {
      decoded.fault = "plik urwany w połowie wpisu";
      break;
    }
    entry.address.assign(reinterpret_cast<const char*>(bytes.data() + at), length);
    at += length;
    if (!isKeepableAddress(entry.address)) {
      decoded.fault = "wpis, który nie jest adresem";
      break;
    }
    decoded.oldestFirst.push_back(std::move(entry));
  }
  // The newest are kept, as the memory would have kept them.
  if (decoded.oldestFirst.size() > capacity)
    decoded.oldestFirst.erase(decoded.oldestFirst.begin(),
                              decoded.oldestFirst.end() - static_cast<std::ptrdiff_t>(capacity));
  return decoded;
}

}  // namespace tavlo
