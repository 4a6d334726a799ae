#include "core/aggregator/pacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace tq::aggregator {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSec = 1700000000;

// An instant `ms` milliseconds into second kSec + `sec`.
Time At(int64_t sec, double ms) { return FromUnix(kSec + sec, static_cast<int64_t>(ms * 1e6)); }

// A sample of second kSec + `sec` with `points` points; `id` goes into Host.
telemetry::Sample S(uint64_t id, int64_t sec, int points) {
  telemetry::Sample s;
  s.Host = id;
  s.Timestamp = ts::Ts(static_cast<uint32_t>(kSec + sec));
  for (int i = 0; i < points; ++i) s.Put({"p" + std::to_string(i), 1, telemetry::kGauge});
  return s;
}

class PacerTest : public ::testing::Test {
 protected:
  std::vector<uint64_t> TakeSent() { return std::exchange(sent_, {}); }
  std::vector<uint64_t> sent_;
  Pacer pacer_{[this](telemetry::Sample& s) { sent_.push_back(s.Host); }};
};

TEST_F(PacerTest, WhereInTheSecondASampleArrivesDecidesWhenItGoes) {
  pacer_.Arrive(S(1, 0, 3), At(0, 100));  // this second, early: waits for the pacer
  pacer_.Arrive(S(2, 0, 2), At(0, 300));
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(pacer_.pendingPoints(), 5);

  pacer_.Arrive(S(3, -1, 4), At(0, 400));  // an earlier second: at once, ahead of the waiting ones
  EXPECT_EQ(TakeSent(), (std::vector<uint64_t>{3}));

  // 800 ms in: the waiting samples go first, then this one; the queued points
  // since the last late arrival move the average.
  pacer_.Arrive(S(4, 0, 1), At(0, 800));
  EXPECT_EQ(TakeSent(), (std::vector<uint64_t>{1, 2, 4}));
  EXPECT_DOUBLE_EQ(pacer_.avgPointsPerSecond(), (5 + 14 * 100.0) / 15);
  EXPECT_EQ(pacer_.pendingPoints(), 0);
  EXPECT_EQ(pacer_.pending(), 0u);

  // A late arrival with nothing queued since leaves the average alone.
  pacer_.Arrive(S(5, 0, 7), At(0, 900));
  EXPECT_EQ(TakeSent(), (std::vector<uint64_t>{5}));
  EXPECT_DOUBLE_EQ(pacer_.avgPointsPerSecond(), (5 + 14 * 100.0) / 15);

  // A sample stamped ahead of the clock counts as this second's: this late
  // in the second it goes at once.
  pacer_.Arrive(S(6, 1, 1), At(0, 950));
  EXPECT_EQ(pacer_.pending(), 0u);
  EXPECT_EQ(TakeSent(), (std::vector<uint64_t>{6}));
}

TEST_F(PacerTest, TicksSendBurstsUpToTheEarnedShare) {
  for (uint64_t i = 1; i <= 10; ++i) pacer_.Arrive(S(i, 0, 2), At(0, 5));
  ASSERT_EQ(pacer_.pending(), 10u);

  pacer_.Tick(At(0, 29));  // not past the first pacing period yet
  EXPECT_TRUE(TakeSent().empty());

  // Average 100: burst (300 + 25) / 50 = 6 points. 72.5 ms after the first
  // period a tenth of the window is over: deficit 10, target 0 + min(6, 10).
  pacer_.Tick(At(0, 29 + 72.5));
  EXPECT_EQ(TakeSent(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(pacer_.pacedPoints(), 6);

  // Deficit floor(0.12 * 100 - 6) = 6: target 12.
  pacer_.Tick(At(0, 29 + 87));
  EXPECT_EQ(TakeSent(), (std::vector<uint64_t>{4, 5, 6}));

  // Ahead of the share (deficit floor(14.5 - 12) = 2 < burst): target 14, one
  // sample. Behind nothing at all still sends one sample per tick.
  pacer_.Tick(At(0, 29 + 105));
  EXPECT_EQ(TakeSent(), (std::vector<uint64_t>{7}));
  pacer_.Tick(At(0, 29 + 1));  // deficit negative
  EXPECT_EQ(TakeSent(), (std::vector<uint64_t>{8}));
  EXPECT_EQ(pacer_.pacedPoints(), 16);

  // Past the window: everything goes and the pacer starts afresh.
  pacer_.Tick(At(0, 725.5));
  EXPECT_EQ(TakeSent(), (std::vector<uint64_t>{9, 10}));
  EXPECT_EQ(pacer_.pacedPoints(), 0);
  pacer_.Tick(At(1, 300));  // nothing pending: nothing happens
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(PacerTest, BurstFollowsTheAverage) {
  // Raise the average to 1000 points: (15000 + 14 * 100) / 15 = 1093.33...
  pacer_.Arrive(S(1, 0, 15000), At(0, 10));
  pacer_.Arrive(S(2, 0, 1), At(0, 730));
  TakeSent();
  ASSERT_NEAR(pacer_.avgPointsPerSecond(), 1093.33, 0.01);
  // Burst (3280 + 25) / 50 = 66 points; half the window gives a deficit of
  // 546, so 66 points go: 33 samples of 2.
  for (uint64_t i = 10; i < 60; ++i) pacer_.Arrive(S(i, 1, 2), At(1, 20));
  pacer_.Tick(At(1, 29 + 362.5));
  EXPECT_EQ(TakeSent().size(), 33u);
  EXPECT_EQ(pacer_.pacedPoints(), 66);
  pacer_.Flush();
  EXPECT_EQ(TakeSent().size(), 17u);
  EXPECT_EQ(pacer_.pacedPoints(), 0);
}

TEST(PacerClockTest, NanosIntoSecond) {
  EXPECT_EQ(NanosIntoSecond(FromUnix(kSec, 123456789)), 123456789);
  EXPECT_EQ(NanosIntoSecond(FromUnix(kSec)), 0);
  EXPECT_EQ(NanosIntoSecond(FromUnix(-1, 250000000)), 250000000);
}

}  // namespace
}  // namespace tq::aggregator
