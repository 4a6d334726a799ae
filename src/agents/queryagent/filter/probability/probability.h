// Ordinary executions are sampled with a probability that yields about one
// sample per query family per sample interval, whatever the family's rate.
//
// The filter remembers in a last-seen sketch the second at which each query
// was last checked. An execution d seconds after the previous one of its
// query is sampled with probability d / interval (so a query unseen for a
// whole interval, or never seen, is sampled at once), and at most
// kMaxSamplesPerSecond samples a second come out of this filter. A query is
// considered once per second: further executions in the same second pass
// unchanged. Queries sharing sketch slots can look recently seen.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "agents/queryagent/filter/filter.h"
#include "base/error.h"
#include "base/random.h"
#include "core/stats/sketch/lastseen32.h"

namespace tq::probability {

class ProbabilityFilter final : public filter::Filter {
 public:
  static constexpr uint32_t kMaxSamplesPerSecond = 5;

  ProbabilityFilter(double sample_interval_seconds, lastseen32::Sketch sketch, tq::Random& random)
      : sample_interval_(sample_interval_seconds), sketch_(std::move(sketch)), random_(&random) {}

  filter::Result Check(tq::Time now, const filter::Event& event, filter::Result result) override;

 private:
  double sample_interval_;
  lastseen32::Sketch sketch_;
  uint32_t rate_limit_time_ = 0;
  uint32_t rate_limit_remaining_ = 0;
  tq::Random* random_;  // not owned; outlives the filter
};

// A filter for `sample_interval_seconds` that remembers about `slots`
// queries, drawing from `random`. The error "NewSketch unsupported size" when
// the sketch cannot be that large.
tq::Result<std::unique_ptr<ProbabilityFilter>> New(double sample_interval_seconds, int64_t slots,
                                                   tq::Random& random = tq::DefaultRandom());

}  // namespace tq::probability
