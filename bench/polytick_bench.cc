// One dispatch pass of the shared ticker over a few dozen subscribers, and
// the heap allocations it makes (none expected).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "base/testing/counting_new.h"
#include "core/polytick/polytick.h"

namespace {

void BM_TickerDispatch(benchmark::State& state) {
  auto ticker = tq::polytick::NewManual();
  std::vector<std::shared_ptr<tq::polytick::Subscriber>> subs;
  for (int i = 0; i < state.range(0); ++i) {
    subs.push_back(ticker->Subscribe("task" + std::to_string(i)));
    subs.back()->C();
  }
  const tq::Time t = tq::FromUnix(1700000000);
  int64_t ticks = 0;
  const int64_t before = tq::testing::Allocations();
  for (auto _ : state) {
    ticker->Tick(t);  // nobody reads: every pass replaces a stale tick
    ++ticks;
  }
  state.counters["allocs/tick"] = static_cast<double>(tq::testing::Allocations() - before) / static_cast<double>(ticks);
  state.counters["dropped"] = static_cast<double>(ticker->Dropped());
  ticker->Stop();
}
BENCHMARK(BM_TickerDispatch)->Arg(10)->Arg(40);

}  // namespace
