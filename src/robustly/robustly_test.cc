/*
 * Drives the runner on a fake clock, so minutes of failures take no real time and the give-up
 * points are exact. The fixture's hook turns a give-up into an exception, which Play catches and
 * returns as a value beside the normal failure count. The death test leaves that hook unset to
 * exercise the real end of the process.
 */
#include "robustly/robustly.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/gofmt.h"
#include "port/panic.h"

namespace tq::robustly {

// Outside the anonymous namespace, so that the stack reports can name it.
[[noreturn]] __attribute__((noinline)) void ThrowFromHelper(const std::string& what) { throw Panic(what); }

namespace {

struct GaveUp {
  std::string text;
  std::string stack;
};

// A body that fails `failures` times, each `every` after the previous one on
// the fake clock, and then returns.
struct Scenario {
  Duration every;
  int failures;
};

class RunTest : public ::testing::Test {
 protected:
  RunTest() : clock_(FromUnix(1700000000)) {
    opts_.clock = &clock_;
    opts_.giveUp = [](const std::string& text, const std::string& stack) { throw GaveUp{text, stack}; };
  }
  // Runs the scenario; the failures counted, or the give-up.
  std::variant<int, GaveUp> Play(Scenario s) {
    // Counts calls of the body. With `failures` = 3, calls 0, 1 and 2 advance the clock and throw,
    // and the fourth returns, so failure k happens at k times `every`.
    int n = 0;
    try {
      return robustly::Run(
          [&] {
            if (n++ == s.failures) return;
            clock_.Advance(s.every);
            throw Panic("boom");
          },
          &opts_);
    } catch (const GaveUp& g) {
      return g;
    }
  }
  FakeClock clock_;
  RunOptions opts_;
};

TEST_F(RunTest, RateLimitAndAllowance) {
  struct Case {
    const char* name;
    double rate;
    Duration timeout;
    Scenario scenario;
    int gaveUpAfter;  // 0: runs to the end
    const char* rateText;
  };
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The expected counts are the crossing plus the timeout, divided by the step. For 29 s the 11th
  // failure comes at 5.5 s, so the end is at 34.5 s, failure 69; for the defaults 1.1 s + 1 s =
  // 2.1 s, failure 21. The simple average crosses at 0.5 s, giving 30.5 s, failure 61.
  const Case cases[] = {
      // 20 failures a second: the average reads 20 from the 11th failure
      // (0.55 s), and 5 s later the runner gives up.
      {"tight loop", 1, seconds(5), {milliseconds(50), 1000}, 111, "20.00"},
      {"one failure every two seconds runs for ever", 1, seconds(5), {seconds(2), 500}, 0, ""},
      // The simple average counts from the first failure (0.5 s): 30 s later.
      {"30 s switches to the simple average", 1, seconds(30), {milliseconds(500), 1000}, 61, "2.00"},
      {"29 s keeps the warm-up", 1, seconds(29), {milliseconds(500), 1000}, 69, "2.00"},
      {"a higher limit tolerates the loop", 25, seconds(5), {milliseconds(50), 1000}, 0, ""},
      {"defaults: 1/s for 1 s", 0, Duration::zero(), {milliseconds(100), 1000}, 21, "10.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Set(FromUnix(1700000000));
    opts_.RateLimit = c.rate;
    opts_.Timeout = c.timeout;
    std::variant<int, GaveUp> got = Play(c.scenario);
    if (c.gaveUpAfter == 0) {
      ASSERT_TRUE(std::holds_alternative<int>(got)) << std::get<GaveUp>(got).text;
      EXPECT_EQ(std::get<int>(got), c.scenario.failures);
    } else {
      ASSERT_TRUE(std::holds_alternative<GaveUp>(got));
      // The start is 22:13 UTC on 14 November 2023, which is already the 15th in some time zones;
      // cutting the date after "1" accepts both.
      EXPECT_EQ(std::get<GaveUp>(got).text.rfind(
                    Sprintf("giving up after %d errors at %s/sec since 2023-11-1", c.gaveUpAfter, c.rateText), 0),
                0u)
          << std::get<GaveUp>(got).text;
      EXPECT_NE(std::get<GaveUp>(got).stack.find("#0 "), std::string::npos);
    }
  }
}

// If these failures gave samples, 200 of them would be far beyond the warm-up of the average.
TEST_F(RunTest, FailuresAtTheSameInstantAddNothingToTheAverage) {
  opts_.Timeout = std::chrono::seconds(5);
  // Two hundred failures without the clock moving: no rate, no give-up.
  EXPECT_EQ(std::get<int>(Play({Duration::zero(), 200})), 200);
}

TEST_F(RunTest, ReportsCarryTheValueAndTheStackOfTheThrow) {
  std::vector<std::string> reports;
  opts_.PrintStack = true;
  opts_.Logger = [&](const std::string& r) { reports.push_back(r); };
  int n = 0;
  EXPECT_EQ(robustly::Run(
                [&] {
                  // One failure in 5 s is 0.2 per second, below the default limit of 1, so the run
                  // is never given up.
                  clock_.Advance(std::chrono::seconds(5));
                  // No case needs a break, since each one throws. The fourth call matches none and
                  // returns, which ends the run with 3 failures.
                  switch (n++) {
                    case 0:
                      ThrowFromHelper("invalid state");
                    case 1:
                      throw std::runtime_error("stoi");
                    case 2:
                      throw 42;
                  }
                },
                &opts_),
            3);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].rfind("[robustly] invalid state\n#0 ", 0), 0u) << reports[0];
  // A Panic carries the stack of its throw, so the helper's frame shows; the other exceptions are
  // described from where they were caught.
  EXPECT_NE(reports[0].find("ThrowFromHelper"), std::string::npos) << reports[0];
  EXPECT_EQ(reports[1].rfind("[robustly] stoi\n(caught at)\n#0 ", 0), 0u) << reports[1];
  EXPECT_EQ(reports[2].rfind("[robustly] unknown exception\n", 0), 0u) << reports[2];
}

TEST_F(RunTest, RetryDelayPausesBeforeEachRerun) {
  std::vector<Duration> pauses;
  opts_.RetryDelay = std::chrono::milliseconds(250);
  opts_.sleep = [&](Duration d) {
    pauses.push_back(d);
    clock_.Advance(d);
  };
  EXPECT_EQ(std::get<int>(Play({std::chrono::seconds(1), 3})), 3);
  // One pause follows each of the three failures, and none follows the normal return.
  EXPECT_EQ(pauses, std::vector<Duration>(3, std::chrono::milliseconds(250)));
}

TEST(RunDeathTest, GivingUpEndsTheProcessWithStatusTwo) {
  // This style starts the test program afresh for the child instead of continuing in a bare fork,
  // which is sounder when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeClock clock(FromUnix(1700000000));
  RunOptions o;
  o.clock = &clock;
  o.Timeout = std::chrono::seconds(1);
  o.Logger = [](const std::string&) {};
  // Failures 10 ms apart make 100 per second: the average counts from failure 11 at 0.11 s, and 1
  // s later, at 1.11 s, failure 111 ends the process.
  EXPECT_EXIT(robustly::Run(
                  [&] {
                    clock.Advance(std::chrono::milliseconds(10));
                    ThrowFromHelper("tight");
                  },
                  &o),
              ::testing::ExitedWithCode(2), "panic: giving up after 111 errors at 100.00/sec since .*\n\n#0 ");
}

}  // namespace
}  // namespace tq::robustly
