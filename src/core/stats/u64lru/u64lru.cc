/*
 * Keeps the value-to-slot map and the use-ordered list in step, so that each held value has one
 * map entry naming its slot.
 */
#include "core/stats/u64lru/u64lru.h"

namespace tq::u64lru {

Result<Lru> Lru::New(uint32_t capacity) {
  Result<u64dllist::List> list = u64dllist::List::New(capacity);
  if (!list.ok()) return list.error();
  return Lru(std::move(*list));
}

PushResult Lru::Push(uint64_t v) {
  if (auto it = known_.find(v); it != known_.end()) {
    list_.MoveToBack(it->second);
    return {kPresent, 0};
  }
  const u64dllist::List::Pushed p = list_.ForceBack(v);
  PushResult out;
  if (p.removed) {
    // The new value takes the freed slot, so a stale entry would point at it.
    known_.erase(*p.removed);
    out = {kReplaced, *p.removed};
  }
  known_.emplace(v, p.slot);
  return out;
}

int Lru::Evict(uint64_t v) {
  auto it = known_.find(v);
  if (it == known_.end()) return 0;
  const uint32_t slot = it->second;
  known_.erase(it);
  list_.Remove(slot);
  return 1;
}

}  // namespace tq::u64lru
