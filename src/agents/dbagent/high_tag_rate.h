// The reaction to a high rate of distinct comment tags: block the tag names
// that hold most of the tag families, or all tag metrics, and tell the
// backend with a "High Distinct Tag Rate" event.
//
// The query metrics task calls handleHighTagRate when its tag-rate detector
// reports a high rate. A small number of tag families means the detector
// fired on a burst that did not stay (a misfire): counted and logged, nothing
// blocked. Otherwise each name with more than sqrt(families) families is
// handed to the blocking action; if none qualifies, the tag names are too many
// to single one out and tag metrics are switched off.
//
// Events are posted from a task of their own, so a slow backend never holds
// up the metrics. Called only from the query metrics task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agents/dbagent/family.h"
#include "api-client/client.h"
#include "base/clock.h"

namespace tq::dbagent {

using HighTagRateAction = std::function<void(const std::string& tagName)>;

// What handleHighTagRate reads from the task and keeps between calls.
struct tagRateGuard {
  std::string agentLabel;          // the events' metric: "agents." + label + ".tags.avg_tput"
  double maxAvgDigestRate = 10;    // misfire bound: int(rate x 10) tag families
  const Clock* clock = nullptr;    // event times (wall) and the misfire log's pace (monotonic); null: real
  bool* disableTagging = nullptr;  // the task's switch, read after each action and turned on here

  uint64_t misfires = 0;
  std::optional<SteadyTime> lastMisfireInfo;
};

// Handles one detected high rate over `tags`; `onHighTagRate` blocks one tag
// name (it may turn tag metrics off). Returns whether tag metrics were
// blocked (a name or all of them): false only for a misfire.
bool handleHighTagRate(const tagFamilies& tags, const HighTagRateAction& onHighTagRate, uint64_t host,
                       api_client::Client* client, tagRateGuard& guard);

}  // namespace tq::dbagent
