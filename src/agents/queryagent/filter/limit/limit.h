// Caps the important samples: at most `max` a minute (and separately `max`
// audit samples a minute), and at most one important non-audit sample per
// query a minute. Applies only to verdicts that are both SAMPLE and
// IMPORTANT; a held-back sample loses SAMPLE and gains RATELIMITED.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "agents/queryagent/filter/filter.h"
#include "base/error.h"
#include "core/stats/sketch/lastseen32.h"

namespace tq::limit {

class LimitFilter final : public filter::Filter {
 public:
  LimitFilter(uint32_t max, lastseen32::Sketch sampled)
      : sampled_(std::move(sampled)), remaining_(max), audited_remaining_(max), max_(max) {}

  filter::Result Check(tq::Time now, const filter::Event& event, filter::Result result) override;

 private:
  lastseen32::Sketch sampled_;  // the minute each query was last sampled
  uint32_t last_ = 0;           // the current minute since the Unix epoch
  uint32_t remaining_;
  uint32_t audited_remaining_;
  uint32_t max_;
};

// For n <= 0 a filter that changes nothing; otherwise a LimitFilter of n
// samples a minute whose sketch remembers about n queries. The error
// "NewSketch unsupported size" when n is too large for a sketch.
tq::Result<std::unique_ptr<filter::Filter>> New(int64_t n);

}  // namespace tq::limit
