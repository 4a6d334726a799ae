/*
 * Tests that fatal exits give the right status and log line, even with a blocked log, and that
 * escaped failures end the process with 125. The exits happen in child processes, whose stderr is
 * matched against a pattern.
 */
#include "agents/common/fatal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/task.h"
#include "log/log.h"
#include "port/panic.h"

namespace tq::common {

// Outside the anonymous namespace, so that the fatal line's stack can name it.
[[noreturn]] __attribute__((noinline)) void FailDeepInside() { throw Panic("boom"); }

namespace {

constexpr char kStamp[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

class FatalDeathTest : public ::testing::Test {
 protected:
  // This style runs the test binary afresh for the child, which avoids forking a process that may
  // already have threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalDeathTest, FatalLineAlwaysCarriesThePidAndTheStatusIsTheCallers) {
  log::SetLevel(log::WARN);  // ordinary lines would leave the pid out
  // The pattern is anchored at both ends, so any additional output would fail the test.
  EXPECT_EXIT(Fatalln(3, "api-token flag required."), ::testing::ExitedWithCode(3),
              std::string("^") + kStamp + "\\[FATAL\\] pid\\[[0-9]+\\] api-token flag required.\n$");
  EXPECT_EXIT(Fatalf(4, "bad proxy: %v", Error::New("proxy: invalid port")), ::testing::ExitedWithCode(4),
              std::string("^") + kStamp + "\\[FATAL\\] pid\\[[0-9]+\\] bad proxy: proxy: invalid port\n$");
  log::SetLevel(log::DISABLED);
  EXPECT_EXIT(Fatalln(7, "unseen"), ::testing::ExitedWithCode(7), "^$");
  log::SetLevel(log::INFO);
}

// A log whose writes never return.
class StuckSink : public log::Sink {
 public:
  Error Write(std::string_view) override {
    // Nobody else holds the new signal, so it is never closed and the wait does not end.
    for (;;) MakeSignal()->Recv();
  }
};

TEST_F(FatalDeathTest, BackstopEndsTheProcessWhenTheLogHangs) {
  const auto start = std::chrono::steady_clock::now();
  // The sink is replaced in the child only; the parent's log stays as it was.
  EXPECT_EXIT(
      {
        log::SetSink(std::make_unique<StuckSink>());
        Fatalln(5, "never written");
      },
      ::testing::ExitedWithCode(5), "^$");
  // The backstop waits 5 s; the slightly lower bound leaves room for timing differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
}

TEST_F(FatalDeathTest, FailureReachingTheTopEndsWith125AndItsStack) {
  EXPECT_EXIT(CatchPanic([] { FailDeepInside(); }), ::testing::ExitedWithCode(125),
              "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: boom #0 tq::common::FailDeepInside\\(\\)");
  EXPECT_EXIT(CatchPanic([] { throw std::out_of_range("vector"); }), ::testing::ExitedWithCode(125),
              "PANIC: vector \\(caught at\\)\n#0 ");
}

TEST_F(FatalDeathTest, FailureEscapingATaskEndsWith125) {
  // The empty body shows that the task handler stays in force after CatchPanic has returned.
  EXPECT_EXIT(
      {
        CatchPanic([] {});
        Go("doomed", [] { throw std::runtime_error("task broke"); });
        MakeSignal()->Recv();  // never closed: only the failed task ends the process
      },
      ::testing::ExitedWithCode(125), "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: task broke in task doomed \\(caught at\\)");
}

TEST(CatchPanicTest, ABodyThatReturnsReturns) {
  int ran = 0;
  CatchPanic([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace tq::common
