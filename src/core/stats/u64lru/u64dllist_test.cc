/*
 * Runs the slot list and a plain reference built from standard containers through the same random
 * operations, and compares their whole visible state after each step. The reference predicts slot
 * numbers as well as values, so the order in which freed slots are reused is fixed by the test
 * too. Separate cases cover a refused zero capacity, allocation on demand and the panics on
 * misuse.
 */
#include "core/stats/u64lru/u64dllist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "port/panic.h"

namespace tq::u64dllist {
namespace {

// The reference: the values in order of use (front first), the value of each
// occupied slot, and the free slots as a stack (freed last, taken first; never
// used slots below, in index order).
struct Model {
  explicit Model(uint32_t cap) : cap(cap) {}
  uint32_t cap;
  std::vector<uint32_t> order;  // slots, front first
  std::map<uint32_t, uint64_t> vals;
  std::vector<uint32_t> freed;
  uint32_t fresh = 0;

  // Predicts the slot of the next insertion. With slots 0, 1 and 2 taken and then 0 and 2 freed,
  // successive calls give 2, 0 and 3. The caller must enter the slot in `order` and `vals` itself.
  uint32_t Take() {
    if (!freed.empty()) {
      const uint32_t s = freed.back();
      freed.pop_back();
      return s;
    }
    return fresh++;
  }
  // `s` must be in `order`, because erasing the end iterator is undefined.
  void Free(uint32_t s) {
    order.erase(std::find(order.begin(), order.end(), s));
    vals.erase(s);
    freed.push_back(s);
  }
};

// Returns void because the ASSERT macros need it.
void ExpectSame(const List& l, const Model& m) {
  ASSERT_EQ(l.Len(), m.order.size());
  if (m.order.empty()) {
    EXPECT_EQ(l.Front(), kNone);
    EXPECT_EQ(l.Back(), kNone);
  } else {
    ASSERT_EQ(l.Front(), m.order.front());
    ASSERT_EQ(l.Back(), m.order.back());
    // Both directions round the circle, ending where they started.
    uint32_t s = l.Front();
    for (uint32_t want : m.order) {
      ASSERT_EQ(s, want);
      ASSERT_EQ(l.Value(s), m.vals.at(s));
      s = l.Next(s);
    }
    // After one step per element the walk must be back at the front, so a circle longer than the
    // model is caught.
    ASSERT_EQ(s, l.Front());
    s = l.Back();
    for (auto it = m.order.rbegin(); it != m.order.rend(); ++it) {
      ASSERT_EQ(s, *it);
      s = l.Prev(s);
    }
    ASSERT_EQ(s, l.Back());
  }
  ASSERT_LE(l.Allocated(), m.cap);
  for (uint32_t s = 0; s < l.Allocated(); ++s) ASSERT_EQ(l.Occupied(s), m.vals.contains(s)) << s;
}

TEST(ListTest, RandomOperationsMatchTheModel) {
  // 200 slots outgrow the first allocation, so growth is covered too.
  for (uint32_t cap : {1u, 2u, 7u, 200u}) {
    SCOPED_TRACE(cap);
    // With capacity 200 the list allocates 64, then 128, then 200 slots, the last doubling being
    // cut to the capacity.
    Result<List> made = List::New(cap);
    ASSERT_TRUE(made.ok());
    List& l = *made;
    Model m(cap);
    // Seeding with the capacity makes each run repeatable.
    std::mt19937_64 rng(cap);
    for (int step = 0; step < 20000; ++step) {
      const uint64_t v = rng();
      // Needs a non-empty `order`, since the remainder by zero is undefined; both users check that
      // first.
      const auto pick = [&] { return m.order[rng() % m.order.size()]; };
      switch (rng() % 4) {
        case 0:  // PushBack while there is room
          if (m.order.size() == cap) break;
          {
            const uint32_t want = m.Take();
            ASSERT_EQ(l.PushBack(v), want);
            m.order.push_back(want);
            m.vals[want] = v;
          }
          break;
        case 1: {  // ForceBack
          uint32_t removedSlot = kNone;
          uint64_t removed = 0;
          // Read before `Free` shrinks the model.
          const bool full = m.order.size() == cap;
          if (full) {
            removedSlot = m.order.front();
            removed = m.vals.at(removedSlot);
            // Freed before `Take`, so the new value is expected in the very slot the front gave
            // up.
            m.Free(removedSlot);
          }
          const uint32_t want = m.Take();
          const List::Pushed p = l.ForceBack(v);
          ASSERT_EQ(p.slot, want);
          ASSERT_EQ(p.removedSlot, removedSlot);
          ASSERT_EQ(p.removed.has_value(), full);
          if (full) {
            ASSERT_EQ(*p.removed, removed);
          }
          m.order.push_back(want);
          m.vals[want] = v;
          break;
        }
        case 2:  // MoveToBack
          if (m.order.empty()) break;
          {
            const uint32_t s = pick();
            l.MoveToBack(s);
            m.order.erase(std::find(m.order.begin(), m.order.end(), s));
            m.order.push_back(s);
          }
          break;
        case 3:  // Remove
          if (m.order.empty()) break;
          {
            const uint32_t s = pick();
            // Copied out first, as `Free` erases the model's entry.
            const uint64_t want = m.vals.at(s);
            ASSERT_EQ(l.Remove(s), want);
            m.Free(s);
          }
          break;
      }
      ExpectSame(l, m);
    }
  }
}

TEST(ListTest, CapacityZeroIsRefused) {
  Result<List> l = List::New(0);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "invalid list capacity");
}

TEST(ListTest, HugeCapacityAllocatesOnlyWhatIsUsed) {
  Result<List> made = List::New(kNone - 1);
  ASSERT_TRUE(made.ok());
  // A new list hands out slots in index order, so slot and value agree. The 65th push doubles the
  // allocation from 64 to 128, within the bound below.
  for (uint64_t v = 0; v < 100; ++v) ASSERT_EQ(made->PushBack(v), v);
  EXPECT_EQ(made->Len(), 100u);
  EXPECT_LE(made->Allocated(), 256u);
}

TEST(ListTest, MisuseIsABrokenInvariant) {
  Result<List> made = List::New(1);
  ASSERT_TRUE(made.ok());
  List& l = *made;
  try {
    // Nothing is allocated yet, so slot 0 fails the range half of `Occupied`. The last Remove in
    // this test fails the other half: the slot exists but its `next` is kNone.
    l.Remove(0);
    FAIL() << "Remove of a free slot";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "Remove and item not present");
  }
  EXPECT_THROW(l.Remove(kNone), Panic);
  EXPECT_THROW(l.MoveToBack(0), Panic);
  ASSERT_EQ(l.PushBack(1), 0u);
  // The panic comes before any change, so slot 0 still holds 1.
  EXPECT_THROW(l.PushBack(2), Panic);
  EXPECT_EQ(l.Remove(0), 1u);
  EXPECT_THROW(l.Remove(0), Panic);
}

}  // namespace
}  // namespace tq::u64dllist
