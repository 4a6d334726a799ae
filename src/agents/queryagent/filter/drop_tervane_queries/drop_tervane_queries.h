// The last filter: statements the agent ran itself (its EXPLAINs carry the
// word "sampleexplain" in a comment) are never sampled, wherever in the text
// the word stands.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace tq::drop_tervane_queries {

class DropTervaneQueriesFilter final : public filter::Filter {
 public:
  filter::Result Check(tq::Time, const filter::Event& event, filter::Result result) override {
    if (event.Text().find("sampleexplain") != std::string_view::npos) {
      return result.With(filter::Result::kDrop);
    }
    return result;
  }
};

}  // namespace tq::drop_tervane_queries
