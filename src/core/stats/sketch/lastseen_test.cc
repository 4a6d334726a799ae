#include "core/stats/sketch/lastseen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tq::lastseen {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

bool IsPrime(uint32_t v) {
  if (v < 2) return false;
  for (uint32_t d = 2; d * d <= v; ++d) {
    if (v % d == 0) return false;
  }
  return true;
}

TEST(GetPrimesFrom, Starts) {
  EXPECT_THAT(GetPrimesFrom(10, 3), ElementsAre(11, 13, 17));
  EXPECT_THAT(GetPrimesFrom(11, 2), ElementsAre(11, 13));
  EXPECT_THAT(GetPrimesFrom(1, 3), ElementsAre(2, 3, 5));
  EXPECT_THAT(GetPrimesFrom(0, 4), ElementsAre(2, 3, 5, 7));
  EXPECT_THAT(GetPrimesFrom(2, 2), ElementsAre(2, 3));
  EXPECT_THAT(GetPrimesFrom(3, 2), ElementsAre(3, 5));
  EXPECT_THAT(GetPrimesFrom(4, 1), ElementsAre(5));
  EXPECT_THAT(GetPrimesFrom(10, 0), IsEmpty());
  EXPECT_THAT(GetPrimesFrom(0, 0), IsEmpty());
}

TEST(GetPrimesFrom, TableEnd) {
  EXPECT_THAT(GetPrimesFrom(1498090, 5), ElementsAre(1498097));
  EXPECT_THAT(GetPrimesFrom(1498098, 3), IsEmpty());
  EXPECT_THAT(GetPrimesFrom(kPrimeTableLimit, 1), IsEmpty());
  EXPECT_THAT(GetPrimesFrom(UINT64_MAX, 7), IsEmpty());
}

TEST(GetPrimesFrom, MatchesTrialDivision) {
  // pi(10^6) = 78498 is the independent check of the whole lower table.
  const std::vector<uint32_t> all = GetPrimesFrom(0, 200000);
  size_t below_million = 0;
  for (uint32_t p : all) below_million += p < 1000000;
  EXPECT_EQ(below_million, 78498u);
  EXPECT_EQ(all.back(), 1498097u);

  // Both ends of the table, number by number; the upper range runs into the
  // end of the table, so asking for more gives no more.
  std::vector<uint32_t> low, high;
  for (uint32_t v = 0; v < 20000; ++v) {
    if (IsPrime(v)) low.push_back(v);
  }
  for (uint32_t v = 1480000; v < kPrimeTableLimit; ++v) {
    if (IsPrime(v)) high.push_back(v);
  }
  EXPECT_EQ(GetPrimesFrom(0, low.size()), low);
  EXPECT_EQ(GetPrimesFrom(1480000, high.size() + 10), high);
}

}  // namespace
}  // namespace tq::lastseen
