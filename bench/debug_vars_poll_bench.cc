// One poll of the debug-variables poller, whole: fetch /debug/vars of a
// vtgate-shaped document (35 KB, served by the simulator on loopback),
// decode what the catalogue reads, derive the metrics, and send them as
// binary datagrams to a loopback UDP port. Against it, in the same run, the
// way polls went before: the body read through a streaming request (a
// transfer task, so a thread, per request) and decoded whole. And the work
// after the fetch alone, both ways.
#include <benchmark/benchmark.h>

#include "agents/tq-vitess-metrics/connect.h"
#include "agents/tq-vitess-metrics/debug_vars.h"
#include "core/aggregator/client.h"
#include "core/aggregator/sender.h"
#include "tools/vtsim/vtsim.h"
#include "xnet/http.h"

namespace {

using namespace tq;

struct Fixture {
  Fixture() : sim(vtsim::Options{}) {
    if (Error err = sim.Start()) std::abort();
    address = "127.0.0.1:" + std::to_string(sim.port());
    client = *vitess::NewVitessDB(address);
    udp = std::move(*aggregator::NewClient("udp", "127.0.0.1:9"));
  }
  vtsim::Simulator sim;
  std::string address;
  std::shared_ptr<vitess::vitessDB> client;
  std::unique_ptr<aggregator::Client> udp;
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

// Decode, derive and send one document: what a poll does after the fetch.
class Poller {
 public:
  Poller() : writer_(F().udp.get(), &counters_) {}
  // As the poller decodes: only what the catalogue reads.
  void Use(std::string_view text) { Send(*decoder_.Decode(text)); }
  // As every variable was decoded before.
  void UseWhole(std::string_view text) { Send(nlohmann::json::parse(text)); }
  double Observations() const { return static_cast<double>(counters_.cntMetrics); }

 private:
  void Send(const nlohmann::json& vars) {
    vitess::Poll p = vitess::pollDebugVars(catalogue_, vars, state_, 7, ts::Ts(t_++));
    aggregator::AddSelfMetric(p.sample, self_);
    writer_.Send(p.sample);
  }
  const vitess::Catalogue catalogue_ = vitess::VtgateCatalogue();
  const vitess::DebugVarsDecoder decoder_{catalogue_};
  const std::string self_ = aggregator::SelfMetricName("tq-vitess-metrics");
  aggregator::Counters counters_;
  aggregator::BinarySampleWriter writer_;
  vitess::PollState state_;
  uint32_t t_ = 1700000000;
};

void BM_Poll(benchmark::State& state) {
  Poller poller;
  for (auto _ : state) {
    Result<std::string> text = F().client->StringRequest("/debug/vars");
    if (!text.ok()) {
      state.SkipWithError(text.error().message().c_str());
      return;
    }
    poller.Use(*text);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["obs/poll"] = poller.Observations() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Poll)->UseRealTime();

// The baseline: the body read through a stream and decoded whole.
void BM_PollAsBefore(benchmark::State& state) {
  Poller poller;
  xnet::HttpRequest req;
  req.url = "http://" + F().address + "/debug/vars";
  req.cancel = MakeSignal();
  for (auto _ : state) {
    Result<std::unique_ptr<xnet::ResponseStream>> s = xnet::DefaultTransport().Stream(req);
    if (!s.ok()) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    std::string body;
    char buf[16384];
    for (;;) {
      Result<size_t> n = (*s)->Read(buf, sizeof buf);
      if (!n.ok()) break;
      body.append(buf, *n);
    }
    (*s)->Close();
    poller.UseWhole(body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PollAsBefore)->UseRealTime();

// Decode, derive and send alone, from the text of one document.
void BM_AfterTheFetch(benchmark::State& state) {
  const std::string doc = F().sim.DebugVars(600);
  Poller poller;
  for (auto _ : state) poller.Use(doc);
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes/doc"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_AfterTheFetch);

void BM_AfterTheFetchAsBefore(benchmark::State& state) {
  const std::string doc = F().sim.DebugVars(600);
  Poller poller;
  for (auto _ : state) poller.UseWhole(doc);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AfterTheFetchAsBefore);

}  // namespace
