// lastseen32::Sketch remembers, for very many 64-bit keys, roughly when each
// was last seen, in fixed memory: seven rows of 32-bit time values (seconds or
// minutes, the owner's choice; 0 means empty).
//
// Recording time t for a key writes t into the key's slot of every row; a
// lookup answers the smallest of the seven values, or 0 when one of them is
// empty. As long as times never go backwards, other keys only ever overwrite
// a slot with a later time, so the answer is the latest time that is certain
// for the key: "never" (0) is always right, a colliding key can only make a
// key look seen more recently.
//
// Not locked: a sketch belongs to one task.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "core/stats/sketch/rows.h"

namespace tq::lastseen32 {

class Sketch {
 public:
  // Zeroed rows for about n keys; "NewSketch unsupported size" when n is
  // beyond the prime table.
  static tq::Result<Sketch> New(int64_t n);

  // The last time recorded for key, or 0 when it was never recorded.
  uint32_t Lookup(uint64_t key) const {
    uint32_t least = UINT32_MAX;
    for (int i = 0; i < sketch::kRows; ++i) {
      const uint32_t v = rows_.At(i, key);
      if (v == 0) return 0;
      if (v < least) least = v;
    }
    return least;
  }

  // Writes t into every slot of key. t should not be 0 (that reads as empty).
  void Record(uint64_t key, uint32_t t) {
    for (int i = 0; i < sketch::kRows; ++i) rows_.At(i, key) = t;
  }

  // Zeroes all rows.
  void Reset() { rows_.Reset(); }

  // For each row "Modulus <length>: [v0 v1 ...]" and a line feed.
  std::string String() const;

  // The rows themselves, for owners that read or write slots directly.
  uint32_t Modulus(int row) const { return rows_.Modulus(row); }
  std::span<uint32_t> Row(int row) { return rows_.Row(row); }
  std::span<const uint32_t> Row(int row) const { return rows_.Row(row); }

 private:
  explicit Sketch(sketch::Rows<uint32_t> rows) : rows_(std::move(rows)) {}

  sketch::Rows<uint32_t> rows_;
};

inline tq::Result<Sketch> NewSketch(int64_t n) { return Sketch::New(n); }

}  // namespace tq::lastseen32
