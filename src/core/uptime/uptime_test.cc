/*
 * Checks the count at its boundaries with fixed times, then reads the real clock once.
 */
#include "core/uptime/uptime.h"

#include <gtest/gtest.h>

namespace tq::uptime {
namespace {

TEST(UptimeTest, StartsAtOneAndCountsWholeSeconds) {
  const SteadyTime t0{};
  using std::chrono::milliseconds;
  const std::pair<milliseconds, uint32_t> cases[] = {
      {milliseconds(0), 1},    {milliseconds(999), 1},  {milliseconds(1999), 1},
      {milliseconds(2000), 2}, {milliseconds(2999), 2}, {milliseconds(301000), 301},
  };
  for (const auto& [after, want] : cases) EXPECT_EQ(SecondsBetween(t0, t0 + after), want) << after.count();
  // The true uptime is unknown here, so only the lower limit of 1 can be checked.
  EXPECT_GE(Seconds(), 1u);
}

}  // namespace
}  // namespace tq::uptime
