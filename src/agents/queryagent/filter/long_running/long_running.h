// Slow executions are important and always candidates for a sample.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace tq::long_running {

// IMPORTANT and SAMPLE when the execution took longer than the threshold;
// UNIMPORTANT when its duration is 0 or exactly 1000 ns (no real timing).
class LongRunningFilter final : public filter::Filter {
 public:
  explicit LongRunningFilter(double threshold_seconds) : threshold_(threshold_seconds) {}

  filter::Result Check(tq::Time now, const filter::Event& event, filter::Result result) override;

 private:
  double threshold_;
};

}  // namespace tq::long_running
