/*
 * Runs single executions through a fresh filter, starting from an empty verdict, to pin the edges
 * of the duration rules.
 */
#include "agents/queryagent/filter/long_running/long_running.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/test_event.h"

namespace tq::long_running {
namespace {

using filter::Result;
using namespace std::chrono_literals;

TEST(LongRunningFilter, Verdicts) {
  const struct {
    double threshold;
    tq::Duration duration;
    uint8_t want;
  } cases[] = {
      {1, 2s, Result::kImportant | Result::kSample},
      {1, 1s, 0},  // not above
      {1, 1s + 1ns, Result::kImportant | Result::kSample},
      {0.5, 500ms + 1ns, Result::kImportant | Result::kSample},
      {1, 999ms, 0},
      {1, 1000ns, Result::kUnimportant},
      {1, 0ns, Result::kUnimportant},
      {1, 1001ns, 0},
      {0.0000001, 1000ns, Result::kImportant | Result::kSample},
  };
  // The limit itself is not slow: 1 s against 1 gives nothing, one nanosecond more gives both
  // bits. In the last row 1000 ns exceeds a threshold of 100 ns, so slowness wins over
  // UNIMPORTANT.
  for (const auto& c : cases) {
    LongRunningFilter f(c.threshold);
    filter::TestEvent e;
    e.duration = c.duration;
    EXPECT_EQ(f.Check(tq::Time{}, e, Result()), Result(c.want))
        << c.threshold << " " << c.duration.count() << "ns";
  }
}

}  // namespace
}  // namespace tq::long_running
