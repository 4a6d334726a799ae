/*
 * Checks the two name-cleaning helpers on tables of inputs and the replacement of points that
 * share a name.
 */
#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

namespace tq::telemetry {
namespace {

// In "__A__" the leading run is dropped because nothing precedes it, while the trailing run
// shrinks to one '_'. The explicit length 3 keeps the zero byte in the last input.
TEST(TelemetryTest, ScrubMetricNameComponent) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"Vt-Gate (main)", "vt_gate_main_"},
      {"__A__", "a_"},
      {"???", "???"},
      {"", ""},
      {"tq-vitess-metrics", "tq_vitess_metrics"},
      {"-._ ", ""},
      {"Db.Name_9", "db_name_9"},
      {"caf\xc3\xa9", "caf_"},  // bytes of a multi-byte character are separators
      {std::string_view("a\0b", 3), "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
}

// A run counts once whatever its length: "0042" gives one '?', "12ab3" two.
TEST(TelemetryTest, DigestNumbers) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"tablet-0042.shard-80", "tablet-?.shard-?"},
      {"12ab3", "?ab?"},
      {"", ""},
      {"abc", "abc"},
      {"0", "?"},
      {"a1b22c333", "a?b?c?"},
  };
  for (const auto& c : cases) EXPECT_EQ(DigestNumbers(c.in), c.want) << c.in;
}

TEST(TelemetryTest, SamplePointsAreKeyedByName) {
  Sample s;
  EXPECT_EQ(s.GetNumMetrics(), 0u);
  s.Put({"a.b", 1, kGauge});
  s.Put({"a.c", 2, kDerive});
  s.Put({"a.b", 3, kCount});  // replaces
  EXPECT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_TRUE(s.Has("a.b"));
  // Lookup takes the full name, so a prefix is not found.
  EXPECT_FALSE(s.Has("a"));
  EXPECT_EQ(s.Points.at("a.b"), (Specimen{"a.b", 3, kCount}));
}

}  // namespace
}  // namespace tq::telemetry
