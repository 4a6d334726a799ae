// The SQL digest over a corpus of statements, one per line (by default the
// lexer stress mix in bench/data/; TQ_DIGEST_CORPUS names another file): statements/s
// and MB/s of SQL text, for the digest alone and with the query identifier.
// The counter allocs/stmt counts heap allocations per statement inside the
// timed loop; "plain" runs only the statements without comment tags.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/counting_new.h"
#include "core/digest/digest.h"
#include "core/digest/mysql/mysql.h"
#include "core/digest/query_id.h"

namespace {

#ifndef TQ_DIGEST_CORPUS_DEFAULT
#define TQ_DIGEST_CORPUS_DEFAULT "bench/data/digest_corpus.sql"
#endif

struct Corpus {
  std::vector<std::string> all;
  std::vector<std::string> plain;  // statements that yield no tags
};

const Corpus& LoadCorpus() {
  static const Corpus corpus = [] {
    const char* env = std::getenv("TQ_DIGEST_CORPUS");
    const std::string path = env != nullptr ? env : TQ_DIGEST_CORPUS_DEFAULT;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read the corpus %s (set TQ_DIGEST_CORPUS)\n", path.c_str());
      std::exit(2);
    }
    Corpus c;
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      std::string copy = line;
      if (tq::mysql::Digest(copy).tags.empty()) c.plain.push_back(line);
      c.all.push_back(std::move(line));
    }
    return c;
  }();
  return corpus;
}

// Each round digests fresh copies of the statements, made outside the timed
// part (the digest overwrites its input).
template <bool kWithID>
void Run(benchmark::State& state, const std::vector<std::string>& statements) {
  size_t bytes = 0;
  for (const std::string& s : statements) bytes += s.size();
  std::vector<std::string> work(statements);
  uint64_t sum = 0;
  int64_t stmts = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < work.size(); ++i) work[i].assign(statements[i]);
    const int64_t before = tq::testing::Allocations();
    state.ResumeTiming();
    for (std::string& buf : work) {
      const tq::digest::Result res = tq::mysql::Digest(buf);
      if constexpr (kWithID) {
        sum += tq::digest::QueryID(res.digest);
      } else {
        sum += res.digest.size();
      }
    }
    allocs += static_cast<uint64_t>(tq::testing::Allocations() - before);
    stmts += static_cast<int64_t>(statements.size());
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.SetItemsProcessed(stmts);
  state.counters["allocs/stmt"] = stmts > 0 ? static_cast<double>(allocs) / static_cast<double>(stmts) : 0;
}

void BM_Digest(benchmark::State& state) { Run<false>(state, LoadCorpus().all); }
void BM_DigestAndQueryID(benchmark::State& state) { Run<true>(state, LoadCorpus().all); }
void BM_DigestPlain(benchmark::State& state) { Run<false>(state, LoadCorpus().plain); }
void BM_DigestAndQueryIDPlain(benchmark::State& state) { Run<true>(state, LoadCorpus().plain); }

void BM_QueryIDOnly(benchmark::State& state) {
  std::vector<std::string> digests;
  size_t bytes = 0;
  for (const std::string& s : LoadCorpus().all) {
    std::string copy = s;
    digests.emplace_back(tq::mysql::Digest(copy).digest);
    bytes += digests.back().size();
  }
  uint64_t sum = 0;
  for (auto _ : state) {
    for (const std::string& d : digests) sum += tq::digest::QueryID(d);
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(digests.size()) * state.iterations());
}

// The identifiers of all digests in one call (QueryIDs, eight side by side), as
// tq-digest takes them.
void BM_QueryIDMany(benchmark::State& state) {
  std::vector<std::string> digests;
  for (const std::string& s : LoadCorpus().all) {
    std::string copy = s;
    digests.emplace_back(tq::mysql::Digest(copy).digest);
  }
  const std::vector<std::string_view> views(digests.begin(), digests.end());
  std::vector<uint64_t> ids(views.size());
  uint64_t sum = 0;
  for (auto _ : state) {
    tq::digest::QueryIDs(views, ids);
    sum += ids[0] ^ ids.back();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(digests.size()) * state.iterations());
}

BENCHMARK(BM_Digest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DigestAndQueryID)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DigestPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DigestAndQueryIDPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryIDOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryIDMany)->Unit(benchmark::kMillisecond);

}  // namespace
