// The query statistics of off-host mode, from query-log lines to metrics.
//
//   lines --parseQuerylogLines--> events --sampleMetricsVT--+--> query metrics task (dbagent::SampleMetrics)
//                                                           +--> sampler (optional; offered, never waited for)
//
// `parseQuerylogLines` decodes the lines (querylog.h) and runs the statistics
// task; `sampleMetricsVT` is that task's fan-out: it follows the time of the
// query log and announces each new second to the metrics task (the event
// clock) before the first event of that second, hands every event on, and
// offers it to the sampler. Everything travels in batches, in order; a batch
// handed to the metrics task is waited for, a batch offered to a full sampler
// queue is not sampled.
#pragma once

#include <functional>
#include <memory>

#include "agents/checkin/checkin.h"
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
// The sampler's queue, in batches (about 1024 events).
inline constexpr size_t kSamplerBatches = 8;

struct QueryStats {
  telemetry::Queue* telemetry = nullptr;
  dbagent::TagQueue* tags = nullptr;  // null: no query tags
  api_client::Client* client = nullptr;
  dbagent::MetricsSettings settings;
  // The sample capture, run as a task of its own on the offered events until
  // their queue closes; empty: events are not sampled.
  std::function<void(query::EventQueue& events)> sampler;
  // The "Query Metrics" feature, mirroring the statistics task's check-in;
  // empty handle: none.
  features::Feature feature;
  const Clock* clock = nullptr;  // null: the real clock
};

// The fan-out of the statistics task: runs until `events` is closed and the
// metrics task and the sampler have ended. "ts decreased from %v to %v"
// (through a repeated-error reporter, prefix "sampleMetricsVT: ") when the
// log's time goes back; the event is still handed on.
void sampleMetricsVT(query::EventQueue& events, const QueryStats& stats, checkin::State& checkin);

// The dispatcher task: decodes the lines until `lines` is closed, runs the
// statistics task (check-in "sampleMetricsVT", 180 s, holding the ticker
// subscription of that name until the pipeline has drained), and returns once
// everything has drained.
void parseQuerylogLines(bool vttablet, LineQueue& lines, polytick::Ticker& ticker, const QueryStats& stats);

}  // namespace tq::vitess
