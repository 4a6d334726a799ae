// The on-host sample path: decoding the capture agent's records (about 1.5 KB
// each: a long statement, a plan, the usual fields) and the whole intake of
// a connection onto the sample queue.
//
//   BM_Decode   records/s through the record decoder, from memory
//   BM_Intake   records/s through CollectQuerySamples onto a queue that
//               the benchmark empties
//
//   taskset -c 0 build/bench/sample_intake_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include "agents/metricagent/intake.h"
#include "core/gob/gob_testing.h"
#include "core/gob/query_sample.h"
#include "log/log.h"

namespace {

using namespace tq;
using namespace tq::gob::testing;

constexpr int kRecords = 1000;

// The types, then kRecords samples of about 1.5 KB.
const std::string& Stream() {
  static const std::string bytes = [] {
    std::string out = SampleTypes();
    std::string sql = "select o.order_id, o.status, c.name from corder o join customer c on c.customer_id = "
                      "o.customer_id where o.created_at >= '2026-12-01' and o.status in (";
    while (sql.size() < 1200) sql += "'shipped', ";
    sql += "'open') order by o.created_at desc limit 50";
    for (int i = 0; i < kRecords; ++i) {
      out += ValueMsg(kSample, Struct({{0, U(0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(i))},
                                       {1, S("shop")},
                                       {2, S("app")},
                                       {3, S("10.0.0.7:5123")},
                                       {5, U(42)},
                                       {6, U(1700000000 + static_cast<uint64_t>(i))},
                                       {7, F(0.0125)},
                                       {8, S(sql)},
                                       {12, StringIface(R"({"plan":"Route","keyspace":"commerce"})")},
                                       {15, S("c-9")}}));
    }
    return out;
  }();
  return bytes;
}

void BM_Decode(benchmark::State& state) {
  int64_t records = 0;
  for (auto _ : state) {
    gob::StringSource src(Stream(), 64 << 10);
    gob::QuerySampleDecoder dec(src);
    for (int i = 0; i < kRecords; ++i) benchmark::DoNotOptimize(dec.Next());
    records += kRecords;
  }
  state.SetItemsProcessed(records);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Stream().size()));
}
BENCHMARK(BM_Decode);

void BM_Intake(benchmark::State& state) {
  log::SetLevel(log::ERROR);
  int64_t records = 0;
  for (auto _ : state) {
    gob::StringSource src(Stream(), 64 << 10);
    metricagent::SampleQueue queue(kRecords + 1);
    metricagent::CollectQuerySamples(src, queue, false, nullptr);
    records += static_cast<int64_t>(queue.Len());
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_Intake);

}  // namespace
