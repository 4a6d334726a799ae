// lastseen32p::Sketch pairs the set with the last-seen time: each 64-bit slot
// holds (time << 32) | the low 32 bits of the key that wrote it, so one walk
// over the seven rows says both whether a key was seen (three degrees, as
// set::Sketch) and when.
//
// Stored times never go backwards: the first update stores max(t, 1) and
// later updates store t, or the latest time stored so far when t is older.
// That keeps the smallest time of a key's slots the latest time certain for
// it, and keeps every written slot non-zero.
//
// The counters are those of set::Sketch. Every operation touches seven slots
// and allocates nothing. Not locked: a sketch belongs to one task.
#pragma once

#include <cstdint>
#include <utility>

#include "base/error.h"
#include "core/stats/sketch/rows.h"
#include "core/stats/sketch/status.h"

namespace tq::lastseen32p {

using sketch::Status;

// A lookup's answer: for kSeen the time of the key's first matching slot, for
// kPerhapsSeen the smallest time among its slots, for kNeverSeen 0.
struct Answer {
  uint32_t time = 0;
  Status status = sketch::kNeverSeen;

  friend bool operator==(const Answer&, const Answer&) = default;
};

class Sketch {
 public:
  // Zeroed rows for about n keys; "NewSketch unsupported size" when n is
  // beyond the prime table.
  static tq::Result<Sketch> New(int64_t n);

  // Records time t for key and answers whether it was there before.
  Status Update(uint64_t key, uint32_t t);
  // Answers whether and when key was recorded, without changing anything.
  Answer Lookup(uint64_t key) const;
  // Lookup and Update in one walk: the answer is that of the state before.
  Answer LookupAndUpdate(uint64_t key, uint32_t t);

  uint32_t Capacity() const { return rows_.Capacity(); }
  uint32_t UsedLower() const { return usage_.Lower(); }
  uint32_t UsedUpper() const { return usage_.Upper(); }
  // The first and the latest time stored (0 before the first update).
  uint32_t FirstValue() const { return first_value_; }
  uint32_t LastValue() const { return last_value_; }
  uint32_t Modulus(int row) const { return rows_.Modulus(row); }

 private:
  explicit Sketch(sketch::Rows<uint64_t> rows) : rows_(std::move(rows)) {}

  // The time to store for an update at t (never backwards, never 0).
  uint32_t Advance(uint32_t t);

  sketch::Rows<uint64_t> rows_;
  sketch::Usage usage_;
  uint32_t first_value_ = 0;
  uint32_t last_value_ = 0;
};

inline tq::Result<Sketch> NewSketch(int64_t n) { return Sketch::New(n); }

}  // namespace tq::lastseen32p
