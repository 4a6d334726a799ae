// Hand-off of values between two tasks through one bounded queue.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/chan.h"

namespace {

// Times a producer thread sending 200000 integers while the benchmark's own thread sums them until
// the closed queue runs dry; each round needs a new queue because the producer closes it.
void BM_ChanHandOff(benchmark::State& state) {
  const size_t cap = static_cast<size_t>(state.range(0));
  int64_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tq::Chan<int64_t> ch(cap);
    constexpr int64_t kCount = 200000;
    state.ResumeTiming();
    std::thread producer([&] {
      for (int64_t i = 0; i < kCount; ++i) ch.Send(i);
      ch.Close();
    });
    int64_t sum = 0;
    while (std::optional<int64_t> v = ch.Recv()) sum += *v;
    producer.join();
    benchmark::DoNotOptimize(sum);
    messages += kCount;
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
// Wall time is used because the producer's work falls outside the main thread's CPU time.
BENCHMARK(BM_ChanHandOff)->Arg(0)->Arg(1)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
