/*
 * Checks that a write reports differences, not totals, and that reasons without a loss are still
 * written as 0.
 */
#include "agents/dbagent/losses.h"

#include <gtest/gtest.h>

#include <thread>

namespace tq::dbagent {
namespace {

// Each write carries every reason, with what was lost since the last write,
// counted from any task.
TEST(LossesTest, EachWriteCarriesWhatWasLostSinceTheLast) {
  Losses losses;
  LossReport report(losses, "tq_vitess_metrics");
  std::thread other([&] { losses.Count(Loss::kTagQueueFull, 40); });
  losses.Count(Loss::kOverlongLine);
  losses.Count(Loss::kOverlongLine, 2);
  // The join puts the other thread's 40 into the total before the first write reads it.
  other.join();
  telemetry::Sample first;
  report.Write(first);
  EXPECT_EQ(first.GetNumMetrics(), kLossReasons);
  const std::string prefix = "agents.tq_vitess_metrics.querylog.lost.";
  // Two counts, 1 and 2, add up to 3.
  EXPECT_EQ(first.Points.at(prefix + "overlong_line.tput").Value, 3);
  EXPECT_EQ(first.Points.at(prefix + "tag_queue_full.tput").Value, 40);
  EXPECT_EQ(first.Points.at(prefix + "sampler_behind.tput").Value, 0);
  EXPECT_EQ(first.Points.at(prefix + "overlong_line.tput").Type, telemetry::kCount);

  losses.Count(Loss::kUnknownLayout, 5);
  telemetry::Sample second;
  report.Write(second);
  // The total is still 3, but 3 was already written, so the difference is 0.
  EXPECT_EQ(second.Points.at(prefix + "overlong_line.tput").Value, 0);
  EXPECT_EQ(second.Points.at(prefix + "unknown_layout.tput").Value, 5);
}

}  // namespace
}  // namespace tq::dbagent
