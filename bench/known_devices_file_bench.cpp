// Reading the known devices' file, which the gate's worker and the main thread do whenever it changed:
// the largest list a file may hold (every entry a device of its own, or one device written over and
// over), and a file of 1 MiB of entries, which is refused by its count.
#include <benchmark/benchmark.h>

#include <string>

#include "host/controller/known_devices_file.hpp"

namespace tavlo {
namespace {

std::string listOf(size_t entries, size_t distinct) {
  std::string text = R"({"devices":[)";
  for (size_t i = 0; i < entries; ++i) {
    text += std::string(i ? "," : "") + R"({"key":"device-)" + std::to_string(i % distinct) +
            R"(","kind":"deviceId","name":"iPad","platform":"iPad","allowedAt":)" + std::to_string(1'700'000'000 + i) +
            "}";
  }
  return text + "]}";
}

void parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto read = parseDevicesFile(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), "k.json");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_DevicesFileOfDistinctEntries(benchmark::State& state) { parse(state, listOf(size_t(state.range(0)), size_t(state.range(0)))); }
BENCHMARK(BM_DevicesFileOfDistinctEntries)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_DevicesFileOfOneDeviceRepeated(benchmark::State& state) { parse(state, listOf(size_t(state.range(0)), 1)); }
BENCHMARK(BM_DevicesFileOfOneDeviceRepeated)->Arg(4096)->Unit(benchmark::kMillisecond);

// 1 MiB of short entries (about 62,000): refused for its count.
void BM_DevicesFileOfAMebibyteOfEntries(benchmark::State& state) {
  std::string text = R"({"devices":[)";
  for (size_t i = 0; text.size() < (1u << 20) - 32; ++i) text += std::string(i ? "," : "") + R"({"key":"d)" + std::to_string(i) + R"("})";
  parse(state, text + "]}");
}
BENCHMARK(BM_DevicesFileOfAMebibyteOfEntries)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavlo
