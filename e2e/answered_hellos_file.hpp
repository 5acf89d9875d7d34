#pragma once
// The answered hellos as the host keeps them between runs: "TVAH" and a version byte (1), then the
// 12-byte key of each hello (the start of its gate MAC), oldest first. Nothing else: the count is the
// length, so a file cut short loses only its newest entry, not the rest.
//
// The host appends each hello it answers, so a file may hold more entries than the memory (up to twice
// as many): the newest `capacity` are what it holds. What is read is input like any other: a file of
// another kind, or one cut short, yields what it holds intact and says what was wrong, never more.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_envelope.hpp"
#include "platform/runtime/bytes.hpp"

namespace vela {

inline constexpr char answeredHellosMagic[4] = {'T', 'V', 'A', 'H'};
inline constexpr uint8_t answeredHellosVersion = 1;
inline constexpr size_t answeredHellosHeaderBytes = sizeof answeredHellosMagic + 1;

Bytes encodeAnsweredHellos(const std::vector<E2EEnvelope::Nonce>& oldestFirst);

struct DecodedAnsweredHellos {
  std::vector<E2EEnvelope::Nonce> oldestFirst;  // at most `capacity`
  std::optional<std::string> fault;             // what was wrong with the bytes, if anything
};
DecodedAnsweredHellos decodeAnsweredHellos(ByteView bytes, size_t capacity);

}  // namespace vela
