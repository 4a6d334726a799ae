// Insertion into the streaming quantile estimator: latencies in nanoseconds
// (log-normal around 1 ms), as the query metrics feed it.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/stats/quantile/quantile.h"

namespace {

void BM_QuantileInsert(benchmark::State& state) {
  const double epsilon = state.range(0) == 0 ? 0.01 : 0.001;
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> latency(13.8, 1.2);
  std::vector<double> values(1 << 16);
  for (double& v : values) v = latency(rng);
  tq::quantile::Stream s = tq::quantile::NewTargeted(epsilon, {0.99});
  size_t i = 0;
  for (auto _ : state) {
    s.Insert(values[i]);
    i = (i + 1) & (values.size() - 1);
  }
  benchmark::DoNotOptimize(s.Query(0.99));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(epsilon == 0.01 ? "epsilon 0.01" : "epsilon 0.001");
}
BENCHMARK(BM_QuantileInsert)->Arg(0)->Arg(1);

// The query metrics' pattern: a few thousand values a second, then the
// 0.99 quantile and a reset.
void BM_QuantileSecond(benchmark::State& state) {
  const auto per_second = static_cast<size_t>(state.range(0));
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> latency(13.8, 1.2);
  std::vector<double> values(per_second);
  for (double& v : values) v = latency(rng);
  tq::quantile::Stream s = tq::quantile::NewTargeted(0.01, {0.99});
  for (auto _ : state) {
    for (double v : values) s.Insert(v);
    benchmark::DoNotOptimize(s.Query(0.99));
    s.Reset();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(per_second));
}
BENCHMARK(BM_QuantileSecond)->Arg(300)->Arg(3000);

}  // namespace
