/*
 * Checks the parsing of the id list, the answers of the allow list and the compilation of comment
 * restrictions. The tests work on local values and never install them as the process-wide
 * settings. Failing input is covered beside good input, because the parser can return ids and an
 * error at once.
 */
#include "agents/metricagent/sample_settings.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace tq::metricagent {
namespace {

TEST(ParseSampleTextWhitelistTest, DecimalHexadecimalAndTheFirstBadItem) {
  struct Case {
    const char* value;
    std::vector<uint64_t> ids;
    bool fails;
  };
  const Case cases[] = {
      {"123, 0123456789abcdef", {123, 0x0123456789abcdefULL}, false},
      {"123,456", {}, true},                                 // one item, neither decimal nor hexadecimal
      {"1234567890123456", {0x1234567890123456ULL}, false},  // 16 characters: always hexadecimal
      {"abc", {0xabc}, false},                               // not decimal: hexadecimal
      {"7, zz, 9", {7}, true},                               // items before the bad one stay
      {"ffffffffffffffffff", {}, true},                      // out of range
      {"", {}, true},
  };
  for (const Case& c : cases) {
    // Ids and error are compared separately: "7, zz, 9" yields 7 together with an error, and 9 is
    // not read.
    ParsedQueryIDs got = ParseSampleTextWhitelist(c.value);
    EXPECT_EQ(got.ids, c.ids) << c.value;
    EXPECT_EQ(static_cast<bool>(got.err), c.fails) << c.value;
  }
}

TEST(SampleTextAllowListTest, UnknownIdsAreNotAllowed) {
  SampleTextAllowList l;
  l.Set(5, true);
  l.Set(6, false);
  EXPECT_TRUE(l.Get(5));
  EXPECT_FALSE(l.Get(6));
  EXPECT_FALSE(l.Get(7));
  l.Clear();
  EXPECT_FALSE(l.Get(5));
}

TEST(CommentRestrictionTest, OffAllOrAnExpression) {
  auto off = NewCommentRestriction("");
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->on);
  // A lone "*" has nothing to repeat and would not compile as an expression, so it has to be
  // recognised before compilation.
  auto all = NewCommentRestriction("*");
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->on && all->all);
  auto re = NewCommentRestriction(R"(app=\w+)");
  ASSERT_TRUE(re.ok());
  EXPECT_TRUE(re->on && !re->all);
  re2::StringPiece m;
  // The range 0 to 14 spans the whole text. Unanchored matching may begin at offset 3, and \w+
  // stops at the blank, which leaves "app=shop".
  EXPECT_TRUE(re->expression->Match("/* app=shop */", 0, 14, re2::RE2::UNANCHORED, &m, 1));
  EXPECT_EQ(m, "app=shop");
  auto bad = NewCommentRestriction("app=(");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "missing ): app=(");
}

}  // namespace
}  // namespace tq::metricagent
