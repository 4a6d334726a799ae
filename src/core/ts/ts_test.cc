/*
 * Checks that the hashed offset is repeatable and stays in its window, and that conversions drop
 * the fraction of a second.
 */
#include "core/ts/ts.h"

#include <gtest/gtest.h>

namespace tq::ts {
namespace {

TEST(TsTest, RandomlyWithinNextIsStableAndInWindow) {
  const Ts t(1700000000);
  // Offsets 27 and 22 fix the exact hash input and byte order.
  EXPECT_EQ(t.RandomlyWithinNext(60).Unix(), 1700000027u);
  EXPECT_EQ(t.RandomlyWithinNext(60, 42).Unix(), 1700000022u);
  EXPECT_EQ(t.RandomlyWithinNext(60, 42), t.RandomlyWithinNext(60, 42));
  for (uint32_t salt = 0; salt < 200; ++salt) {
    const Ts r = t.RandomlyWithinNext(60, salt);
    EXPECT_GE(r, t);
    EXPECT_LT(r, t + 60);
  }
  // Any remainder by 1 is 0, so the time is unchanged.
  EXPECT_EQ(t.RandomlyWithinNext(1), t);
}

TEST(TsTest, ConversionsTruncateToSeconds) {
  EXPECT_EQ(FromTime(FromUnix(1700000000, 999999999)).Unix(), 1700000000u);
  EXPECT_EQ(Ts(5).Time(), FromUnix(5));
  FakeClock clock(FromUnix(1234, 5));
  EXPECT_EQ(Now(clock).Unix(), 1234u);
  // Times past 2106 keep the low 32 bits.
  EXPECT_EQ(FromTime(FromUnix((int64_t{1} << 32) + 7)).Unix(), 7u);
}

}  // namespace
}  // namespace tq::ts
