// The query statistics of off-host mode, from query-log lines to metrics.
//
//   reader task: lines --Dispatcher--> events --time-following--+--> query metrics task (dbagent::SampleMetrics)
//                                                               +--> sampler task (optional; offered, never waited for)
//
// `QueryPipeline` is the line sink of the reader (querylog.h) and runs in the
// reader's task: it decodes each line, follows the time of the query log and
// announces each new second to the metrics task (the event clock) after the
// events of the seconds before it. Events travel in batches that close when a
// second ends or a batch is full, so the metrics and sampler tasks wake a few
// times a second, not once per record; a batch handed to the metrics task is
// waited for, a batch offered to a full sampler queue is not sampled.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "agents/checkin/checkin.h"
#include "agents/common/current_error.h"
#include "agents/dbagent/metrics.h"
#include "agents/features/features.h"
#include "agents/proto/query/query_event.h"
#include "agents/tq-vitess-metrics/querylog.h"
#include "api-client/client.h"
#include "base/clock.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"

namespace tq::vitess {

// A quiet server's last second is closed after this much monotonic time
// without a new second, so its sums do not wait for the next event.
inline constexpr Duration kQuietSecond = std::chrono::seconds(2);
// Lines whose end time lies up to this many seconds before the newest second
// seen are the log's normal disorder and count in the second under way;
// further back, the step is reported.
inline constexpr int64_t kStepBack = 2;
// Events per batch at most, and the sampler's queue in batches.
inline constexpr size_t kEventBatch = 1024;
inline constexpr size_t kSamplerBatches = 8;

struct QueryStats {
  telemetry::Queue* telemetry = nullptr;
  dbagent::TagQueue* tags = nullptr;  // null: no query tags
  api_client::Client* client = nullptr;
  dbagent::MetricsSettings settings;
  // The sample capture, run as a task of its own on the offered events until
  // their queue closes; empty: events are not sampled.
  std::function<void(query::EventQueue& events)> sampler;
  // The "Query Metrics" feature, mirroring the statistics' check-in; empty
  // handle: none.
  features::Feature feature;
  // The server's UTC offset as the operator set it; nullopt: learned from
  // the log (ServerTime).
  std::optional<Duration> serverUtcOffset;
  // Where the lines and events lost on the way are counted; null: nowhere.
  dbagent::Losses* losses = nullptr;
  const Clock* clock = nullptr;  // null: the real clock
};

// Starts the metrics and sampler tasks and takes the lines of one reader;
// `Close` (or the destructor) ends them after what was handed on has been
// counted. Holds the check-in "sampleMetricsVT" (180 s) and the ticker
// subscription of that name (never read: the ticker's finish waits until the
// pipeline has drained). "ts decreased from %v to %v" (through a
// repeated-error reporter, prefix "sampleMetricsVT: ") when the log's time
// goes back by more than kStepBack seconds; the event is still counted. Used
// by one task.
class QueryPipeline final : public LineSink {
 public:
  QueryPipeline(bool vttablet, polytick::Ticker& ticker, const QueryStats& stats);
  ~QueryPipeline() override;
  QueryPipeline(const QueryPipeline&) = delete;
  QueryPipeline& operator=(const QueryPipeline&) = delete;

  bool Line(std::string_view line) override;
  bool Flush() override;
  void Skipped(int64_t lines) override;
  std::optional<SteadyTime> Due() const override;

  // Hands on what is pending, writes the second under way, and waits for the
  // tasks to end. Safe to repeat.
  void Close();

 private:
  // Hands the pending events to the metrics task and offers them to the
  // sampler; false when the metrics task is gone.
  bool HandOn();
  // Hands on what is pending, then announces second `t`.
  bool Announce(Time t);

  const Clock& clock_;
  dbagent::Losses* losses_;
  Dispatcher dispatcher_;
  int64_t undecodable_ = 0, unknownLayout_ = 0;  // the dispatcher's counts already passed on
  std::shared_ptr<polytick::Subscriber> sub_;
  checkin::State checkin_;
  common::currentError repeated_;
  // The metrics task: hand-over queues, so that it sees ticks and events in
  // the order they are handed on.
  query::EventQueue toMetrics_{0};
  Chan<Time> eventClock_{0};
  std::shared_ptr<Signal> metricsDone_ = MakeSignal();
  std::unique_ptr<query::EventQueue> toSampler_;  // null: no sampler
  std::shared_ptr<Signal> samplerDone_ = MakeSignal();
  bool closed_ = false;

  query::EventBatch pending_;
  int64_t last_ = 0;  // the newest second seen
  std::optional<SteadyTime> lastNewSecond_;
  bool open_ = false;  // events of `last_` not yet announced
};

}  // namespace tq::vitess
