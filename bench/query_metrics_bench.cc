// The per-event work of the per-second query metrics (SampleMetrics): one
// busy server's events over 300 query identifiers, 200 users, 100 verbs,
// 20 databases and 50 client addresses, with and without comment tags. A
// tick of the event clock ends every 3000 events (a second at 3000 queries
// per second); ticks and the draining of the tag queue are left out of the
// measurement, as are their allocations.
//
//   taskset -c 1 build/bench/query_metrics_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "agents/dbagent/query_metrics.h"
#include "agents/dbagent/test_event.h"
#include "base/testing/counting_new.h"

namespace {

using tq::dbagent::QueryMetrics;
using tq::dbagent::TestEvent;

constexpr int kEventsPerSecond = 3000;

std::string Name(const char* format, int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, n);
  return buf;
}

std::vector<TestEvent> Events(bool tags) {
  std::mt19937_64 rng(11);
  std::lognormal_distribution<double> latency(13.8, 1.2);  // nanoseconds, around 1 ms
  std::vector<TestEvent> events(300);
  for (int i = 0; i < static_cast<int>(events.size()); ++i) {
    TestEvent& e = events[i];
    e.id = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(i + 1);
    e.duration = std::chrono::nanoseconds(static_cast<int64_t>(latency(rng)));
    e.database = Name("customer_orders_shard_%d", i % 20);  // longer than a short string
    e.user = Name("app_user_%d", i % 200);
    e.verb = Name("verb%d", i % 100);
    e.origin = Name("10.0.1.%d:51234", i % 50);
    e.sentRows = static_cast<uint64_t>(i % 7);
    e.examinedRows = static_cast<uint64_t>(i % 13);
    if (i % 100 == 0) e.error = "VT_UNKNOWN";
    if (tags) e.tags = {{"app", Name("web%d", i % 10)}, {"route", Name("checkout_%d", i % 20)}};
  }
  return events;
}

// The real clocks, with the wall clock moved on at will: the tag-rate
// detector is primed (and the tag families written) after three minutes of
// wall time, the steady state of a running agent.
class LaterClock final : public tq::Clock {
 public:
  tq::Time Now() const override { return tq::RealClock().Now() + ahead; }
  tq::SteadyTime Monotonic() const override { return tq::RealClock().Monotonic(); }
  std::chrono::seconds ahead{0};
};

// One metrics state per variant, kept across the benchmark's runs: the
// warm-up (every family created, its estimator's buffer grown) is done once.
struct Fixture {
  explicit Fixture(bool tags)
      : settings(Settings(tags, &clock)),
        queue(tq::dbagent::kTagQueueBatches),
        metrics(settings, {}, tags ? &queue : nullptr, nullptr),
        events(Events(tags)) {
    clock.ahead = std::chrono::minutes(4);
    for (int s = 0; s < 2000; ++s) {
      for (int k = 0; k < kEventsPerSecond; ++k) Add();
      EndSecond();
    }
  }
  static tq::dbagent::MetricsSettings Settings(bool tags, const tq::Clock* clock) {
    tq::dbagent::MetricsSettings s;
    s.disableTagging = !tags;
    s.clock = clock;
    return s;
  }
  // One event; the tags go as the metrics task hands them over, once a
  // batch of events.
  void Add() {
    metrics.Add(events[i++ % events.size()]);
    if (i % 1024 == 0) metrics.FlushTags();
  }
  void EndSecond() {
    metrics.FlushTags();
    (void)metrics.Tick(tq::FromUnix(++second));
    tq::dbagent::TagBatch t;
    while (queue.TryRecv(&t) == tq::ChanStatus::kOk) {
    }
  }

  LaterClock clock;
  tq::dbagent::MetricsSettings settings;
  tq::dbagent::TagQueue queue;
  QueryMetrics metrics;
  std::vector<TestEvent> events;
  int64_t second = 1'700'000'000;
  size_t i = 0;
};

void BM_QueryMetricsEvents(benchmark::State& state) {
  const bool tags = state.range(0) != 0;
  static Fixture* fixtures[2] = {};
  if (fixtures[tags] == nullptr) fixtures[tags] = new Fixture(tags);
  Fixture& f = *fixtures[tags];

  int64_t allocs = 0;
  int64_t base = tq::testing::ThreadAllocations();
  for (auto _ : state) {
    f.Add();
    if (f.i % kEventsPerSecond == 0) {
      state.PauseTiming();
      allocs += tq::testing::ThreadAllocations() - base;
      f.EndSecond();
      base = tq::testing::ThreadAllocations();
      state.ResumeTiming();
    }
  }
  allocs += tq::testing::ThreadAllocations() - base;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["allocs/event"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.SetLabel(tags ? "tags on" : "tags off");
}
BENCHMARK(BM_QueryMetricsEvents)->Arg(0)->Arg(1);

}  // namespace
