// How many query-log lines a second the simulator writes: in process (the
// line writer alone), and as a reader of /debug/querylog over loopback HTTP
// receives them, unpaced and paced at 300,000 lines a second. A paced stream
// that could not keep up would lose lines and take longer than a second for
// its 300,000.
//
//   taskset -c 0,1 build/tools/vtsim/vtsim_bench
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>

#include "tools/vtsim/querylog.h"
#include "tools/vtsim/vtsim.h"

namespace tq::vtsim {
namespace {

constexpr const char* kKinds[] = {"vtgate", "vttablet"};

void BM_WriteLines(benchmark::State& state) {
  const bool tablet = state.range(0) == 1;
  QueryLogWriter writer({tablet ? ServerKind::kVttablet : ServerKind::kVtgate, false, false});
  const Time end = RealClock().Now();
  std::string chunk;
  uint64_t n = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    chunk.clear();
    for (int i = 0; i < 1000; ++i) writer.Append(n++, end, chunk);
    bytes += static_cast<int64_t>(chunk.size());
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetBytesProcessed(bytes);
  state.SetLabel(kKinds[tablet]);
}
BENCHMARK(BM_WriteLines)->Arg(0)->Arg(1);

// Args: lines per second (0: unpaced), server kind.
void BM_ReadStream(benchmark::State& state) {
  constexpr uint64_t kLines = 300000;
  Options o;
  o.kind = kKinds[state.range(1)];
  o.querylog_per_second = static_cast<int>(state.range(0));
  Simulator sim(o);
  if (Error err = sim.Start()) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  httplib::Client client("127.0.0.1", sim.port());
  int64_t bytes = 0;
  for (auto _ : state) {
    uint64_t lines = 0;
    (void)client.Get("/debug/querylog", [&](const char* data, size_t n) {
      lines += static_cast<uint64_t>(std::count(data, data + n, '\n'));
      bytes += static_cast<int64_t>(n);
      return lines < kLines;
    });
    if (lines < kLines) state.SkipWithError("the stream ended early");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
  state.SetBytesProcessed(bytes);
  state.SetLabel(o.kind + (o.querylog_per_second ? " paced" : " unpaced"));
  sim.Stop();
}
BENCHMARK(BM_ReadStream)
    ->Args({0, 0})
    ->Args({300000, 0})
    ->Args({0, 1})
    ->Args({300000, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tq::vtsim
