/*
 * Exercises the time-and-key sketch at size 7, where rows of 11 to 31 slots make collisions easy
 * to force. The tests cover the lower bound of 1 on stored times, times that arrive out of order,
 * and the answer for a key whose slots all belong to others. A random run then compares each
 * update with a lookup made just before it.
 */
#include "core/stats/sketch/lastseen32p.h"

#include <gtest/gtest.h>

#include <random>

namespace tq::lastseen32p {
namespace {

Sketch Small() {
  auto s = NewSketch(7);
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

TEST(LastSeen32p, FirstTimeIsNeverZero) {
  Sketch s = Small();
  EXPECT_EQ(s.LookupAndUpdate(9, 0), (Answer{0, sketch::kNeverSeen}));
  EXPECT_EQ(s.Lookup(9), (Answer{1, sketch::kSeen}));
  EXPECT_EQ(s.FirstValue(), 1u);
  EXPECT_EQ(s.LastValue(), 1u);
}

TEST(LastSeen32p, TimesNeverGoBack) {
  Sketch s = Small();
  EXPECT_EQ(s.Update(9, 100), sketch::kNeverSeen);
  // The answer carries the time held before this update, 100, while the slots now hold 160.
  EXPECT_EQ(s.LookupAndUpdate(9, 160), (Answer{100, sketch::kSeen}));
  EXPECT_EQ(s.Lookup(9), (Answer{160, sketch::kSeen}));
  // An older time stores the latest one instead.
  EXPECT_EQ(s.Update(10, 50), sketch::kNeverSeen);
  EXPECT_EQ(s.Lookup(10), (Answer{160, sketch::kSeen}));
  EXPECT_EQ(s.FirstValue(), 100u);
  EXPECT_EQ(s.LastValue(), 160u);
  EXPECT_EQ(s.UsedLower(), 2u);
  EXPECT_EQ(s.UsedUpper(), 2u);
}

TEST(LastSeen32p, PerhapsAnswersTheSmallestTime) {
  Sketch s = Small();
  for (uint32_t k = 1; k <= 200; ++k) s.Update(k, k + 1000);
  // Every slot is full; the key's low half matches none of them.
  const uint64_t key = 5000;
  Answer want{UINT32_MAX, sketch::kPerhapsSeen};
  for (int i = 0; i < sketch::kRows; ++i) {
    // The key that last wrote slot key % p_i is the largest k <= 200 with the
    // same remainder, and it stored k + 1000.
    const uint32_t p = s.Modulus(i);
    // For p = 11, key % p is 6 and 200 % p is 2, so k = 200 - (2 + 11 - 6) % 11 = 193, which
    // stored 1193. Adding p first keeps the unsigned subtraction from wrapping below zero.
    uint32_t k = 200 - (200 % p + p - key % p) % p;
    want.time = std::min(want.time, k + 1000);
  }
  EXPECT_EQ(s.Lookup(key), want);
  const uint32_t upper = s.UsedUpper();
  EXPECT_EQ(s.LookupAndUpdate(key, 2000), want);
  EXPECT_EQ(s.UsedUpper(), upper + 1);
  EXPECT_EQ(s.Lookup(key), (Answer{2000, sketch::kSeen}));
}

TEST(LastSeen32p, LookupAndUpdateAnswersAsLookupBefore) {
  Sketch s = Small();
  std::mt19937_64 rng(11);
  int counts[3] = {};
  uint32_t t = 0;
  for (int i = 0; i < 20000; ++i) {
    // Four keys share each low half but differ in the high half, so a match in one row can be
    // followed by an empty slot in another.
    const uint64_t key = (rng() % 64) | ((rng() % 4) << 32);
    // Steps of 0 to 2 keep the times from going backwards.
    t += rng() % 3;
    const Answer before = s.Lookup(key);
    if (i % 2 == 0) {
      ASSERT_EQ(s.LookupAndUpdate(key, t), before) << "key " << key << " step " << i;
    } else {
      ASSERT_EQ(s.Update(key, t), before.status) << "key " << key << " step " << i;
    }
    ++counts[before.status];
  }
  EXPECT_GT(counts[sketch::kNeverSeen], 0);
  EXPECT_GT(counts[sketch::kPerhapsSeen], 0);
  EXPECT_GT(counts[sketch::kSeen], 0);
  // Certainly new keys raise both counters; undecided ones raise the upper one alone.
  EXPECT_EQ(s.UsedLower(), uint32_t(counts[sketch::kNeverSeen]));
  EXPECT_EQ(s.UsedUpper(), uint32_t(counts[sketch::kNeverSeen] + counts[sketch::kPerhapsSeen]));
}

}  // namespace
}  // namespace tq::lastseen32p
