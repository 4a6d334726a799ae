/*
 * Compares each buffer-writing function with its string-returning counterpart on hand-picked edge
 * cases and on 500 random strings.
 */
#include "agents/dbagent/metric_names.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "agents/common/scrub.h"
#include "core/telemetry/telemetry.h"

namespace tq::dbagent {
namespace {

// The buffer forms must give what the shared helpers give, for any bytes.
TEST(MetricNames, SameAsTheSharedHelpers) {
  std::vector<std::string> inputs = {"",
                                     "Vt-Gate (main)",
                                     "tablet-0042.shard-80",
                                     "  '[fe80::1]:5000'  ",
                                     "10.0.0.7:51234",
                                     "\"`'host'`\"",
                                     "[::1",
                                     "__a__b__",
                                     "?x?9",
                                     "a very long database name that does not fit in a small string",
                                     std::string("nul\0byte", 8),
                                     "\xff\xfe\xc3\xa9t\xc3\xa9"};
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  for (int i = 0; i < 500; ++i) {
    std::string s(rng() % 40, ' ');
    // About half the bytes come from the literal. It has 14 characters, so index 14 picks its
    // terminating NUL, which is a valid input byte here.
    for (char& c : s) c = static_cast<char>(rng() % 2 ? "aZ9_-.:[]'\" `?"[rng() % 15] : rng());
    inputs.push_back(s);
  }
  // The buffer starts filled and is reused throughout, so a function that appended instead of
  // replacing would fail.
  std::string out = "left over";
  for (const std::string& in : inputs) {
    SCOPED_TRACE(testing::PrintToString(in));
    scrubMetricNameInto(in, out);
    EXPECT_EQ(out, telemetry::ScrubMetricNameComponent(in));
    digestNumbersInto(in, out);
    EXPECT_EQ(out, telemetry::DigestNumbers(in));
    scrubOriginInto(in, out);
    EXPECT_EQ(out, common::ScrubOriginTag(in));
  }
}

}  // namespace
}  // namespace tq::dbagent
