#include "core/stats/u64lru/u64dllist.h"

#include <algorithm>
#include <string>

#include "port/panic.h"

namespace tq::u64dllist {

namespace {
// The first allocation: small, since most lists of a big capacity never
// fill up.
constexpr size_t kInitialSlots = 64;
}  // namespace

Result<List> List::New(uint32_t capacity) {
  if (capacity == 0) return Error::New(ErrorCode::kInvalid, "invalid list capacity");
  return List(capacity);
}

uint32_t List::checked(uint32_t slot, const char* op) const {
  if (!Occupied(slot)) {
    throw Panic(std::string(op) + " and item not present");
  }
  return slot;
}

void List::grow() {
  const size_t have = node_.size();
  const size_t want = std::min<size_t>(capacity_, std::max(kInitialSlots, have * 2));
  node_.resize(want);
  freelist_.reserve(want);
  // Slots never handed out are free in index order, as if the whole free
  // list had been initialised with entry i = i.
  for (size_t i = have; i < want; ++i) freelist_.push_back(static_cast<uint32_t>(i));
}

uint32_t List::PushBack(uint64_t v) {
  if (length_ == capacity_) throw Panic("PushBack on a full list");
  // Past the allocated slots the free list is the identity, so once every
  // allocated slot is in use the next free one is the first new slot.
  if (length_ == freelist_.size()) grow();
  const uint32_t slot = freelist_[length_];
  ++length_;
  Node& n = node_[slot];
  n.val = v;
  if (firstIdx_ == kNone) {
    n.prev = slot;
    n.next = slot;
    firstIdx_ = slot;
  } else {
    const uint32_t back = node_[firstIdx_].prev;
    n.prev = back;
    n.next = firstIdx_;
    node_[back].next = slot;
    node_[firstIdx_].prev = slot;
  }
  return slot;
}

List::Pushed List::ForceBack(uint64_t v) {
  Pushed out;
  if (length_ == capacity_) {
    out.removedSlot = firstIdx_;
    out.removed = Remove(firstIdx_);
  }
  out.slot = PushBack(v);
  return out;
}

void List::MoveToBack(uint32_t slot) {
  checked(slot, "MoveToBack");
  const uint32_t back = node_[firstIdx_].prev;
  if (slot == back) return;
  if (slot == firstIdx_) {
    // The front becomes the back by turning the circle one step.
    firstIdx_ = node_[slot].next;
    return;
  }
  Node& n = node_[slot];
  node_[n.prev].next = n.next;
  node_[n.next].prev = n.prev;
  n.prev = back;
  n.next = firstIdx_;
  node_[back].next = slot;
  node_[firstIdx_].prev = slot;
}

uint64_t List::Remove(uint32_t slot) {
  checked(slot, "Remove");
  --length_;
  freelist_[length_] = slot;
  Node& n = node_[slot];
  if (length_ == 0) {
    firstIdx_ = kNone;
  } else {
    node_[n.prev].next = n.next;
    node_[n.next].prev = n.prev;
    if (firstIdx_ == slot) firstIdx_ = n.next;
  }
  n.next = kNone;
  return n.val;
}

}  // namespace tq::u64dllist
