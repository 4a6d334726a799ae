// A bounded set of unsigned 64-bit values with least-recently-used
// replacement: the digest queue's memory of the query identifiers it has
// already taken.
//
// A hash map from value to slot sits beside a `u64dllist::List` that keeps
// the values in order of use. `Push` and `Evict` are constant time; memory
// grows with the values held, never beyond what `capacity` values take.
//
// Not locked: the owner serialises all access.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "base/error.h"
#include "core/stats/u64lru/u64dllist.h"

namespace tq::u64lru {

// What `Push` did.
enum PushStatus : int {
  kAdded = 0,     // new value, stored
  kPresent = 1,   // already held; now the most recently used
  kReplaced = 2,  // new value, stored in place of the least recently used
};

struct PushResult {
  PushStatus status = kAdded;
  uint64_t evicted = 0;  // the value pushed out, with kReplaced
};

class Lru {
 public:
  // A set of at most `capacity` values; 0 is refused ("invalid list capacity").
  static Result<Lru> New(uint32_t capacity);

  PushResult Push(uint64_t v);
  // Forgets `v`: 1 when it was held, 0 otherwise.
  int Evict(uint64_t v);

  bool Contains(uint64_t v) const { return known_.contains(v); }
  uint32_t Len() const { return list_.Len(); }
  uint32_t Cap() const { return list_.Cap(); }
  // The order of use, for inspection.
  const u64dllist::List& list() const { return list_; }

 private:
  explicit Lru(u64dllist::List list) : list_(std::move(list)) {}

  std::unordered_map<uint64_t, uint32_t> known_;  // value -> slot in list_
  u64dllist::List list_;
};

}  // namespace tq::u64lru
