#include "core/stats/sketch/set.h"

#include <gtest/gtest.h>

#include <random>

namespace tq::set {
namespace {

Sketch Small() {
  auto s = NewSketch(7);
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

TEST(SetSketch, Shape) {
  const Sketch s = Small();
  const uint32_t want[] = {11, 13, 17, 19, 23, 29, 31};
  for (int i = 0; i < sketch::kRows; ++i) EXPECT_EQ(s.Modulus(i), want[i]);
  EXPECT_EQ(s.Capacity(), 8u);
  EXPECT_EQ(s.UsedLower(), 0u);
  EXPECT_EQ(s.UsedUpper(), 0u);
}

TEST(SetSketch, Fingerprint) {
  EXPECT_EQ(Fingerprint(0x1234567800000009ull), 9u);
  EXPECT_EQ(Fingerprint(0x1234567800000000ull), 0x12345678u);
  EXPECT_EQ(Fingerprint(0), 0x89A50209u);
  EXPECT_EQ(Fingerprint(0x89A50209), Fingerprint(0));
}

TEST(SetSketch, NewThenSeen) {
  Sketch s = Small();
  EXPECT_EQ(s.Lookup(42), sketch::kNeverSeen);
  EXPECT_EQ(s.Update(42), sketch::kNeverSeen);
  EXPECT_EQ(s.Lookup(42), sketch::kSeen);
  EXPECT_EQ(s.Update(42), sketch::kSeen);
  EXPECT_EQ(s.Update(0), sketch::kNeverSeen);
  EXPECT_EQ(s.Update(0), sketch::kSeen);
  EXPECT_EQ(s.UsedLower(), 2u);
  EXPECT_EQ(s.UsedUpper(), 2u);
}

TEST(SetSketch, MatchFollowedByAnEmptySlotIsNew) {
  Sketch s = Small();
  // Same fingerprint and same slot in the first row (11 * 2^32 is a multiple
  // of 11), different slots further on.
  const uint64_t a = 5, b = 5 + (uint64_t{11} << 32);
  ASSERT_EQ(Fingerprint(a), Fingerprint(b));
  s.Update(a);
  EXPECT_EQ(s.Lookup(b), sketch::kNeverSeen);
  EXPECT_EQ(s.Update(b), sketch::kNeverSeen);
}

TEST(SetSketch, PerhapsWhenOtherKeysOwnEverySlot) {
  Sketch s = Small();
  for (uint64_t k = 1; k <= 200; ++k) s.Update(k);
  const uint32_t lower = s.UsedLower(), upper = s.UsedUpper();
  // 200 keys fill every row; a fingerprint never written matches no slot.
  EXPECT_EQ(s.Lookup(1000003), sketch::kPerhapsSeen);
  EXPECT_EQ(s.Update(1000003), sketch::kPerhapsSeen);
  EXPECT_EQ(s.UsedLower(), lower);
  EXPECT_EQ(s.UsedUpper(), upper + 1);
  EXPECT_EQ(s.Lookup(1000003), sketch::kSeen);
}

TEST(SetSketch, UpdateAnswersAsLookupBefore) {
  // Random traffic on a small sketch, with many keys sharing fingerprints, so
  // all three answers and both walks' corner cases come up.
  Sketch s = Small();
  std::mt19937_64 rng(7);
  int counts[3] = {};
  for (int i = 0; i < 20000; ++i) {
    const uint64_t key = (rng() % 64) | ((rng() % 4) << 32);
    const sketch::Status before = s.Lookup(key);
    ASSERT_EQ(s.Update(key), before) << "key " << key << " step " << i;
    ++counts[before];
  }
  EXPECT_GT(counts[sketch::kNeverSeen], 0);
  EXPECT_GT(counts[sketch::kPerhapsSeen], 0);
  EXPECT_GT(counts[sketch::kSeen], 0);
  EXPECT_EQ(s.UsedLower(), uint32_t(counts[sketch::kNeverSeen]));
  EXPECT_EQ(s.UsedUpper(), uint32_t(counts[sketch::kNeverSeen] + counts[sketch::kPerhapsSeen]));
}

}  // namespace
}  // namespace tq::set
