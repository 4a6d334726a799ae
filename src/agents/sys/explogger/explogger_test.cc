/*
 * Drives the logger with invented times one second apart, so the back-off is checked exactly and
 * without waiting.
 */
#include "agents/sys/explogger/explogger.h"

#include <gtest/gtest.h>

#include <vector>

namespace tq::explogger {
namespace {

Time T(int64_t s) { return FromUnix(1700000000 + s); }

TEST(ExpLoggerTest, BacksOffWhileErrorsContinueAndStartsOverAfterSuccess) {
  std::vector<std::string> lines;
  ExpLogger l(3, [&](const std::string& line) { lines.push_back(line); }, "getDebugVars:");
  const Error err = Error::New("connection refused");
  std::vector<int64_t> written;
  // The line at 0 sets the next time to 2, which second 2 does not exceed, so 3 is written; that
  // sets 7, then 8 sets 16, and 17 sets 25.
  for (int64_t s = 0; s < 40; ++s) {
    const size_t before = lines.size();
    EXPECT_FALSE(l.VerifyNoError(T(s), err));
    if (lines.size() > before) written.push_back(s);
  }
  // Logged at once, then after 2, 4, 8 and (capped at 2^3) every 8 seconds.
  EXPECT_EQ(written, (std::vector<int64_t>{0, 3, 8, 17, 26, 35}));
  EXPECT_EQ(lines.front(), "getDebugVars: connection refused");
  EXPECT_EQ(l.Count(), 40);
  EXPECT_EQ(l.Exponent(), 3);

  EXPECT_TRUE(l.VerifyNoError(T(40), Error()));
  EXPECT_EQ(l.Exponent(), 0);
  lines.clear();
  // The line at 35 had blocked everything up to 43; only the success at 40 lets this one through.
  l.Error(T(41), err);  // written at once again
  l.Error(T(42), err);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(l.Count(), 42);
}

}  // namespace
}  // namespace tq::explogger
