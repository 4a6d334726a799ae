/*
 * Feeds short series to both averages and compares each result with hand-worked arithmetic.
 */
#include "core/stats/ewma/ewma.h"

#include <gtest/gtest.h>

namespace tq::ewma {
namespace {

TEST(SimpleEWMA, StartsFromTheFirstNonZeroValue) {
  SimpleEWMA a;
  EXPECT_EQ(a.Value(), 0);
  a.Add(0);
  EXPECT_EQ(a.Value(), 0);
  // The average is still exactly 0, so 10 is stored whole, not weighted to 0.645.
  a.Add(10);
  EXPECT_EQ(a.Value(), 10);
  a.Add(20);
  EXPECT_DOUBLE_EQ(a.Value(), 10 + 10 * 2.0 / 31);  // 10.645...
  EXPECT_NEAR(a.Value(), 10.645, 0.001);
}

TEST(VariableEWMA, WarmsUpOverTenObservations) {
  VariableEWMA a(9);  // decay 0.2
  for (int i = 0; i < 10; ++i) {
    a.Add(5);
    EXPECT_EQ(a.Value(), 0) << "after " << i + 1;
  }
  // The eleventh value first turns the sum 50 into the mean 5.
  a.Add(10);
  EXPECT_DOUBLE_EQ(a.Value(), 6);  // 5 * 0.8 + 10 * 0.2
  a.Add(1);
  EXPECT_DOUBLE_EQ(a.Value(), 6 * 0.8 + 1 * 0.2);
  // Many more observations keep it running (the counter must not wrap).
  for (int i = 0; i < 1000; ++i) a.Add(3);
  // The gap of 2 shrinks by 0.8 per call.
  EXPECT_NEAR(a.Value(), 3, 1e-9);
}

}  // namespace
}  // namespace tq::ewma
