/*
 * Checks how delimiter texts are stored, how they split into the two separator sets, and which
 * lengths Set refuses.
 */
#include "core/digest/delimiters.h"

#include <gtest/gtest.h>

namespace tq::digest {
namespace {

TEST(DelimitersTest, SetAndReadBack) {
  struct Case {
    std::string in, stored, separator, split;
  };
  // In "= = " the last two bytes repeat the first two, so each getter returns one byte.
  for (const Case& c : std::vector<Case>{
           {"= ", "= ", "=", " "},
           {"=", "= ", "=", " "},
           {"=,:;", "=,:;", "=:", ",;"},
           {"= = ", "= = ", "=", " "},
           {"", "", "", ""},
       }) {
    delimitersType d;
    ASSERT_TRUE(d.Set(c.in).ok()) << c.in;
    EXPECT_EQ(d.String(), c.stored);
    EXPECT_EQ(d.GetSeparator(), c.separator);
    EXPECT_EQ(d.GetSplit(), c.split);
  }
}

TEST(DelimitersTest, RefusesThreeOrMoreThanFourBytes) {
  delimitersType d;
  // Storing a value other than the default lets the loop tell a kept value from a reset to "= ".
  ASSERT_TRUE(d.Set("=,").ok());
  for (const char* bad : {"=,:", "=,:;x"}) {
    const Error err = d.Set(bad);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), "invalid number of delimiters");
    EXPECT_EQ(d.String(), "=,");
  }
  EXPECT_EQ(delimitersType().String(), "= ");
  EXPECT_EQ(delimitersType::ForCall(":").String(), ": ");
}

}  // namespace
}  // namespace tq::digest
