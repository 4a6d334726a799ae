#include "base/task.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tq {
namespace {

// Before a program installs its own handler, a task's failure still ends the
// process with a line that names it, never through std::terminate.
TEST(TaskDeathTest, FailureEscapingATaskEndsTheProcessWith125) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Go("worker", [] { throw std::runtime_error("bad state"); });
        MakeSignal()->Recv();
      },
      ::testing::ExitedWithCode(125), "PANIC: bad state \\(task worker\\)");
}

}  // namespace
}  // namespace tq
