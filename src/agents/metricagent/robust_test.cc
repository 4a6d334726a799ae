/*
 * Checks that a supervised task runs again after each failure, with a report at WARN, and that the
 * runner settings follow SetRobustOptions.
 */
#include "agents/metricagent/robust.h"

#include <gtest/gtest.h>

#include "log/testing/log_capture.h"
#include "port/panic.h"

namespace tq::metricagent {
namespace {

TEST(GoRobustTest, FailuresAreReportedAtWarnAndTheBodyRunsAgain) {
  log::testing::LogCapture log(log::WARN);
  auto done = MakeChan<int>(1);
  // Shared and held outside the body, so the count survives restarts: runs 1 and 2 throw, run 3
  // sends 3, which leaves two reports.
  auto runs = std::make_shared<int>(0);
  GoRobust("robust-test", [done, runs] {
    if (++*runs < 3) throw Panic("connection table corrupt");
    done->Send(*runs);
  });
  std::optional<int> n = done->Recv();
  EXPECT_EQ(n, 3);
  const std::vector<std::string> reports = log.Grep("[WARN] ");
  ASSERT_EQ(reports.size(), 2u) << log.text();
  EXPECT_NE(reports[0].find("[robustly] connection table corrupt\n#0 "), std::string::npos) << reports[0];
}

TEST(GoRobustTest, OptionsFollowTheSettings) {
  robustly::RunOptions o = RobustOptions();
  EXPECT_EQ(o.RateLimit, 1);
  EXPECT_EQ(o.Timeout, std::chrono::seconds(5));
  EXPECT_TRUE(o.PrintStack);
  EXPECT_EQ(o.RetryDelay, Duration::zero());
  SetRobustOptions(2.5, std::chrono::seconds(30));
  o = RobustOptions();
  EXPECT_EQ(o.RateLimit, 2.5);
  EXPECT_EQ(o.Timeout, std::chrono::seconds(30));
  // The settings are process-wide; restoring 1 and 5 s keeps later tests on the defaults.
  SetRobustOptions(1, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tq::metricagent
