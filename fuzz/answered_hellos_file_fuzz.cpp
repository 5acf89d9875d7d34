// Any bytes as the stored answered-hellos file: what is read is at most the memory's capacity of whole
// entries, and writing it again and reading that gives the same entries with no fault.
#include <cstdint>
#include <cstdlib>

#include "e2e/answered_hellos_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t capacity = 64;
  const auto decoded = vela::decodeAnsweredHellos(tavlo::ByteView(data, size), capacity);
  if (decoded.oldestFirst.size() > capacity) std::abort();
  const auto again = vela::decodeAnsweredHellos(vela::encodeAnsweredHellos(decoded.oldestFirst), capacity);
  if (again.fault || again.oldestFirst != decoded.oldestFirst) std::abort();
  return 0;
}
