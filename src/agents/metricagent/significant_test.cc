/*
 * Runs one change against a registry whose sleep and exit only record their arguments, so the test
 * neither waits nor ends. Callbacks run in tasks and are awaited through signals, while the sleep
 * and exit records can be read once Change has returned.
 */
#include "agents/metricagent/significant.h"

#include <gtest/gtest.h>

#include "base/chan.h"
#include "log/testing/log_capture.h"

namespace tq::metricagent {
namespace {

TEST(SignificantChangesTest, RunsEveryCallbackThenWaitsAndExitsZero) {
  log::testing::LogCapture logs;
  std::vector<Duration> slept;
  // Starts at -1 so that the 0 checked below can only come from the exit function.
  int exit_code = -1;
  auto ran_a = MakeSignal();
  auto ran_b = MakeSignal();
  // The registry stays locked after a change, as in the process; it is never destroyed.
  static SignificantChanges* reg =
      new SignificantChanges([&](Duration d) { slept.push_back(d); }, [&](int code) { exit_code = code; });
  reg->Subscribe("A", [] { throw std::runtime_error("ignored"); });
  reg->Subscribe("A", [ran_a] { ran_a->Close(); });  // replaces the first "A"
  reg->Subscribe("B", [ran_b] {
    ran_b->Close();
    throw std::runtime_error("a failing callback is ignored");
  });
  reg->Change("vttablet restarted");

  Unit u;
  // Change may return before the callbacks have run, so each signal is awaited for at most ten
  // seconds.
  EXPECT_EQ(ran_a->RecvUntil(&u, After(std::chrono::seconds(10))), ChanStatus::kClosed);
  EXPECT_EQ(ran_b->RecvUntil(&u, After(std::chrono::seconds(10))), ChanStatus::kClosed);
  EXPECT_EQ(slept, (std::vector<Duration>{std::chrono::seconds(5)}));
  EXPECT_EQ(exit_code, 0);
  EXPECT_NE(logs.Find("[INFO]"), "");
  EXPECT_NE(logs.Find("restarting agent due to significant change: vttablet restarted"), "");
}

}  // namespace
}  // namespace tq::metricagent
