// The state of the per-second query metrics task (metrics.h) and its three
// steps, apart from the queues: an event, a tick of the event clock, a
// minute tick. `SampleMetrics` drives one of these; the benchmark drives the
// per-event step directly.
//
// Not locked: one task owns it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents/dbagent/family.h"
#include "agents/dbagent/high_tag_rate.h"
#include "agents/dbagent/histogram.h"
#include "agents/dbagent/metrics.h"
#include "agents/proto/query/query_event.h"
#include "agents/queryagent/tagrate/tagrate.h"
#include "api-client/client.h"
#include "base/clock.h"
#include "core/telemetry/telemetry.h"

namespace tq::dbagent {

class QueryMetrics {
 public:
  // `onHighTagRate` empty: the default (log, turn tagging off). `tags` and
  // `client` may be null; both outlive this.
  QueryMetrics(const MetricsSettings& settings, HighTagRateAction onHighTagRate, TagQueue* tags,
               api_client::Client* client);
  QueryMetrics(const QueryMetrics&) = delete;
  QueryMetrics& operator=(const QueryMetrics&) = delete;

  // Counts one event in its families and keeps its query tags for
  // `FlushTags`.
  void Add(const query::QueryEvent& event);
  // Offers the tags kept since the last call to the tag processor, as one
  // batch, without waiting: a full queue loses them (counted).
  void FlushTags();
  // Tags a full queue refused since start.
  uint64_t TagsRefused() const { return tagsRefused_; }
  // The sample of the seconds before `t`, or nothing when there is nothing
  // to send.
  std::optional<telemetry::Sample> Tick(Time t);
  // Forgets the families with nothing left to write, and says how many
  // events found their table full since the last minute.
  void Minute(Time t);

  bool TaggingDisabled() const { return disableTagging_; }

 private:
  // The families of the current event, in the order they are counted.
  void Use(familyStats* f) {
    if (f != nullptr) list_.push_back(f);
  }
  void OfferTag(uint64_t id, std::string_view key, std::string_view value);
  void AddTags(const query::QueryEvent& event, uint64_t id);
  void WriteTags(telemetry::Sample& sample);
  void ResetDetector();

  const MetricsSettings settings_;
  const Clock& clock_;
  HighTagRateAction onHighTagRate_;
  TagQueue* tags_;
  api_client::Client* client_;
  bool disableTagging_;

  std::array<queryFamilies, 5> queries_;  // by action letter: q f e p c
  familyStats all_{kAllQueriesEpsilon};
  nameFamilies dbs_, users_, verbs_, callers_;
  tagFamilies tagFamilies_;
  familyStats allTagged_;
  histogram histogram_;
  std::optional<tagrate::Detector> detector_;
  tagRateGuard guard_;

  bool tagged_ = false;     // the current event's query tags are offered
  TagBatch tagBatch_;       // tags kept for the next FlushTags
  uint64_t tagsRefused_ = 0;
  uint64_t events_ = 0;     // since start
  uint64_t truncated_ = 0;  // since start
  Time currentSecond_;
  SteadyTime lastInsert_;  // of a duration into the estimators

  // Reused by every event, so that the events of existing families do not
  // allocate.
  std::vector<familyStats*> list_;
  std::string db_, dbKey_, user_, caller_, verb_, error_, tagName_, tagValue_;
};

}  // namespace tq::dbagent
