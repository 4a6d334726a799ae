#include "agents/common/scrub.h"

#include "core/telemetry/telemetry.h"

namespace tq::common {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

std::string ScrubOriginTag(std::string_view text) {
  std::string_view s = TrimBlanks(text);
  while (s.size() >= 2 && s.front() == s.back() && (s.front() == '"' || s.front() == '\'' || s.front() == '`')) {
    s = TrimBlanks(s.substr(1, s.size() - 2));
  }
  if (s.starts_with('[')) {
    s.remove_prefix(1);
    s = s.substr(0, s.find(']'));
  } else {
    s = s.substr(0, s.find(':'));
  }
  return telemetry::ScrubMetricNameComponent(s);
}

}  // namespace tq::common
