// Membership sketch operations on a sketch sized for the number of distinct
// keys it sees, with keys spread like query identifiers (uniform 64-bit).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/stats/sketch/lastseen32.h"
#include "core/stats/sketch/lastseen32p.h"
#include "core/stats/sketch/set.h"

namespace {

// The fixed seed yields the same sequence on each call, so the benchmarks see identical keys; the
// 7500 keys are the first 7500 of the 1000000.
std::vector<uint64_t> Keys(size_t n) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> keys(n);
  for (uint64_t& k : keys) k = rng();
  return keys;
}

void BM_SetUpdate(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<uint64_t> keys = Keys(n);
  auto sketch = tq::set::NewSketch(static_cast<int64_t>(n));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sketch->Update(keys[i]));
    // Wraps by comparison, which keeps a division out of the timed loop. From the second pass on,
    // each update repeats a key already given to the sketch.
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetUpdate)->Arg(7500)->Arg(1000000);

void BM_LastSeen32pLookupAndUpdate(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<uint64_t> keys = Keys(n);
  auto sketch = tq::lastseen32p::NewSketch(static_cast<int64_t>(n));
  size_t i = 0;
  uint32_t t = 1700000000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sketch->LookupAndUpdate(keys[i], t));
    if (++i == n) {
      i = 0;
      // Time advances once per pass over the keys: a key passed with 1700000000 in the first pass
      // comes with 1700000001 in the second.
      ++t;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LastSeen32pLookupAndUpdate)->Arg(7500)->Arg(1000000);

void BM_LastSeen32LookupAndRecord(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<uint64_t> keys = Keys(n);
  auto sketch = tq::lastseen32::NewSketch(static_cast<int64_t>(n));
  size_t i = 0;
  uint32_t t = 1700000000;
  for (auto _ : state) {
    // Lookup must precede Record, or it would query a key just recorded at t. The pair counts as
    // one item.
    benchmark::DoNotOptimize(sketch->Lookup(keys[i]));
    sketch->Record(keys[i], t);
    if (++i == n) {
      i = 0;
      ++t;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LastSeen32LookupAndRecord)->Arg(7500)->Arg(1000000);

}  // namespace
