#include "core/stats/quantile/quantile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace tq::quantile {
namespace {

Stream P99() { return NewTargeted(0.01, {0.99}); }

TEST(Stream, ExactFromTheBuffer) {
  Stream s = P99();
  EXPECT_EQ(s.Query(0.99), 0);
  s.Insert(7);
  EXPECT_EQ(s.Query(0.99), 7);
  s.Reset();
  std::vector<double> values(100);
  std::iota(values.begin(), values.end(), 1);
  std::shuffle(values.begin(), values.end(), std::mt19937(1));
  for (double v : values) s.Insert(v);
  EXPECT_EQ(s.Query(0.99), 99);
  EXPECT_EQ(s.Query(0.5), 50);
  EXPECT_EQ(s.Query(0), 1);
  EXPECT_EQ(s.Query(1), 100);
  EXPECT_TRUE(s.Summary().empty());
}

TEST(Stream, SummaryTakesOverAfterAFullBuffer) {
  Stream s = P99();
  for (int v = 1; v <= 600; ++v) s.Insert(v);
  EXPECT_EQ(s.Count(), 500);
  EXPECT_EQ(s.Buffered(), 100u);
  EXPECT_NEAR(s.Query(0.99), 594, 6);
  // The query merged the last 100 values first.
  EXPECT_EQ(s.Count(), 600);
  EXPECT_EQ(s.Buffered(), 0u);

  s.Reset();
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_EQ(s.Count(), 0);
  s.Insert(3);
  EXPECT_EQ(s.Query(0.99), 3);
}

// Most query families see a few values a second: the buffer takes memory as
// values come, never more than its flush point, and keeps it across resets.
TEST(Stream, BufferGrowsOnDemandUpToItsSize) {
  struct Case {
    int inserts;
    size_t capacity;
  };
  for (const Case c : {Case{0, 0}, Case{1, 8}, Case{8, 8}, Case{9, 16}, Case{256, 256}, Case{257, Stream::kBufferSize},
                       Case{1500, Stream::kBufferSize}}) {
    SCOPED_TRACE(testing::Message() << c.inserts << " inserts");
    Stream s = P99();
    for (int v = 1; v <= c.inserts; ++v) s.Insert(v);
    EXPECT_EQ(s.BufferCapacity(), c.capacity);
    s.Reset();
    EXPECT_EQ(s.BufferCapacity(), c.capacity);
  }
}

// The values 1..n in the given order; each value is its own rank.
std::vector<double> Ranks(int n, int order) {
  std::vector<double> v(n);
  std::iota(v.begin(), v.end(), 1);
  if (order == 0) std::shuffle(v.begin(), v.end(), std::mt19937(n));
  if (order < 0) std::reverse(v.begin(), v.end());
  return v;
}

TEST(Stream, StaysWithinItsRankErrorOverLongStreams) {
  struct Case {
    double epsilon;
    int n;
    int order;     // 0 shuffled, 1 rising, -1 falling
    double slack;  // allowed rank error in units of epsilon * n
  };
  // With e = 0.01 the window of the 0.99 quantile reaches the maximum, which
  // the estimator may answer; it must never answer from below the window.
  // With e = 0.001 the answer stays within a few e * n of the target.
  for (const Case c : {Case{0.01, 1234, 0, 1}, Case{0.01, 3000, 0, 1}, Case{0.01, 3000, -1, 1},
                       Case{0.01, 100000, 0, 1}, Case{0.001, 1234, 0, 3}, Case{0.001, 3000, 0, 3},
                       Case{0.001, 3000, -1, 3}, Case{0.001, 3000, 1, 3}, Case{0.001, 100000, 0, 3}}) {
    SCOPED_TRACE(testing::Message() << "epsilon " << c.epsilon << " n " << c.n << " order " << c.order);
    Stream s = NewTargeted(c.epsilon, {0.99});
    for (double v : Ranks(c.n, c.order)) s.Insert(v);
    EXPECT_NEAR(s.Query(0.99), 0.99 * c.n, c.slack * c.epsilon * c.n + 2);
    EXPECT_LT(s.Summary().size(), 1000u);
    EXPECT_TRUE(std::is_sorted(s.Summary().begin(), s.Summary().end(),
                               [](const Sample& a, const Sample& b) { return a.Value < b.Value; }));
    double width = 0;
    for (const Sample& x : s.Summary()) width += x.Width;
    EXPECT_EQ(width, c.n);
  }
}

}  // namespace
}  // namespace tq::quantile
