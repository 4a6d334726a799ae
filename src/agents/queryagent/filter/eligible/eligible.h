// The first filter: only plain statements can become samples, and never the
// agent's own EXPLAIN statements.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace tq::eligible {

// DROP for actions other than "query" and "execute", for cursor operations,
// and for statements tagged tqopts=sampleexplain (the mark the agent puts on
// its own EXPLAIN statements); UNIMPORTANT for events without text.
class EligibleFilter final : public filter::Filter {
 public:
  filter::Result Check(tq::Time now, const filter::Event& event, filter::Result result) override;
};

}  // namespace tq::eligible
