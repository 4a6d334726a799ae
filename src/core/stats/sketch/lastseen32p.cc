/*
 * Packs a time and a key's low 32 bits into one slot per row, and reads the degree of certainty
 * and the time back from the same walk. Update and LookupAndUpdate share one path, which takes the
 * time from Advance before it writes any slot. Lookup walks the same slots without writing and
 * reaches the same answer.
 */
#include "core/stats/sketch/lastseen32p.h"

namespace tq::lastseen32p {
namespace {

constexpr uint32_t Low(uint64_t v) { return static_cast<uint32_t>(v); }
constexpr uint32_t High(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

}  // namespace

tq::Result<Sketch> Sketch::New(int64_t n) {
  TQ_ASSIGN_OR_RETURN(sketch::Rows<uint64_t> rows, sketch::Rows<uint64_t>::New(n));
  return Sketch(std::move(rows));
}

// After times 100 and 160, an update at 50 gets 160. A first update at 0 gets 1, so first_value_
// is 0 just until the first update.
uint32_t Sketch::Advance(uint32_t t) {
  if (first_value_ == 0) {
    first_value_ = last_value_ = t == 0 ? 1 : t;
  } else if (t >= last_value_) {
    last_value_ = t;
  }
  return last_value_;
}

Status Sketch::Update(uint64_t key, uint32_t t) {
  return LookupAndUpdate(key, t).status;
}

Answer Sketch::Lookup(uint64_t key) const {
  const uint32_t f = Low(key);
  uint32_t least = UINT32_MAX;
  for (int i = 0; i < sketch::kRows; ++i) {
    const uint64_t slot = rows_.At(i, key);
    if (slot == 0) return {0, sketch::kNeverSeen};
    if (Low(slot) == f) {
      // Recording a key fills all its slots, so an empty slot further on proves that the match was
      // left by another key with the same low half.
      for (int j = i + 1; j < sketch::kRows; ++j) {
        if (rows_.At(j, key) == 0) return {0, sketch::kNeverSeen};
      }
      return {High(slot), sketch::kSeen};
    }
    if (High(slot) < least) least = High(slot);
  }
  return {least, sketch::kPerhapsSeen};
}

Answer Sketch::LookupAndUpdate(uint64_t key, uint32_t t) {
  const uint32_t f = Low(key);
  const uint64_t stored = (uint64_t{Advance(t)} << 32) | f;
  Status status = sketch::kPerhapsSeen;
  uint32_t least = UINT32_MAX;
  uint32_t matched = 0;
  for (int i = 0; i < sketch::kRows; ++i) {
    uint64_t& slot = rows_.At(i, key);
    // Once an empty slot has settled the answer, the remaining rows are just overwritten.
    if (status != sketch::kNeverSeen) {
      if (slot == 0) {
        status = sketch::kNeverSeen;
      } else if (Low(slot) == f) {
        // Keeps the time of the first matching row, the one Lookup returns; later matches must not
        // replace it.
        if (status != sketch::kSeen) matched = High(slot);
        status = sketch::kSeen;
      } else if (status != sketch::kSeen && High(slot) < least) {
        least = High(slot);
      }
    }
    slot = stored;
  }
  usage_.Count(status);
  switch (status) {
    case sketch::kSeen:
      return {matched, status};
    case sketch::kPerhapsSeen:
      return {least, status};
    default:
      return {0, status};
  }
}

}  // namespace tq::lastseen32p
