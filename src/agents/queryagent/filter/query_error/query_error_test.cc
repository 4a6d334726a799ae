/*
 * Runs single events through one shared filter to check which count as failed, which are dropped
 * and which pass unchanged.
 */
#include "agents/queryagent/filter/query_error/query_error.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/test_event.h"

namespace tq::query_error {
namespace {

using filter::Result;

TEST(ErrorFilter, Verdicts) {
  constexpr uint64_t kMalformed = 0xd4b19dbe58d566caull;  // MD5("malformed query"), first 8 bytes
  constexpr uint8_t kFailed = Result::kImportant | Result::kSample;
  const struct {
    const char* name;
    std::string error;
    uint32_t warnings;
    uint64_t id;
    std::string text;
    uint8_t want;
  } cases[] = {
      {"clean", "", 0, 1, "select 1", 0},
      {"error", "VT_UNKNOWN", 0, 1, "select 1", kFailed},
      {"warnings", "", 2, 1, "select 1", kFailed},
      {"malformed without text", "", 0, kMalformed, "", Result::kDrop},
      {"malformed with text", "", 0, kMalformed, "selec 1", kFailed},
      {"malformed with an error", "VT_UNKNOWN", 0, kMalformed, "", kFailed},
  };
  ErrorFilter f;
  // Checks the computed identifier first, since the malformed rows below rely on it.
  EXPECT_EQ(f.MalformedQueryID(), kMalformed);
  for (const auto& c : cases) {
    filter::TestEvent e;
    e.error = c.error;
    e.warnings = c.warnings;
    e.id = c.id;
    e.text = c.text;
    // Starts from UNIMPORTANT to show that the filter adds bits and clears none. An error on a
    // malformed event without text gives 0x26, the failed bits 0x06 beside 0x20, and no DROP.
    EXPECT_EQ(f.Check(tq::Time{}, e, Result(Result::kUnimportant)), Result(c.want | Result::kUnimportant))
        << c.name;
  }
}

}  // namespace
}  // namespace tq::query_error
