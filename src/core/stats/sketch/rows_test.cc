/*
 * Checks how a requested size turns into seven prime row lengths, from sizes of zero or less up to
 * the last one the prime table can serve. Sizes past that must give the same error from RowLengths
 * and from the four sketch types built on it.
 */
#include "core/stats/sketch/rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/stats/sketch/lastseen32.h"
#include "core/stats/sketch/lastseen32p.h"
#include "core/stats/sketch/set.h"
#include "core/stats/sketch/setbyte.h"

namespace tq::sketch {
namespace {

using ::testing::ElementsAre;

TEST(RowLengths, SevenPrimesFromTenSeventhsOfTheSize) {
  EXPECT_THAT(*RowLengths(7), ElementsAre(11, 13, 17, 19, 23, 29, 31));
  // ceil(70 / 7) = 10 exactly; ceil(80 / 7) = 12.
  EXPECT_THAT(*RowLengths(8), ElementsAre(13, 17, 19, 23, 29, 31, 37));
  // Nothing asked for: the smallest rows there are.
  EXPECT_THAT(*RowLengths(0), ElementsAre(2, 3, 5, 7, 11, 13, 17));
  EXPECT_THAT(*RowLengths(-3), ElementsAre(2, 3, 5, 7, 11, 13, 17));
  // Sizes of 0 or less skip the multiplication by 10, which would overflow here.
  EXPECT_THAT(*RowLengths(std::numeric_limits<int64_t>::min()), ElementsAre(2, 3, 5, 7, 11, 13, 17));
  // The largest size the prime table serves.
  ASSERT_TRUE(RowLengths(1048588).ok());
  // The search starts at ceil(10485880 / 7) = 1497983, and the seventh prime from there is the
  // last in the table.
  EXPECT_EQ((*RowLengths(1048588))[6], 1498097u);
}

TEST(RowLengths, RefusesSizesBeyondTheTable) {
  // The first three sizes run out of primes; max / 10 can still be multiplied by 10. From max / 10
  // + 1 on, the refusal comes before the multiplication.
  for (int64_t n : {int64_t{1048589}, int64_t{2000000}, std::numeric_limits<int64_t>::max() / 10,
                    std::numeric_limits<int64_t>::max() / 10 + 1, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(n);
    const auto lengths = RowLengths(n);
    ASSERT_FALSE(lengths.ok());
    EXPECT_EQ(lengths.error().message(), "NewSketch unsupported size");
    // Every sketch passes the refusal on to its owner.
    EXPECT_EQ(lastseen32::NewSketch(n).error().message(), "NewSketch unsupported size");
    EXPECT_EQ(lastseen32p::NewSketch(n).error().message(), "NewSketch unsupported size");
    EXPECT_EQ(set::NewSketch(n).error().message(), "NewSketch unsupported size");
    EXPECT_EQ(setbyte::NewSketch(n).error().message(), "NewSketch unsupported size");
  }
}

}  // namespace
}  // namespace tq::sketch
