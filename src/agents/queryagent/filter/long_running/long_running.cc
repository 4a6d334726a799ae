/*
 * Marks slow executions for sampling and untimed ones as unimportant, leaving the bits already in
 * the verdict set.
 */
#include "agents/queryagent/filter/long_running/long_running.h"

namespace tq::long_running {

filter::Result LongRunningFilter::Check(tq::Time, const filter::Event& event, filter::Result result) {
  const int64_t ns = event.Duration().count();
  const double seconds = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  // Tested first, so with a threshold below a microsecond 1000 ns counts as slow.
  if (seconds > threshold_) return result.With(filter::Result::kImportant | filter::Result::kSample);
  if (ns == 0 || ns == 1000) return result.With(filter::Result::kUnimportant);
  return result;
}

}  // namespace tq::long_running
