// Metric-name components made in buffers the caller keeps.
//
// The query metrics scrub a database, user, caller, verb, error code and
// comment tags for every event. These give the results of
// telemetry::ScrubMetricNameComponent, telemetry::DigestNumbers and
// common::ScrubOriginTag (the same scans, over the same helpers), but write
// into `out`, whose memory the per-event path reuses, so that an event of a
// family that exists already allocates nothing however long its names are.
// `text` must not view `out`.
#pragma once

#include <string>
#include <string_view>

namespace tq::dbagent {

// As telemetry::ScrubMetricNameComponent.
void scrubMetricNameInto(std::string_view text, std::string& out);
// As telemetry::DigestNumbers.
void digestNumbersInto(std::string_view text, std::string& out);
// As common::ScrubOriginTag.
void scrubOriginInto(std::string_view text, std::string& out);

}  // namespace tq::dbagent
