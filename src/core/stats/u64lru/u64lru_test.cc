/*
 * Compares the bounded set with a std::list held in order of use, checking results, length, order
 * and membership after each random step. A short fixed scenario then follows one replacement, and
 * the last case checks that the refusal of capacity zero reaches the caller.
 */
#include "core/stats/u64lru/u64lru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>

namespace tq::u64lru {
namespace {

TEST(LruTest, RandomOperationsMatchTheModel) {
  for (uint32_t cap : {1u, 3u, 100u}) {
    SCOPED_TRACE(cap);
    Result<Lru> made = Lru::New(cap);
    ASSERT_TRUE(made.ok());
    Lru& lru = *made;
    std::list<uint64_t> model;  // least recently used first
    std::mt19937_64 rng(cap);
    // A domain a little larger than the capacity: hits, misses and
    // replacements all happen often.
    const uint64_t domain = cap + cap / 2 + 2;
    for (int step = 0; step < 20000; ++step) {
      const uint64_t v = rng() % domain;
      const auto it = std::find(model.begin(), model.end(), v);
      // Three steps in four push; the rest evict.
      if (rng() % 4 != 0) {
        PushResult want{kAdded, 0};
        if (it != model.end()) {
          model.erase(it);
          want = {kPresent, 0};
        } else if (model.size() == cap) {
          want = {kReplaced, model.front()};
          model.pop_front();
        }
        model.push_back(v);
        const PushResult got = lru.Push(v);
        ASSERT_EQ(got.status, want.status);
        ASSERT_EQ(got.evicted, want.evicted);
      } else {
        const int want = it != model.end() ? 1 : 0;
        // The expected result is worked out above because this erase invalidates `it`.
        if (it != model.end()) model.erase(it);
        ASSERT_EQ(lru.Evict(v), want);
      }
      ASSERT_EQ(lru.Len(), model.size());
      // An empty set gives kNone here, which is never looked up since the loop does not run.
      uint32_t s = lru.list().Front();
      for (uint64_t want : model) {
        ASSERT_EQ(lru.list().Value(s), want);
        s = lru.list().Next(s);
      }
      // `Contains` reads the map while the walk above reads the list, so the two halves drifting
      // apart would show.
      for (uint64_t x = 0; x < domain; ++x) {
        ASSERT_EQ(lru.Contains(x), std::find(model.begin(), model.end(), x) != model.end());
      }
    }
  }
}

TEST(LruTest, LeastRecentlyUsedIsForgotten) {
  Result<Lru> made = Lru::New(2);
  ASSERT_TRUE(made.ok());
  Lru& lru = *made;
  const uint64_t A = 0xa, B = 0xb, C = 0xc;
  EXPECT_EQ(lru.Push(A).status, kAdded);
  EXPECT_EQ(lru.Push(B).status, kAdded);
  // Using A again leaves B as the least recently used value, so pushing C replaces B although A
  // was added first.
  EXPECT_EQ(lru.Push(A).status, kPresent);
  const PushResult c = lru.Push(C);
  EXPECT_EQ(c.status, kReplaced);
  EXPECT_EQ(c.evicted, B);
  EXPECT_FALSE(lru.Contains(B));
  EXPECT_EQ(lru.Evict(B), 0);
  EXPECT_EQ(lru.Evict(A), 1);
}

TEST(LruTest, CapacityZeroIsRefused) {
  Result<Lru> l = Lru::New(0);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "invalid list capacity");
}

}  // namespace
}  // namespace tq::u64lru
