#include "core/stats/sketch/lastseen32.h"

#include <gtest/gtest.h>

namespace tq::lastseen32 {
namespace {

TEST(LastSeen32, LatestCertainTime) {
  auto s = NewSketch(7);
  ASSERT_TRUE(s.ok());
  const uint64_t key = 3;
  EXPECT_EQ(s->Lookup(key), 0u);
  s->Record(key, 100);
  s->Record(key, 150);
  EXPECT_EQ(s->Lookup(key), 150u);
  // A key sharing only the first row raises that slot, not the answer.
  const uint64_t other = key + s->Modulus(0);
  s->Record(other, 200);
  EXPECT_EQ(s->Row(0)[key % s->Modulus(0)], 200u);
  EXPECT_EQ(s->Lookup(key), 150u);
  EXPECT_EQ(s->Lookup(other), 200u);
  // One empty slot is enough to know a key was never recorded.
  EXPECT_EQ(s->Lookup(key + 1), 0u);
  s->Reset();
  EXPECT_EQ(s->Lookup(key), 0u);
  EXPECT_EQ(s->Lookup(other), 0u);
}

TEST(LastSeen32, String) {
  auto s = NewSketch(7);
  ASSERT_TRUE(s.ok());
  s->Record(3, 9);
  const std::string text = s->String();
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "Modulus 11: [0 0 0 9 0 0 0 0 0 0 0]\n");
  EXPECT_NE(text.find("Modulus 31: [0 0 0 9 0"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
}

}  // namespace
}  // namespace tq::lastseen32
