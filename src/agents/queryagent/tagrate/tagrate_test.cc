#include "agents/queryagent/tagrate/tagrate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tq::tagrate {
namespace {

constexpr int64_t kBoundary = 90 * 19'000'000;  // a bucket boundary in 2024

TEST(NewDetector, SizesItsSketchForTheLargerOfSlotsAndTwiceTheRateOverThePeriod) {
  struct Case {
    int64_t slots;
    double rate;
    uint32_t capacity;  // at least this, and less than 2 % more
  };
  // Sizes beyond the largest sketch, also from a product that would overflow,
  // get the largest sketch.
  for (const Case c : {Case{7500, 10, 7500}, Case{100, 1000, 120000}, Case{-5, 0, 1}, Case{0, -1e300, 1},
                       Case{kMaxSlots, 10, kMaxSlots}, Case{kMaxSlots + 1, 10, kMaxSlots},
                       Case{std::numeric_limits<int64_t>::max(), 10, kMaxSlots}, Case{0, 1e300, kMaxSlots}}) {
    SCOPED_TRACE(testing::Message() << c.slots << " slots, rate " << c.rate);
    const Detector d = NewDetector(c.slots, 60, c.rate, FromUnix(kBoundary));
    EXPECT_GE(d.Capacity(), c.capacity);
    EXPECT_LT(d.Capacity(), c.capacity + c.capacity / 50 + 20);
  }
}

TEST(Detector, CountsEachPairOnceWithinTheThreshold) {
  Detector d = NewDetector(1000, 60, 10, FromUnix(kBoundary));
  const auto at = [](int64_t s) { return FromUnix(kBoundary + s); };
  // Second 0: two distinct pairs, one of them twice.
  d.AddTag("app", "web", at(0));
  d.AddTag("app", "web", at(0));
  d.AddTag("app", "cron", at(0));
  // Every sighting counts as seen: web, last seen at 29, is not counted again
  // at 88; cron, absent for 60 s, is counted at 60.
  d.AddTag("app", "web", at(29));
  d.AddTag("app", "cron", at(60));
  d.AddTag("app", "web", at(88));
  // The next bucket closes this one: 3 counts over the 2 seconds that counted.
  d.AddTag("app", "api", at(90));
  EXPECT_EQ(d.PreviousAvgRate(), 1.5);
  EXPECT_FALSE(d.HighRate());
  EXPECT_FALSE(d.Primed(at(90)));
  EXPECT_TRUE(d.Primed(at(180)));
}

}  // namespace
}  // namespace tq::tagrate
