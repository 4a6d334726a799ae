/*
 * Stores a key's fingerprint in one slot of each row and judges by those slots: an empty one means
 * never seen, a match without an empty one means seen, and neither means perhaps. Update returns
 * what Lookup would have returned just before it.
 */
#include "core/stats/sketch/set.h"

namespace tq::set {

tq::Result<Sketch> Sketch::New(int64_t n) {
  TQ_ASSIGN_OR_RETURN(sketch::Rows<uint32_t> rows, sketch::Rows<uint32_t>::New(n));
  return Sketch(std::move(rows));
}

Status Sketch::Update(uint64_t key) {
  const uint32_t f = Fingerprint(key);
  Status status = sketch::kPerhapsSeen;
  for (int i = 0; i < sketch::kRows; ++i) {
    uint32_t& slot = rows_.At(i, key);
    if (status != sketch::kNeverSeen) {
      if (slot == 0) {
        status = sketch::kNeverSeen;
      } else if (slot == f) {
        status = sketch::kSeen;
      }
    }
    slot = f;
  }
  usage_.Count(status);
  return status;
}

Status Sketch::Lookup(uint64_t key) const {
  const uint32_t f = Fingerprint(key);
  int i = 0;
  for (; i < sketch::kRows; ++i) {
    const uint32_t slot = rows_.At(i, key);
    if (slot == 0) return sketch::kNeverSeen;
    if (slot == f) break;
  }
  if (i == sketch::kRows) return sketch::kPerhapsSeen;
  // An empty slot after the match shows that another key left the fingerprint.
  for (++i; i < sketch::kRows; ++i) {
    if (rows_.At(i, key) == 0) return sketch::kNeverSeen;
  }
  return sketch::kSeen;
}

}  // namespace tq::set
