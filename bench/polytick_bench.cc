// One dispatch pass of the shared ticker over a few dozen subscribers, and
// the heap allocations it makes (none expected).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/polytick/polytick.h"

namespace {
std::atomic<int64_t> g_allocations{0};
}  // namespace

// Counting replacements of the global allocation functions; the pairing of
// malloc and free inside them is deliberate.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
  const int64_t before = g_allocations.load();
  for (auto _ : state) {
    ticker->Tick(t);  // nobody reads: every pass replaces a stale tick
    ++ticks;
  }
  state.counters["allocs/tick"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(ticks);
  state.counters["dropped"] = static_cast<double>(ticker->Dropped());
  ticker->Stop();
}
BENCHMARK(BM_TickerDispatch)->Arg(10)->Arg(40);

}  // namespace
