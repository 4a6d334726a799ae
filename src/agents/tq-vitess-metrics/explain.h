// The explain pipeline of on-host mode: every query sample passes through it
// on its way from the sample queue to the uploader.
//
// The dispatcher (`handleSamples`) hands samples of explainable queries to a
// worker (`explainSamples`) over a queue of five, without waiting: what the
// worker cannot take goes on unexplained at once, so the sample flow never
// waits for `vtexplain`. The worker runs `vtexplain` on the sample's text
// (`explainQuery`, one run at a time, each limited to 3 s) and attaches the
// plan. Which queries are explainable is decided once per query identifier
// and remembered; a query whose explain failed is not tried again for an
// hour.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agents/features/features.h"
#include "agents/tq-vitess-metrics/connect.h"
#include "agents/tq-vitess-metrics/explain_env.h"
#include "api-client/records.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "core/stats/sketch/lastseen32p.h"
#include "core/stats/sketch/set.h"

namespace tq::vitess {

using SampleQueue = Chan<std::shared_ptr<api_client::QuerySample>>;

inline constexpr size_t kExplainQueueSize = 5;
inline constexpr int64_t kExplainFailureSlots = 2000;
inline constexpr uint32_t kExplainBackoffSeconds = 3600;

// The two fixed errors of `explainQuery`, compared by identity.
const Error& ErrBlacklisted();   // "blacklisted database or query"
const Error& ErrExplainFatal();  // "vtexplain fatal error, disabling explain"

// What the explain tasks take from the agent.
struct ExplainSettings {
  int64_t maxSampleSlots = 7500;  // size of the explainability memories
  features::Feature feature;      // "Explain Query Samples"
  // Closed when the agent stops: a running tool is killed, and a full output
  // queue (its reader has ended) is no longer waited for.
  std::shared_ptr<Signal> stop;
  const Clock* clock = nullptr;              // the failure memory's time; null: the real clock
  const nlohmann::json* snapshot = nullptr;  // the server's debug variables; null: the stored snapshot
};

// The explainability test with its two memories, decided once per query.
class ExplainFilter {
 public:
  static Result<ExplainFilter> New(int64_t slots);

  bool canExplain(std::string_view text, uint64_t queryId);

 private:
  ExplainFilter(set::Sketch explainable, set::Sketch notExplainable);

  set::Sketch explainable_;
  set::Sketch notExplainable_;
  // A SELECT that reads FROM something; an INSERT ... SELECT.
  std::shared_ptr<const RE2> selectFrom_;
  std::shared_ptr<const RE2> insertSelect_;
};

// The worker's state: the environment and the failure memory.
struct Explainer {
  ExplainEnv env;
  lastseen32p::Sketch failures;
  const Clock* clock;
};

// One `vtexplain` run for a sample; its standard output.
Result<std::string> explainQuery(Explainer& ex, uint64_t queryId, const std::string& text, const std::string& database);

// The plan attached to a sample: {"ExplainType":"vitess/json/1",
// "query_block":<what vtexplain printed>} as JSON text. Fails with
// "json.Unmarshal() error: ..." when the output is not a JSON list.
Result<std::string> planText(std::string_view vtexplainOutput);

// The worker: explains what it takes from `explainQueue`, forwards it to
// `output`, and closes `done` on every way out.
void explainSamples(vitessDB& client, SampleQueue& explainQueue, SampleQueue& output, Signal& done,
                    const ExplainSettings& settings);

// The dispatcher: runs until `input` is closed and every sample went to
// `output`.
void handleSamples(std::shared_ptr<vitessDB> client, SampleQueue& input, SampleQueue& output,
                   const ExplainSettings& settings);

}  // namespace tq::vitess
