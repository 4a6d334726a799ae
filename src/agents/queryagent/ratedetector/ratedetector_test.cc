#include "agents/queryagent/ratedetector/ratedetector.h"

#include <gtest/gtest.h>

#include <vector>

namespace tq::ratedetector {
namespace {

constexpr int64_t kBoundary = 90 * 19'000'000;  // a bucket boundary in 2024

// Feeds `perSecond` counts of 1 in every second of bucket `bucket` (counted
// from kBoundary), or only in the first `seconds` seconds of it.
void FeedBucket(Detector& d, int bucket, int perSecond, int seconds = 90) {
  const int64_t start = kBoundary + 90 * bucket;
  for (int64_t s = start; s < start + seconds; ++s) {
    for (int i = 0; i < perSecond; ++i) d.Inc(FromUnix(s), 1);
  }
}

// What the detector says once the first count of bucket `k` has closed
// bucket k - 1.
struct AtBoundary {
  double previousAvgRate;
  int64_t iterations;
  bool high;
};

TEST(Detector, BucketsOfTenPerSecond) {
  struct Case {
    const char* name;
    std::vector<int> perSecond;    // counts per second in buckets 0, 1, ...
    std::vector<AtBoundary> want;  // at boundaries 1, 2, ...
  };
  const Case cases[] = {
      // The rate reaches the threshold at the first boundary, counts as over it
      // from the second, and is high from the fourth on.
      {"steady", {10, 10, 10, 10, 10}, {{10, 0, false}, {10, 1, false}, {10, 2, false}, {10, 3, true}}},
      // A drop from 10 to 9 (more than 0.5) ends the high rate at once,
      // although three buckets were over the threshold.
      {"falls", {10, 10, 10, 10, 9, 9}, {{10, 0, false}, {10, 1, false}, {10, 2, false}, {10, 3, true}, {9, 4, false}}},
      // Below the threshold the run of buckets starts again.
      {"dips",
       {10, 10, 5, 10, 10, 10},
       {{10, 0, false}, {10, 1, false}, {5, 2, false}, {10, 0, false}, {10, 1, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Detector d = New(10, FromUnix(kBoundary));
    for (size_t b = 0; b < c.perSecond.size(); ++b) {
      FeedBucket(d, static_cast<int>(b), c.perSecond[b]);
      if (b == 0) continue;
      // Bucket b's first count closed bucket b - 1.
      if (b - 1 >= c.want.size()) break;
      const AtBoundary& w = c.want[b - 1];
      SCOPED_TRACE(testing::Message() << "boundary " << b);
      EXPECT_EQ(d.PreviousAvgRate(), w.previousAvgRate);
      EXPECT_EQ(d.IterationsOverThreshold(), w.iterations);
      EXPECT_EQ(d.HighRate(), w.high);
    }
  }
}

TEST(Detector, SmallDropsKeepTheRateHigh) {
  // Averages 10, 10, 10, 10, then 9.6 (a fall of 0.4) and 9.0 (below the
  // threshold, so the run ends at the next boundary).
  Detector d = New(10, FromUnix(kBoundary));
  for (int b = 0; b < 4; ++b) FeedBucket(d, b, 10);
  FeedBucket(d, 4, 10, 1);
  ASSERT_TRUE(d.HighRate());
  for (int64_t s = kBoundary + 90 * 4 + 1; s < kBoundary + 90 * 5; ++s) d.Inc(FromUnix(s), 10);
  for (int64_t s = kBoundary + 90 * 5; s < kBoundary + 90 * 6; ++s) d.Inc(FromUnix(s), 9.6);
  d.Inc(FromUnix(kBoundary + 90 * 6), 9);
  EXPECT_NEAR(d.Decay(), -0.4, 1e-9);
  EXPECT_TRUE(d.HighRate());
  for (int64_t s = kBoundary + 90 * 6 + 1; s < kBoundary + 90 * 7; ++s) d.Inc(FromUnix(s), 9);
  d.Inc(FromUnix(kBoundary + 90 * 7), 9);
  EXPECT_EQ(d.IterationsOverThreshold(), 0);
  EXPECT_FALSE(d.HighRate());
}

TEST(Detector, AveragesOverTheSecondsThatCounted) {
  Detector d = New(10, FromUnix(kBoundary));
  FeedBucket(d, 0, 12, 30);  // 30 busy seconds, 60 silent ones
  d.Inc(FromUnix(kBoundary + 90), 1);
  EXPECT_EQ(d.PreviousAvgRate(), 12);
}

TEST(Detector, PrimedAfterTwoBucketsOrFourWhileOverTheThreshold) {
  struct Case {
    int busyBuckets;  // buckets of 10 per second before asking
    int64_t after;    // seconds since creation
    bool primed;
  };
  for (const Case c :
       {Case{0, 179, false}, Case{0, 180, true}, Case{2, 180, false}, Case{2, 359, false}, Case{2, 360, true}}) {
    SCOPED_TRACE(testing::Message() << c.busyBuckets << " busy buckets, " << c.after << " s");
    Detector d = New(10, FromUnix(kBoundary));
    for (int b = 0; b < c.busyBuckets; ++b) FeedBucket(d, b, 10);
    if (c.busyBuckets > 0) d.Inc(FromUnix(kBoundary + 90 * c.busyBuckets), 10);
    EXPECT_EQ(d.Primed(FromUnix(kBoundary + c.after)), c.primed);
  }
}

}  // namespace
}  // namespace tq::ratedetector
