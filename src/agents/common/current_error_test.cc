/*
 * Tests when an error counts as new, when a repeat is logged again and what a success changes. A
 * fake clock sets the age of the last line, and the captured log is counted by level or prefix.
 */
#include "agents/common/current_error.h"

#include <gtest/gtest.h>

#include "log/testing/log_capture.h"

namespace tq::common {
namespace {

using std::chrono::seconds;

TEST(CurrentErrorTest, NewErrorsOnceAndRepeatsAfterTheInterval) {
  log::testing::LogCapture logs;
  FakeClock clock(FromUnix(1000));
  currentError ce("ConnectToDB: ", seconds(600), /*sticky=*/true, clock);

  EXPECT_TRUE(ce.Update(Error::New("HTTP 500 can't get credentials: boom")));
  EXPECT_FALSE(ce.Update(Error::New("HTTP 500 can't get credentials: boom")));
  clock.Advance(seconds(599));
  EXPECT_FALSE(ce.Update(Error::New("HTTP 500 can't get credentials: boom")));
  EXPECT_EQ(logs.Grep("[WARN]").size(), 1u);
  // Now exactly 600 s after the first line: the interval counts as passed when it is reached, yet
  // the repeat still returns false.
  clock.Advance(seconds(1));
  EXPECT_FALSE(ce.Update(Error::New("HTTP 500 can't get credentials: boom")));
  ASSERT_EQ(logs.Grep("[WARN]").size(), 2u);
  EXPECT_NE(logs.Grep("[WARN]")[1].find("ConnectToDB: HTTP 500 can't get credentials: boom"), std::string::npos);

  // The interval restarts from the last line written.
  clock.Advance(seconds(300));
  EXPECT_FALSE(ce.Update(Error::New("HTTP 500 can't get credentials: boom")));
  EXPECT_EQ(logs.Grep("[WARN]").size(), 2u);

  // Another error is new at once, and so is the first one again after it.
  EXPECT_TRUE(ce.Update(Error::New("connection refused")));
  // Only the latest code is remembered, so the earlier error is new again although its last line
  // is just 300 s old.
  EXPECT_TRUE(ce.Update(Error::New("HTTP 500 can't get credentials: boom")));
  EXPECT_EQ(logs.Grep("[WARN]").size(), 4u);
}

TEST(CurrentErrorTest, SuccessForgetsUnlessSticky) {
  log::testing::LogCapture logs;
  FakeClock clock(FromUnix(1000));
  currentError sticky("s: ", seconds(600), true, clock);
  currentError plain("p: ", seconds(600), false, clock);
  for (currentError* ce : {&sticky, &plain}) {
    EXPECT_TRUE(ce->Update(Error::New("down")));
    EXPECT_FALSE(ce->Update(Error()));
  }
  // The success did not clear the code, and no time has passed, so this repeat is not logged at
  // all.
  EXPECT_FALSE(sticky.Update(Error::New("down")));
  EXPECT_TRUE(plain.Update(Error::New("down")));
  EXPECT_EQ(logs.Grep("s: down").size(), 1u);
  EXPECT_EQ(logs.Grep("p: down").size(), 2u);
}

TEST(CurrentErrorTest, ZeroIntervalRepeatsAtDebug) {
  log::testing::LogCapture logs;
  FakeClock clock(FromUnix(1000));
  currentError ce("x: ", Duration::zero(), false, clock);
  // A zero interval affects repeats only; the first occurrence still goes to WARN.
  EXPECT_TRUE(ce.Update(Error::New("e")));
  EXPECT_FALSE(ce.Update(Error::New("e")));
  EXPECT_FALSE(ce.Update(Error::New("e")));
  EXPECT_EQ(logs.Grep("[WARN]").size(), 1u);
  EXPECT_EQ(logs.Grep("[DEBUG]").size(), 2u);
}

}  // namespace
}  // namespace tq::common
