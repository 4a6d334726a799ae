/*
 * Runs raw origin tags through the whole chain of trimming, cutting and scrubbing.
 */
#include "agents/common/scrub.h"

#include <gtest/gtest.h>

namespace tq::common {
namespace {

TEST(ScrubOriginTagTest, QuotesBracketsPortsAndScrubbing) {
  // "' \"web:80\" '" loses two quote layers and the blanks between them before the port is cut.
  // Mismatched quotes are not peeled, so the closing one survives as an underscore.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"'[fe80::1]:5000'", "fe80_1"},
      {"10.0.0.7:51234", "10_0_0_7"},
      {"  \"`app-server-3`\"  ", "app_server_3"},
      {"' \"web:80\" '", "web"},
      {"[::1]", "1"},
      {"[unclosed", "unclosed"},
      {"'mismatched\"", "mismatched_"},
      {"Host.Example.COM", "host_example_com"},
      {"''", ""},
      {"'", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ScrubOriginTag(in), want) << in;
}

}  // namespace
}  // namespace tq::common
