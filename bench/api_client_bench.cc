// Encoding and compressing a full upload batch: 256 query samples as the
// SaveSamples body (JSON with base64 texts, then gzip at the default level).
#include <benchmark/benchmark.h>

#include "api-client/gzip.h"
#include "api-client/records.h"

namespace tq::api_client {
namespace {

// Times one deterministic batch through two paths, JSON writing followed by gzip and JSON writing
// alone, so the gap between them is chiefly the cost of compression. Both benchmarks build the
// batch before their timed loop and start each round with a new writer, so no text carries over.
std::vector<QuerySample> Batch() {
  std::vector<QuerySample> batch;
  for (int i = 0; i < 256; ++i) {
    QuerySample s;
    // The odd multiplier, wrapping modulo 2^64, gives each index a distinct nonzero identifier.
    s.Query = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(i + 1);
    s.Database = "commerce";
    s.User = "app_user";
    s.Origin = "10.0.3." + std::to_string(i % 200);
    s.ApplicationName = "vtgate";
    s.Host = 123456789;
    // Sixteen neighbours share a second: i = 15 still gives 1700000000, i = 255 gives 1700000015.
    s.Ts = 1700000000 + static_cast<uint32_t>(i / 16);
    s.Latency = 0.000731 * (i % 37 + 1);
    s.Text = "select c.id, c.name, o.total from customer as c join corder as o on o.customer_id = c.id "
             "where c.id = " + std::to_string(1000 + i * 7) + " and o.status in ('open', 'paid') order by o.total desc limit 20";
    // This constructor keeps the text as one JSON string value and does not parse it into an
    // object.
    s.Plan = nlohmann::json("{\"ExplainType\":\"vitess/json/1\",\"query_block\":[{\"Route\":\"EqualUnique\",\"Keyspace\":\"commerce\"}]}");
    batch.push_back(std::move(s));
  }
  return batch;
}

void BM_SaveSamplesBody(benchmark::State& state) {
  const std::vector<QuerySample> batch = Batch();
  size_t json_bytes = 0, gzip_bytes = 0;
  for (auto _ : state) {
    JsonWriter w;
    WriteJson(w, batch);
    const std::string json = w.Take();
    Result<std::string> z = Gzip(json, kDefaultCompression);
    benchmark::DoNotOptimize(z);
    json_bytes = json.size();
    gzip_bytes = z->size();
  }
  // Throughput counts JSON before compression; each round encodes the same batch, so the last size
  // holds for all.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json_bytes));
  state.counters["json_bytes"] = static_cast<double>(json_bytes);
  state.counters["gzip_bytes"] = static_cast<double>(gzip_bytes);
}
BENCHMARK(BM_SaveSamplesBody)->Unit(benchmark::kMicrosecond);

void BM_SaveSamplesEncodeOnly(benchmark::State& state) {
  const std::vector<QuerySample> batch = Batch();
  size_t json_bytes = 0;
  for (auto _ : state) {
    JsonWriter w;
    WriteJson(w, batch);
    json_bytes = w.str().size();
    benchmark::DoNotOptimize(w);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json_bytes));
}
BENCHMARK(BM_SaveSamplesEncodeOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tq::api_client
