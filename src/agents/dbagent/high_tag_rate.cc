/*
 * Reacts to a detected high rate of distinct tags. A family count under the bound ends the call as
 * a misfire; otherwise families are summed per tag name, and names above the square root of the
 * total go to the blocking action. That action may turn on the task's switch, so the switch is
 * read again afterwards: its state decides between "info" events per name and a closing "warn"
 * event. Events gather in a vector and go out through one task at the end.
 */
#include "agents/dbagent/high_tag_rate.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "base/gofmt.h"
#include "base/task.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace tq::dbagent {
namespace {

constexpr auto kMisfireInfoEvery = std::chrono::seconds(300);

// max-avg-digest-rate x 10 for an absurd option value saturates rather than
// overflowing.
int64_t SaturatingInt64(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // 2^63 is one above the int64_t maximum but exact as a double, hence >= here; -2^63 is itself a
  // valid int64_t, hence < below.
  if (v >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (v < -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

api_client::Event TagRateEvent(const tagRateGuard& g, const Clock& clock, uint64_t host, std::string level,
                               std::string message) {
  api_client::Event e;
  e.Start = static_cast<uint32_t>(UnixSeconds(clock.Now()));
  e.UUID = uuid::Rand();
  e.Host = host;
  e.Type = "High Distinct Tag Rate";
  e.Metric = "agents." + g.agentLabel + ".tags.avg_tput";
  e.Level = std::move(level);
  e.Message = std::move(message);
  return e;
}

// One task per handled high rate posts its events in order: the metrics task
// goes on at once, and a storm of blocked names makes one task, not many.
void PostEvents(api_client::Client* client, std::vector<api_client::Event> events) {
  if (client == nullptr || events.empty()) return;
  // The task copies the raw client pointer, so the client must outlive it.
  Go("tagrateEvents", [client, events = std::move(events)]() mutable {
    for (api_client::Event& e : events) {
      if (api_client::Reply r = client->Events.Create(e); r.error) {
        log::Warnf("Failed to send high distinct tag rate event [%s]: %v", e.Message, r.error);
      }
    }
  });
}

}  // namespace

bool handleHighTagRate(const tagFamilies& tags, const HighTagRateAction& onHighTagRate, uint64_t host,
                       api_client::Client* client, tagRateGuard& g) {
  const Clock& clock = g.clock != nullptr ? *g.clock : RealClock();
  const int64_t a = static_cast<int64_t>(tags.size());
  const int64_t bound = SaturatingInt64(g.maxAvgDigestRate * 10);
  // With a rate of 10 the bound is 100: 99 families are a misfire, 100 are not.
  if (a < bound) {
    ++g.misfires;
    const SteadyTime now = clock.Monotonic();
    if (!g.lastMisfireInfo || now - *g.lastMisfireInfo >= kMisfireInfoEvery) {
      g.lastMisfireInfo = now;
      log::Printf("tagrate detector misfire: %d < %d tags; misfire number %d", a, bound, g.misfires);
    } else {
      log::Debugf("tagrate detector misfire: %d < %d tags; misfire number %d", a, bound, g.misfires);
    }
    return false;
  }

  // Names in order, so the log and the events come in the same order each time.
  std::map<std::string_view, int64_t> perName;
  for (const auto& [key, family] : tags) ++perName[key.name];
  // The root is truncated: 150 families give 12, so a name needs at least 13 to be blocked.
  const auto b = static_cast<int64_t>(std::sqrt(static_cast<double>(a)));
  const auto enabled = [&] { return !*g.disableTagging; };

  std::vector<api_client::Event> events;
  bool blocked = false;
  for (const auto& [name, count] : perName) {
    if (count <= b) continue;
    blocked = true;
    const std::string tagName(name);
    log::Printf("tag %v triggered the Tag Rate detector [%d in %d; %d tag names], blocking", tagName, count, a,
                perName.size());
    onHighTagRate(tagName);
    if (client != nullptr && enabled()) {
      events.push_back(TagRateEvent(
          g, clock, host, "info",
          Sprintf("High distinct tag rate detected for %q. Tag metrics disabled for that particular tag.", tagName)));
    }
  }
  if (blocked && enabled()) {
    PostEvents(client, std::move(events));
    return true;
  }
  if (!blocked) {
    log::Warnf("too many tag names [%d names for %d tags], disabling tag metrics", perName.size(), a);
    *g.disableTagging = true;
  }
  // Reached when tagging is off. "info" events queued before an action turned it off are kept and
  // precede this one.
  if (client != nullptr) {
    events.push_back(TagRateEvent(g, clock, host, "warn",
                                  "High distinct tag rate detected. Tag metrics disabled. Please contact Tervane for "
                                  "support."));
  }
  PostEvents(client, std::move(events));
  return true;
}

}  // namespace tq::dbagent
