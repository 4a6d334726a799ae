// The per-second query metrics: the task that turns the stream of query
// events into one telemetry sample per second of event time.
//
// `SampleMetrics` keeps running sums (families, see family.h) per query
// identifier and per database, user, verb, caller and comment tag, plus the
// all-queries and all-tagged totals. Each tick of the event clock writes them,
// with the latency histogram and the task's own counters, into one sample for
// the telemetry queue and starts the sums again; each minute tick forgets the
// families with nothing left to write. On the way it offers the query tags
// (database, user, caller, comment tags) of each batch of events to the tag
// processor, as one batch and without waiting, and watches the rate of
// distinct comment tags: a high rate blocks tag names or all tag metrics
// (high_tag_rate.h).
//
// The task owns every table; `SampleMetrics` runs on the calling thread and
// returns when the event clock or the events queue is closed. The queues are
// hand-overs from one producer, which sends the tick announcing a new second
// before the first batch of events of that second, so a sample holds the
// events of the seconds before its timestamp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/losses.h"
#include "agents/dbagent/high_tag_rate.h"
#include "agents/proto/query/query_event.h"
#include "api-client/client.h"
#include "base/chan.h"
#include "base/clock.h"
#include "core/telemetry/telemetry.h"

namespace tq::dbagent {

// One query tag for the tag processor.
struct QueryTag {
  uint64_t Query = 0;
  std::string Key;
  std::string Value;
};
// The tags of one batch of events, handed over together: a hand-over per tag
// would cost more than the tag.
using TagBatch = std::vector<QueryTag>;
using TagQueue = Chan<TagBatch>;
inline constexpr size_t kTagQueueBatches = 64;

// Everything SampleMetrics reads from the options, plus labels and seams.
struct MetricsSettings {
  uint64_t host = 0;
  std::string agentLabel = "tq_vitess_metrics";  // "agents." + label + ...
  std::string dbTypeLabel = "vitess";            // per-database-type error metrics; empty: none
  bool disableTagging = false, disableDbMetrics = false, disableUserMetrics = false, disableCallerMetrics = false;
  bool digestMetrics = true, dryRun = false;
  int64_t maxSampleSlots = 7500;
  double maxAvgDigestRate = 10;
  int64_t maxQuerySlots = 20000;  // cap of each family table (0 or less: no family is created)
  Losses* losses = nullptr;       // counts tags a full queue refused; null: not counted
  const Clock* clock = nullptr;   // wall and monotonic time; null: the real clock
};

// Runs until the event clock is closed, or the events queue is closed (at
// once: the sums of the second not yet announced are not written). With
// dryRun a closed events queue is only no longer read, every tick makes a
// sample, and a tick carrying the zero time ends the task after its sample.
// `minutes` delivers a tick every 60 s (a closed one is no longer read).
// `onHighTagRate` blocks one tag name; empty: log "cannot blacklist
// individual tags [%q]; disabling tag metrics" at WARN and turn tagging off.
// `tags` and `client` may be null. After every sample handed to `samples`
// (waiting for room) the check point is recorded and `checkin` reports OK.
void SampleMetrics(query::EventQueue* events, telemetry::Queue* samples, Chan<Time>* eventClock, Chan<Time>* minutes,
                   HighTagRateAction onHighTagRate, TagQueue* tags, api_client::Client* client, checkin::State& checkin,
                   const MetricsSettings& settings);

}  // namespace tq::dbagent
