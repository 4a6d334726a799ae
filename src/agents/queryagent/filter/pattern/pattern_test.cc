/*
 * Checks the sampling decision for combinations of the two expressions, and the errors for
 * expressions that do not compile.
 */
#include "agents/queryagent/filter/pattern/pattern.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tq::pattern {
namespace {

using ::testing::StartsWith;

TEST(PatternFilter, CanSample) {
  const struct {
    const char* whitelist;
    const char* blacklist;
    const char* text;
    bool want;
  } cases[] = {
      {"", "", "anything", true},
      {"users", "", "select * from users where id = 1", true},  // found anywhere
      {"^select", "", "update users set a = 1", false},
      {"(?i)^SELECT", "", "select 1", true},
      {"", "secret", "select secret from t", false},
      {"", "secret", "select 1", true},
      {"select", "secret", "select secret from t", false},  // the blacklist wins
      {"select", "secret", "update t set a = 1", false},
  };
  // Each row compiles its own filter. In the last row the blacklist does not match, yet the text
  // is refused because the whitelist does not match either.
  for (const auto& c : cases) {
    auto f = New(c.whitelist, c.blacklist);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(f->CanSample(c.text), c.want) << c.whitelist << " / " << c.blacklist << " / " << c.text;
  }
}

TEST(PatternFilter, BadExpressions) {
  const auto white = New("(select", "");
  ASSERT_FALSE(white.ok());
  // Only the start is compared, as RE2 may add the offending part of the expression after it.
  EXPECT_THAT(white.error().message(), StartsWith("Invalid whitelist pattern: missing )"));
  // The whitelist is valid here, so New gets as far as the blacklist.
  const auto black = New("select", "[a");
  ASSERT_FALSE(black.ok());
  EXPECT_THAT(black.error().message(), StartsWith("Invalid blacklist pattern: missing ]"));
}

}  // namespace
}  // namespace tq::pattern
