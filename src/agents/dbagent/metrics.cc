/*
 * Runs the loop that feeds ticks, minutes and event batches to one QueryMetrics object. A single
 * thread handles them one at a time, so the object needs no lock here.
 */
#include "agents/dbagent/metrics.h"

#include <optional>
#include <utility>

#include "agents/dbagent/query_metrics.h"
#include "agents/dbstatus/dbstatus.h"

namespace tq::dbagent {

void SampleMetrics(query::EventQueue* events, telemetry::Queue* samples, Chan<Time>* eventClock, Chan<Time>* minutes,
                   HighTagRateAction onHighTagRate, TagQueue* tags, api_client::Client* client, checkin::State& checkin,
                   const MetricsSettings& settings) {
  const Clock& clock = settings.clock != nullptr ? *settings.clock : RealClock();
  QueryMetrics metrics(settings, std::move(onHighTagRate), tags, client);
  for (;;) {
    // The cases are rebuilt each round because a closed queue's pointer may have been set to null.
    RecvCase<Time> tick(eventClock);
    RecvCase<Time> minute(minutes);
    RecvCase<query::EventBatch> batch(events);
    switch (Select({&tick, &minute, &batch})) {
      case 0: {
        if (!tick.ok) return;
        // A tick without a sample records no check point and reports no OK.
        if (std::optional<telemetry::Sample> sample = metrics.Tick(*tick.value)) {
          (void)samples->Send(std::move(*sample));
          dbstatus::SetCheckPoint(clock);
          if (checkin) checkin.Ok();
        }
        // A dry run over a recorded log ends with the zero time.
        if (settings.dryRun && *tick.value == Time{}) return;
        break;
      }
      case 1:
        if (!minute.ok) {
          minutes = nullptr;  // never ready again
          break;
        }
        metrics.Minute(*minute.value);
        break;
      default:
        if (!batch.ok) {
          if (!settings.dryRun) return;
          // In a dry run the ticks still to come must be handled, so only this queue is dropped.
          events = nullptr;
          break;
        }
        for (const query::EventRef& event : *batch.value) {
          if (event) metrics.Add(*event);
        }
        metrics.FlushTags();
        break;
    }
  }
}

}  // namespace tq::dbagent
