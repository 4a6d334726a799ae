/*
 * Renders a verdict as text and runs an event through the chain, each filter receiving the verdict
 * of the one before.
 */
#include "agents/queryagent/filter/filter.h"

namespace tq::filter {

std::string Result::String() const {
  if (bits_ == 0) return "[PASSTHROUGH]";
  std::string out = "[";
  auto add = [&out](bool applies, std::string_view name) {
    if (!applies) return;
    // Longer than the opening bracket means a name is already there.
    if (out.size() > 1) out += '|';
    out += name;
  };
  add(Drop(), "DROP");
  add(Sample(), "SAMPLE");
  add(Important(), "IMPORTANT");
  add(Unimportant(), "UNIMPORTANT");
  // Audit needs IMPORTANT as well, so 0x08 alone prints "[]".
  add(Audit(), "AUDIT");
  add(RateLimited(), "RATELIMITED");
  out += ']';
  return out;
}

Result FilterChain::Check(tq::Time now, const Event& event) {
  Result result;
  for (const std::unique_ptr<Filter>& filter : filters_) {
    result = filter->Check(now, event, result);
    if (result.Drop()) return result;
  }
  return result;
}

}  // namespace tq::filter
