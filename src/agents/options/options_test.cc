/*
 * Runs each value of the variable in a process of its own and reads the verdict from the exit
 * code.
 */
#include "agents/options/options.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "log/testing/log_capture.h"

namespace tq::options {
namespace {

// The answer is settled once per process, so each case runs in a child.
TEST(IsSupervisorChildDeathTest, NonEmptyVariableMeansSupervised) {
  // The "threadsafe" style runs the test binary afresh for the child, so its once_flag is unused.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"", false}, {"1", true}};
  for (const auto& [value, want] : cases) {
    // After the first call the child sets the variable to the opposite meaning; exit code 0 needs
    // the same answer twice and a single log line.
    EXPECT_EXIT(
        {
          if (value) {
            ::setenv("__TQ_SUPERVISOR", value, 1);
          } else {
            ::unsetenv("__TQ_SUPERVISOR");
          }
          log::testing::LogCapture log(log::DEBUG);
          const bool first = IsSupervisorChild();
          ::setenv("__TQ_SUPERVISOR", want ? "" : "1", 1);  // read once only
          const bool ok = first == want && IsSupervisorChild() == want &&
                          log.Grep(want ? "IsSupervisorChild true" : "IsSupervisorChild false").size() == 1 &&
                          log.Grep("IsSupervisorChild").size() == 1;
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (value ? value : "unset");
  }
}

}  // namespace
}  // namespace tq::options
