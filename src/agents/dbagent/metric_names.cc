/*
 * Forwards to the telemetry scans that write into the caller's buffer; an origin is first reduced
 * by OriginHost, then scrubbed.
 */
#include "agents/dbagent/metric_names.h"

#include "agents/common/scrub.h"
#include "core/telemetry/telemetry.h"

namespace tq::dbagent {

void scrubMetricNameInto(std::string_view text, std::string& out) { telemetry::ScrubMetricNameComponentInto(text, out); }

void digestNumbersInto(std::string_view text, std::string& out) { telemetry::DigestNumbersInto(text, out); }

void scrubOriginInto(std::string_view text, std::string& out) {
  telemetry::ScrubMetricNameComponentInto(common::OriginHost(text), out);
}

}  // namespace tq::dbagent
