/*
 * Checks the length, alphabet and distinctness of random identifiers.
 */
#include "core/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace tq::uuid {
namespace {

TEST(UuidTest, RandHexOfRequestedLength) {
  const std::string id = Rand();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Each byte gives two digits.
  EXPECT_EQ(Rand(4).size(), 8u);
  EXPECT_EQ(Rand(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(Rand());
  // A set drops duplicates, so 100 entries mean no repeats.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace tq::uuid
