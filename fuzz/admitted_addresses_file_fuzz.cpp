// Any bytes as the stored file of admitted devices' addresses: what is read is at most the memory's
// capacity of addresses that can be kept, and writing it again and reading that gives the same entries
// with no fault.
#include <cstdint>
#include <cstdlib>

#include "host/controller/admitted_addresses_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t capacity = 16;
  const auto decoded = tavlo::decodeAdmittedAddresses(tavlo::ByteView(data, size), capacity);
  if (decoded.oldestFirst.size() > capacity) std::abort();
  for (const auto& entry : decoded.oldestFirst)
    if (!tavlo::isKeepableAddress(entry.address)) std::abort();
  const auto again = tavlo::decodeAdmittedAddresses(tavlo::encodeAdmittedAddresses(decoded.oldestFirst), capacity);
  if (again.fault || again.oldestFirst != decoded.oldestFirst) std::abort();
  return 0;
}
