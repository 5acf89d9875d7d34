#include "e2e/answered_hellos_file.hpp"

#include <algorithm>
#include <cstring>

namespace vela {

Bytes encodeAnsweredHellos(const std::vector<E2EEnvelope::Nonce>& oldestFirst) {
  Bytes bytes(answeredHellosMagic, answeredHellosMagic + sizeof answeredHellosMagic);
  bytes.push_back(answeredHellosVersion);
  bytes.reserve(bytes.size() + oldestFirst.size() * sizeof(E2EEnvelope::Nonce));
  for (const auto& key : oldestFirst) bytes.insert(bytes.end(), key.begin(), key.end());
  return bytes;
}

DecodedAnsweredHellos decodeAnsweredHellos(ByteView bytes, size_t capacity) {
  DecodedAnsweredHellos decoded;
  if (bytes.size() < answeredHellosHeaderBytes ||
      std::memcmp(bytes.data(), answeredHellosMagic, sizeof answeredHellosMagic) != 0) {
    decoded.fault = "to nie jest plik odpowiedzianych powitań";
    return decoded;
  }
  if (bytes[sizeof answeredHellosMagic] != answeredHellosVersion) {
    decoded.fault = "nieznana wersja " + std::to_string(bytes[sizeof answeredHellosMagic]);
    return decoded;
  }
  constexpr size_t entryBytes = sizeof(E2EEnvelope::Nonce);
  const size_t body = bytes.size() - answeredHellosHeaderBytes;
  size_t count = body / entryBytes;
  if (body % entryBytes != 0) decoded.fault = "plik urwany w połowie wpisu";
  size_t first = 0;
  // The host appends to the file and writes it anew only at twice the capacity: more entries than the
  // memory holds are no fault. The newest are kept, as the memory would have kept them.
  if (count > capacity) first = count - capacity;
  decoded.oldestFirst.resize(count - first);
  for (size_t i = first; i < count; ++i)
    std::memcpy(decoded.oldestFirst[i - first].data(), bytes.data() + answeredHellosHeaderBytes + i * entryBytes,
                entryBytes);
  return decoded;
}

}  // namespace vela
