// What one keyed connection's share of its address's UDP flow costs while many others hold one: a flood at
// an admitted device's own address keeps about a thousand keyed connections (the keyed rooms, the refused
// ones in their pause) and opens and closes a thousand a second, each with a share of the same three
// flows. A share made and closed must not cost in proportion to the others:
//   BM_SharedFlowShareOpenedAndClosedAmongOthers/N  one share made, forwarded and closed while N others are held.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "tests/transport/fake_flow.hpp"
#include "transport/shared_flow.hpp"

namespace vela {
namespace {

void BM_SharedFlowShareOpenedAndClosedAmongOthers(benchmark::State& state) {
  auto flow = std::make_shared<testkit::FakeFlow>();
  auto shared = SharedFlow::create(flow, 4);
  std::vector<std::shared_ptr<ForwardableFlow>> others;
  for (int64_t i = 0; i < state.range(0); ++i) {
    others.push_back(shared->share());
    others.back()->forwardTo({[](Bytes&&) {}, [] {}});
  }
  for (auto _ : state) {
    auto share = shared->share();
    share->forwardTo({[](Bytes&&) {}, [] {}});
    share->close();
  }
  state.counters["held"] = double(shared->shareCount());
}

BENCHMARK(BM_SharedFlowShareOpenedAndClosedAmongOthers)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vela
