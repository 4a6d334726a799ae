/*
 * Checks with a fake clock that a later check point replaces the earlier one.
 */
#include "agents/dbstatus/dbstatus.h"

#include <gtest/gtest.h>

namespace tq::dbstatus {
namespace {

TEST(CheckPointTest, RecordsTheLatestTime) {
  // Holds only if nothing set the process-wide value before.
  EXPECT_FALSE(CheckPoint().has_value());
  FakeClock clock(FromUnix(1700000000));
  SetCheckPoint(clock);
  clock.Advance(std::chrono::seconds(1));
  SetCheckPoint(clock);
  EXPECT_EQ(CheckPoint(), FromUnix(1700000001));
}

}  // namespace
}  // namespace tq::dbstatus
