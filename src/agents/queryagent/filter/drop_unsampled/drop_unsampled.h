// Near the end of the chain: whatever no filter chose to sample is dropped.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace tq::drop_unsampled {

class DropUnsampledFilter final : public filter::Filter {
 public:
  filter::Result Check(tq::Time, const filter::Event&, filter::Result result) override {
    return result.Sample() ? result : result.With(filter::Result::kDrop);
  }
};

}  // namespace tq::drop_unsampled
