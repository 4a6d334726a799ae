/*
 * Judges an event by its action, cursor flag, text and tags, only adding flags to the verdict.
 */
#include "agents/queryagent/filter/eligible/eligible.h"

namespace tq::eligible {

filter::Result EligibleFilter::Check(tq::Time, const filter::Event& event, filter::Result result) {
  const std::string_view action = event.Action();
  if ((action != "query" && action != "execute") || event.IsCursorOp()) {
    return result.With(filter::Result::kDrop);
  }
  // Doesn't return yet: a tagged statement without text must still get DROP, giving 0x21.
  if (event.TextIsEmpty()) result = result.With(filter::Result::kUnimportant);
  for (const digest::Tag& tag : event.Tags()) {
    if (tag.Name == "tqopts" && tag.Value == "sampleexplain") return result.With(filter::Result::kDrop);
  }
  return result;
}

}  // namespace tq::eligible
