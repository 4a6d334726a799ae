// set::Sketch remembers which 64-bit keys were seen, in fixed memory: seven
// rows of 32-bit fingerprints. It answers in three degrees (sketch::Status):
// never seen (certain), seen (almost certain: another key with the same
// fingerprint may own the slots) or perhaps (all the key's slots are owned by
// other keys).
//
// The counters tell the owner how full the sketch is: `UsedLower` counts
// updates that were certainly new keys, `UsedUpper` those that were new or
// undecided; both only grow. `Capacity` is roughly the requested size.
//
// Every operation touches seven slots and allocates nothing. Not locked: a
// sketch belongs to one task.
#pragma once

#include <cstdint>
#include <utility>

#include "base/error.h"
#include "core/stats/sketch/rows.h"
#include "core/stats/sketch/status.h"

namespace tq::set {

using sketch::Status;

// The 32-bit fingerprint stored for a key: its low 32 bits; when those are 0,
// its high 32 bits, or for the key 0 itself the constant 0x89A50209.
constexpr uint32_t Fingerprint(uint64_t key) {
  const uint32_t low = static_cast<uint32_t>(key);
  if (low != 0) return low;
  if (key > UINT32_MAX) return static_cast<uint32_t>(key >> 32);
  return 0x89A50209u;
}

class Sketch {
 public:
  // Zeroed rows for about n keys; "NewSketch unsupported size" when n is
  // beyond the prime table.
  static tq::Result<Sketch> New(int64_t n);

  // Records key and answers whether it was there before.
  Status Update(uint64_t key);
  // Answers whether key was recorded, without changing anything.
  Status Lookup(uint64_t key) const;

  uint32_t Capacity() const { return rows_.Capacity(); }
  uint32_t UsedLower() const { return usage_.Lower(); }
  uint32_t UsedUpper() const { return usage_.Upper(); }
  uint32_t Modulus(int row) const { return rows_.Modulus(row); }

 private:
  explicit Sketch(sketch::Rows<uint32_t> rows) : rows_(std::move(rows)) {}

  sketch::Rows<uint32_t> rows_;
  sketch::Usage usage_;
};

inline tq::Result<Sketch> NewSketch(int64_t n) { return Sketch::New(n); }

}  // namespace tq::set
