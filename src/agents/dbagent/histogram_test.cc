/*
 * Checks the histogram through the samples it writes, so band choice and metric names are tested
 * together. The fixed latency bands are compared by their full names, durations are placed on and
 * just past the bounds, and a small custom histogram shows how the padding width is chosen.
 */
#include "agents/dbagent/histogram.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tq::dbagent {
namespace {

// A sorted map makes the comparison independent of the order of points in the sample.
std::map<std::string, double> Counts(const histogram& h) {
  telemetry::Sample s;
  h.AddSpecimen(s);
  std::map<std::string, double> out;
  for (const auto& [name, sp] : s.Points) {
    EXPECT_EQ(sp.Type, telemetry::kCount) << name;
    out[name] = sp.Value;
  }
  return out;
}

TEST(Histogram, ThirteenPaddedBands) {
  const std::vector<std::string> names = {
      "host.totals.queries.latency.band_0000000us_0000100us.count",
      "host.totals.queries.latency.band_0000100us_0000500us.count",
      "host.totals.queries.latency.band_0000500us_0001000us.count",
      "host.totals.queries.latency.band_0001000us_0005000us.count",
      "host.totals.queries.latency.band_0005000us_0010000us.count",
      "host.totals.queries.latency.band_0010000us_0020000us.count",
      "host.totals.queries.latency.band_0020000us_0040000us.count",
      "host.totals.queries.latency.band_0040000us_0080000us.count",
      "host.totals.queries.latency.band_0080000us_0160000us.count",
      "host.totals.queries.latency.band_0160000us_0320000us.count",
      "host.totals.queries.latency.band_0320000us_0640000us.count",
      "host.totals.queries.latency.band_0640000us_1000000us.count",
      "host.totals.queries.latency.band_1000000us_inf.count",
  };
  const histogram h = newLatencyHistogram();
  std::map<std::string, double> want;
  for (const std::string& n : names) want[n] = 0;
  EXPECT_EQ(Counts(h), want);
  EXPECT_EQ(h.Bands().back().unitStr, "inf");
}

TEST(Histogram, EachDurationInTheFirstBandReachingIt) {
  struct Case {
    double seconds;
    const char* band;
  };
  // A duration equal to a bound stays in the band that the bound closes: 0.001 is in the band up
  // to 1000us, while 1.0000001 is already past the last finite one.
  for (const Case c :
       {Case{0.0000011, "band_0000000us_0000100us"}, Case{0.0001, "band_0000000us_0000100us"},
        Case{0.00010001, "band_0000100us_0000500us"}, Case{0.001, "band_0000500us_0001000us"},
        Case{1.0, "band_0640000us_1000000us"}, Case{1.0000001, "band_1000000us_inf"}, Case{2, "band_1000000us_inf"}}) {
    SCOPED_TRACE(c.seconds);
    histogram h = newLatencyHistogram();
    h.Inc(c.seconds);
    // Counting twice shows that the band adds up instead of being set to 1.
    h.Inc(c.seconds);
    for (const auto& [name, count] : Counts(h)) {
      EXPECT_EQ(count, name.find(c.band) != std::string::npos ? 2 : 0) << name;
    }
    h.Reset();
    for (const auto& [name, count] : Counts(h)) EXPECT_EQ(count, 0) << name;
  }
}

TEST(Histogram, WidthIsTheLongestUnitAtLeastTheMinimum) {
  // "100000s" has 7 characters and beats the minimum of 3, so "1s" gets five zeros in front.
  const bandBound bounds[] = {{1, "1s"}, {100, "100000s"}};
  histogram h = newHistogram("0s", "inf", 3, bounds);
  ASSERT_EQ(h.Bands().size(), 3u);
  EXPECT_EQ(h.Bands()[0].unitStr, "000001s");
  EXPECT_EQ(h.Bands()[1].unitStr, "100000s");
  EXPECT_TRUE(Counts(h).contains("host.totals.queries.latency.band_000000s_000001s.count"));
}

}  // namespace
}  // namespace tq::dbagent
