/*
 * Narrows a view of the text step by step, copying nothing until the remaining host is scrubbed.
 */
#include "agents/common/scrub.h"

#include "base/strings.h"
#include "core/telemetry/telemetry.h"

namespace tq::common {

std::string_view OriginHost(std::string_view text) {
  std::string_view s = TrimSpace(text);
  // The size test comes first: front() needs a non-empty view, and a lone quote must not count as
  // its own pair.
  while (s.size() >= 2 && s.front() == s.back() && (s.front() == '"' || s.front() == '\'' || s.front() == '`')) {
    s = TrimSpace(s.substr(1, s.size() - 2));
  }
  if (s.starts_with('[')) {
    s.remove_prefix(1);
    s = s.substr(0, s.find(']'));
  } else {
    s = s.substr(0, s.find(':'));
  }
  return s;
}

std::string ScrubOriginTag(std::string_view text) { return telemetry::ScrubMetricNameComponent(OriginHost(text)); }

}  // namespace tq::common
