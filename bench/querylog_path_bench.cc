// The query path of off-host mode on one core, stage by stage: the bytes of
// the /debug/querylog stream cut into lines, each line split at its
// tabs and decoded (times, durations, the sample rebuilt from its bind
// variables, the digest and its identifier), and the event counted in the
// per-second query families. The lines are a busy vtgate's, as the simulator
// writes them (about 300 statements, most with bind variables, some with
// comment tags) at 300,000 lines a second of log time.
//
//   BM_Split     bytes (in reads of kReadBytes) -> lines
//   BM_Rebuild   sample rebuild + digest alone (SampleBuilder)
//   BM_Decode    line -> event (the dispatcher; includes the rebuild)
//   BM_Families  event -> family sums (a tick every 300,000 events)
//   BM_Path      all of it, in one thread: tags off (0), tags on (1), and
//                tags on with the sample capture's work (2)
//   BM_DigestKnown   one offer of a known identifier to the digest queue
//   BM_Capture   event -> digest offer, filter chain, sample (SampleCapture)
//   BM_TagProcessor  one tag through the tag processor, handed over from
//                another thread as the metrics task does
//
// Each reports lines per second and allocations per line in the steady state.
//
//   taskset -c 0 build/bench/querylog_path_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "agents/dbagent/query_metrics.h"
#include "agents/dbagent/sample_stats.h"
#include "agents/dbagent/tags.h"
#include "agents/queries/digest_queue.h"
#include "agents/tq-vitess-metrics/querylog.h"
#include "base/testing/counting_new.h"
#include "tools/vtsim/querylog.h"

namespace {

using namespace tq;
using tq::vitess::Dispatcher;

constexpr size_t kLines = 1 << 16;
constexpr int64_t kLinesPerSecond = 300'000;

// The stream: kLines lines ending 1/300,000 s apart, as one byte string.
const std::string& Stream() {
  static const std::string bytes = [] {
    vtsim::QueryLogWriter writer({vtsim::ServerKind::kVtgate, false, false});
    const Time start = RealClock().Now();
    std::string out;
    for (uint64_t n = 0; n < kLines; ++n) {
      writer.Append(n, start + std::chrono::nanoseconds(static_cast<int64_t>(n) * 1'000'000'000 / kLinesPerSecond),
                    out);
    }
    return out;
  }();
  return bytes;
}

std::vector<std::string_view> Lines() {
  std::vector<std::string_view> out;
  const std::string& s = Stream();
  for (size_t at = 0; at < s.size();) {
    const size_t lf = s.find('\n', at);
    out.push_back(std::string_view(s).substr(at, lf + 1 - at));
    at = lf + 1;
  }
  return out;
}

// Cuts `bytes` into lines the way the reader does (reads of kReadBytes),
// handing each to `take`.
template <class Take>
void Split(std::string_view bytes, Take&& take) {
  struct Sink : vitess::LineSink {
    explicit Sink(Take& t) : take(t) {}
    bool Line(std::string_view line) override {
      take(line);
      return true;
    }
    Take& take;
  } sink(take);
  vitess::LineSplitter splitter;
  for (size_t at = 0; at < bytes.size(); at += vitess::kReadBytes) {
    (void)splitter.Feed(bytes.substr(at, vitess::kReadBytes), sink);
  }
}

// Counts allocations over the timed loop.
struct AllocCounter {
  int64_t base = testing::ThreadAllocations();
  void Report(benchmark::State& state, int64_t lines) const {
    state.SetItemsProcessed(lines);
    state.counters["allocs/line"] =
        static_cast<double>(testing::ThreadAllocations() - base) / static_cast<double>(lines);
  }
};

void BM_Split(benchmark::State& state) {
  const std::string& s = Stream();
  int64_t lines = 0;
  AllocCounter allocs;
  for (auto _ : state) {
    Split(s, [&](std::string_view) { ++lines; });
  }
  allocs.Report(state, lines);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Split);

void BM_Rebuild(benchmark::State& state) {
  // The SQL (field 12) and the bind variables (field 13) of every line.
  std::vector<std::pair<std::string, std::string>> in;
  for (std::string_view line : Lines()) {
    std::vector<std::string_view> f;
    for (size_t at = 0;;) {
      const size_t tab = line.find('\t', at);
      f.push_back(line.substr(at, tab - at));
      if (tab == std::string_view::npos) break;
      at = tab + 1;
    }
    std::string_view sql = f[12];
    sql = sql.substr(1, sql.size() - 2);
    in.emplace_back(std::string(sql), std::string(f[13]));
  }
  vitess::SampleBuilder builder;
  vitess::SampleAndDigest out;
  for (const auto& [sql, bind] : in) builder.Build(sql, bind, out);
  size_t i = 0;
  AllocCounter allocs;
  for (auto _ : state) {
    const auto& [sql, bind] = in[i++ % in.size()];
    builder.Build(sql, bind, out);
    benchmark::DoNotOptimize(out);
  }
  allocs.Report(state, static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Rebuild);

void BM_Decode(benchmark::State& state) {
  const std::vector<std::string_view> lines = Lines();
  Dispatcher dispatcher(false);
  size_t i = 0;
  for (size_t k = 0; k < lines.size(); ++k) (void)dispatcher.Decode(lines[k]);  // the hour cache, the digests' tables
  AllocCounter allocs;
  for (auto _ : state) benchmark::DoNotOptimize(dispatcher.Decode(lines[i++ % lines.size()]));
  allocs.Report(state, static_cast<int64_t>(state.iterations()));
  if (dispatcher.Undecodable() != 0) state.SkipWithError("lines not read");
}
BENCHMARK(BM_Decode);

// The metrics state of the agent's defaults, warmed up: every family of the
// line set exists and its estimator has grown.
struct Metrics {
  explicit Metrics(bool tags)
      : queue(dbagent::kTagQueueBatches), metrics(Settings(tags), {}, tags ? &queue : nullptr, nullptr) {}
  static dbagent::MetricsSettings Settings(bool tags) {
    dbagent::MetricsSettings s;
    s.disableTagging = !tags;
    return s;
  }
  // The tags go as the metrics task hands them over, once a batch of events.
  void Add(const query::QueryEvent& e) {
    metrics.Add(e);
    if (++added % 1024 == 0) metrics.FlushTags();
    if (added % kLinesPerSecond == 0) Tick();
  }
  void Tick() {
    metrics.FlushTags();
    (void)metrics.Tick(FromUnix(++second));
    dbagent::TagBatch t;
    while (queue.TryRecv(&t) == ChanStatus::kOk) {
    }
  }
  dbagent::TagQueue queue;
  dbagent::QueryMetrics metrics;
  int64_t added = 0;
  int64_t second = 1'700'000'000;
};

void BM_Families(benchmark::State& state) {
  std::vector<std::shared_ptr<vitess::vitessQueryEvent>> events;
  Dispatcher dispatcher(false);
  for (std::string_view line : Lines()) events.push_back(dispatcher.Decode(line));
  Metrics m(false);
  for (const auto& e : events) m.Add(*e);
  m.Tick();
  size_t i = 0;
  AllocCounter allocs;
  for (auto _ : state) m.Add(*events[i++ % events.size()]);
  allocs.Report(state, static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Families);

// Never posts: its sender gets no tick.
struct NoApi : queries::ApiClient {
  api_client::Reply BulkCreate(const std::vector<api_client::Query>&) override { return {}; }
};

// The sample capture of the agent's defaults with its digest queue, and a
// sample queue emptied as the uploader would.
struct Capture {
  Capture()
      : digests(*queries::NewDigestQueue(2000, 20000, 0, std::make_shared<NoApi>(), &ticks,
                                         [done = senderDone] { done->Close(); })),
        samples(dbagent::kSampleQueueSize),
        capture(*dbagent::SampleCapture::New(digests.get(), &samples, nullptr, false, {})) {}
  ~Capture() {
    digests->Close();
    ticks.Close();
    (void)senderDone->Recv();  // the sender borrows `ticks`
  }
  void Take(const query::QueryEvent& e) {
    capture->Take(e);
    if (samples.Waiting() == 0 && ++taken % 1024 == 0) {
      dbagent::SampleRef s;
      while (samples.TryRecv(&s) == ChanStatus::kOk) {
      }
    }
  }
  polytick::TickChan ticks{0};
  std::shared_ptr<Signal> senderDone = MakeSignal();
  std::shared_ptr<queries::DigestQueue> digests;
  dbagent::SampleQueue samples;
  std::unique_ptr<dbagent::SampleCapture> capture;
  int64_t taken = 0;
};

void BM_Path(benchmark::State& state) {
  const bool tags = state.range(0) != 0;
  const bool sampling = state.range(0) == 2;
  const std::string& s = Stream();
  Dispatcher dispatcher(false);
  Metrics m(tags);
  Capture c;
  const auto run = [&] {
    int64_t n = 0;
    Split(s, [&](std::string_view line) {
      if (auto e = dispatcher.Decode(line)) {
        m.Add(*e);
        if (sampling) c.Take(*e);
      }
      ++n;
    });
    return n;
  };
  (void)run();
  int64_t lines = 0;
  AllocCounter allocs;
  for (auto _ : state) lines += run();
  allocs.Report(state, lines);
  state.SetLabel(sampling ? "tags on, samples and digests" : tags ? "tags on" : "tags off");
}
BENCHMARK(BM_Path)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

std::vector<std::shared_ptr<vitess::vitessQueryEvent>> Events() {
  std::vector<std::shared_ptr<vitess::vitessQueryEvent>> events;
  Dispatcher dispatcher(false);
  for (std::string_view line : Lines()) {
    if (auto e = dispatcher.Decode(line)) events.push_back(e);
  }
  return events;
}

void BM_DigestKnown(benchmark::State& state) {
  Capture c;
  const auto events = Events();
  for (const auto& e : events) (void)c.digests->QueueQueryDigest(e->QueryID(), 0, "", e->Digest(), {});
  size_t i = 0;
  for (auto _ : state) {
    const auto& e = events[i++ % events.size()];
    if (c.digests->QueueQueryDigest(e->QueryID(), 0, "", e->Digest(), {}) != queries::StatusKnown) {
      state.SkipWithError("not known");
      break;
    }
  }
}
BENCHMARK(BM_DigestKnown);

void BM_Capture(benchmark::State& state) {
  Capture c;
  const auto events = Events();
  for (const auto& e : events) c.Take(*e);
  size_t i = 0;
  AllocCounter allocs;
  for (auto _ : state) c.Take(*events[i++ % events.size()]);
  allocs.Report(state, static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Capture);

// Tags as the metrics task offers them: the database, user and caller of each
// event and its comment tags, mostly repeats of what was sent before, handed
// over from another thread in batches of 1024.
void BM_TagProcessor(benchmark::State& state) {
  std::vector<dbagent::QueryTag> tags;
  for (const auto& e : Events()) {
    tags.push_back({e->QueryID(), "user", std::string(e->User())});
    for (const digest::Tag& t : e->Tags()) tags.push_back({e->QueryID(), t.Name, t.Value});
  }
  dbagent::TagQueue queue(dbagent::kTagQueueBatches);
  polytick::TickChan ticks(1);
  telemetry::Queue samples(telemetry::kQueueCapacity);
  std::thread processor([&] { dbagent::ProcessTags(&queue, &ticks, nullptr, nullptr, "bench", &samples, {}); });
  size_t i = 0;
  for (auto _ : state) {
    dbagent::TagBatch batch;
    for (int k = 0; k < 1024; ++k) batch.push_back(tags[i++ % tags.size()]);
    (void)queue.Send(std::move(batch));
  }
  queue.Close();
  processor.join();
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_TagProcessor);

}  // namespace
