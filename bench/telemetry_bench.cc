// Encoding throughput of both aggregator formats (observations per second,
// with the heap allocations per sample: none expected once warm), and the
// whole road of one vttablet /debug/vars document: JSON decode, derivation,
// binary datagrams, optionally onto a loopback UDP socket.
#include <benchmark/benchmark.h>

#include "agents/tq-vitess-metrics/debug_vars.h"
#include "base/gofmt.h"
#include "base/testing/counting_new.h"
#include "core/aggregator/client.h"
#include "core/aggregator/sender.h"
#include "port/fs.h"

namespace {

using namespace tq;

// Takes every datagram and drops it.
class NullClient : public aggregator::Client {
 public:
  std::string Addr() const override { return "null"; }
  Error Close() override { return Error(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Result<size_t> Write(std::string_view data) override {
    benchmark::DoNotOptimize(data.data());
    return data.size();
  }
};

// A sample shaped like a poll: dotted names of 20 to 50 bytes, mostly whole
// counters, some levels with fractions and microsecond timings.
telemetry::Sample MakeSample(int points) {
  telemetry::Sample s;
  s.Host = 1234567890123;
  s.Timestamp = ts::Ts(1700000000);
  for (int i = 0; i < points; ++i) {
    const uint8_t kind = i % 3 == 0 ? telemetry::kGauge : telemetry::kDerive;
    const double value = i % 5 == 0 ? 1234567.0 / (i + 3) : 1000.0 * i + 7;
    s.Put({Sprintf("host.status.metric_family_%d.detail_%d.tput", i % 13, i), value, kind});
  }
  return s;
}

template <class Writer>
void EncodeSample(benchmark::State& state) {
  NullClient client;
  aggregator::Counters counters;
  Writer w(&client, &counters);
  const telemetry::Sample s = MakeSample(static_cast<int>(state.range(0)));
  w.Send(s);  // warm the reused buffers
  const int64_t before = tq::testing::Allocations();
  for (auto _ : state) w.Send(s);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["allocs/sample"] =
      static_cast<double>(tq::testing::Allocations() - before) / static_cast<double>(state.iterations());
  state.counters["bytes/obs"] = static_cast<double>(counters.cntBytes) / static_cast<double>(counters.cntMetrics);
}

void BM_EncodeBinary(benchmark::State& state) { EncodeSample<aggregator::BinarySampleWriter>(state); }
void BM_EncodeText(benchmark::State& state) { EncodeSample<aggregator::TextSampleWriter>(state); }
BENCHMARK(BM_EncodeBinary)->Arg(100);
BENCHMARK(BM_EncodeText)->Arg(100);

std::string VttabletDocument() {
  return port::ReadFile(std::string(TQ_TESTDATA_DIR) + "/vttablet_vars_1.json").value_or("{}");
}

// One poll of a vttablet: decode, derive, self-metric, binary datagrams.
void VttabletPoll(benchmark::State& state, aggregator::Client& client) {
  const std::string doc = VttabletDocument();
  const vitess::Catalogue catalogue = vitess::VttabletCatalogue();
  const std::string self = aggregator::SelfMetricName("tq-vitess-metrics");
  aggregator::Counters counters;
  aggregator::BinarySampleWriter w(&client, &counters);
  vitess::PollState pollState;
  uint32_t t = 1700000000;
  for (auto _ : state) {
    const nlohmann::json vars = nlohmann::json::parse(doc);
    vitess::Poll p = vitess::pollDebugVars(catalogue, vars, pollState, 7, ts::Ts(t++));
    aggregator::AddSelfMetric(p.sample, self);
    w.Send(p.sample);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["datagrams/sample"] =
      static_cast<double>(counters.cntWrites) / static_cast<double>(state.iterations());
  state.counters["obs/sample"] = static_cast<double>(counters.cntMetrics) / static_cast<double>(state.iterations());
}

void BM_VttabletDocumentToDatagrams(benchmark::State& state) {
  NullClient client;
  VttabletPoll(state, client);
}
BENCHMARK(BM_VttabletDocumentToDatagrams);

// The same, with the datagrams sent to a loopback port nobody listens on.
void BM_VttabletDocumentToUdp(benchmark::State& state) {
  auto client = aggregator::NewClient("udp", "127.0.0.1:9");
  if (!client.ok()) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  VttabletPoll(state, **client);
}
BENCHMARK(BM_VttabletDocumentToUdp);

// Derivation alone, from an already decoded document.
void BM_VttabletDerive(benchmark::State& state) {
  const nlohmann::json vars = nlohmann::json::parse(VttabletDocument());
  const vitess::Catalogue catalogue = vitess::VttabletCatalogue();
  vitess::PollState pollState;
  for (auto _ : state) {
    vitess::Poll p = vitess::pollDebugVars(catalogue, vars, pollState, 7, ts::Ts(1700000000));
    benchmark::DoNotOptimize(p.sample.Points.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VttabletDerive);

}  // namespace
