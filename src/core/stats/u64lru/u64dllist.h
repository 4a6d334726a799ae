// A circular doubly linked list of unsigned 64-bit values in fixed slots,
// the ordering half of `u64lru::Lru`.
//
// Elements live in numbered slots (0 .. capacity-1) that never move, so a
// caller can keep a slot number in a map and reach its element in constant
// time. The front is the least recently used element, the back (the front's
// `prev`) the most recently used one. Free slots are handed out through a
// free list: the slot freed last is the next one taken.
//
// The slot arrays grow on demand, doubling up to the capacity, so a list with
// a huge capacity costs only what it holds; the slot numbers handed out are
// the same as if every slot had been allocated up front.
//
// Using a free slot (Remove, MoveToBack) or pushing onto a full list is a
// broken invariant of the caller and throws `tq::Panic`.
//
// Not locked: the owner serialises all access.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"

namespace tq::u64dllist {

// No slot: the `next` of a free slot, the front of an empty list.
inline constexpr uint32_t kNone = 0xFFFFFFFFu;

class List {
 public:
  // A list of `capacity` slots; 0 is refused ("invalid list capacity").
  static Result<List> New(uint32_t capacity);

  // Stores `v` in the next free slot, at the back; returns the slot. The list
  // must not be full.
  uint32_t PushBack(uint64_t v);

  struct Pushed {
    uint32_t slot = kNone;         // where `v` went
    uint32_t removedSlot = kNone;  // the front that made room, if any
    std::optional<uint64_t> removed;
  };
  // As PushBack, first removing the front when the list is full.
  Pushed ForceBack(uint64_t v);

  // Makes the element in `slot` the back (most recently used).
  void MoveToBack(uint32_t slot);

  // Frees `slot` and returns the value it held.
  uint64_t Remove(uint32_t slot);

  uint32_t Len() const { return length_; }
  uint32_t Cap() const { return capacity_; }
  // The front and back slots; kNone when empty.
  uint32_t Front() const { return firstIdx_; }
  uint32_t Back() const { return firstIdx_ == kNone ? kNone : node_[firstIdx_].prev; }
  // Walking the circle, for inspection. `slot` must be occupied.
  uint32_t Next(uint32_t slot) const { return node_[checked(slot, "Next")].next; }
  uint32_t Prev(uint32_t slot) const { return node_[checked(slot, "Prev")].prev; }
  uint64_t Value(uint32_t slot) const { return node_[checked(slot, "Value")].val; }
  bool Occupied(uint32_t slot) const { return slot < node_.size() && node_[slot].next != kNone; }
  // Slots allocated so far (at most Cap()).
  size_t Allocated() const { return node_.size(); }

 private:
  struct Node {
    uint64_t val = 0;
    uint32_t prev = 0;
    uint32_t next = kNone;
  };

  explicit List(uint32_t capacity) : capacity_(capacity) {}
  // `slot`, after checking that it is occupied.
  uint32_t checked(uint32_t slot, const char* op) const;
  void grow();

  std::vector<Node> node_;
  // Positions from `length_` on hold the free slots, next free first.
  // Positions past the allocated size are implicitly their own index.
  std::vector<uint32_t> freelist_;
  uint32_t firstIdx_ = kNone;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
};

}  // namespace tq::u64dllist
