// The agent's self-metrics: its backend traffic and the ticks its tasks
// missed, as telemetry samples for the aggregator.
//
// With A the agent name scrubbed as a metric-name component
// (tq_vitess_metrics):
//   agents.A.api.total.req_count     d  requests made by all backend clients
//   agents.A.api.total.bytes_sent    d  request bytes sent by them
//   agents.all.api.total.bytes_sent  c  growth since the previous sample (only when it grew)
//   agents.all.api.total.req_count   c  growth since the previous sample (only when it grew)
//   agents.A.api.K.bytes_sent        d  bytes sent under resource key K (scrubbed; left
//                                        out when nothing remains of it)
//   agents.A.dropped_ticks           c  dropped ticks of all watched tickers together
//   agents.A.S.dropped_ticks         g  dropped ticks of subscriber S, in a sample where
//                                        its ticker's total changed, when not zero
//                                        (never for the entry "ticker")
// Each reporter is a task of its own and only writes to the telemetry queue,
// waiting for room.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "api-client/client.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"

namespace tq::sys {

// One traffic sample per tick (stamped with the tick's second), then `Ok` on
// the check-in; returns when the tick queue is closed. `stats` reads the
// counters (empty: api_client::GetStats, every client of the process).
void GetApiTraffic(telemetry::Queue* samples, uint64_t hostId, std::string_view agentName, polytick::TickChan* ticks,
                   checkin::State& checkin, const std::function<api_client::Stats()>& stats = nullptr);

// One dropped-ticks sample per second of its own timer (not the tickers'
// ticks, which may be what is lagging); returns when every ticker has
// stopped. `seconds` replaces the timer (tests); null: the real one.
void GetMissedMultiticks(telemetry::Queue* samples, uint64_t hostId, std::string_view agentName,
                         const std::vector<std::shared_ptr<polytick::Ticker>>& tickers,
                         polytick::TickChan* seconds = nullptr);

}  // namespace tq::sys
