// setbyte::Sketch is set::Sketch keyed by byte strings: a string's key is its
// CRC-64 (the XZ variant, base/hash.h). Same answers, counters and limits.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/hash.h"
#include "core/stats/sketch/set.h"

namespace tq::setbyte {

using sketch::Status;

class Sketch {
 public:
  static tq::Result<Sketch> New(int64_t n);

  Status Update(std::string_view bytes) { return set_.Update(Crc64(bytes)); }
  Status Lookup(std::string_view bytes) const { return set_.Lookup(Crc64(bytes)); }

  uint32_t Capacity() const { return set_.Capacity(); }
  uint32_t UsedLower() const { return set_.UsedLower(); }
  uint32_t UsedUpper() const { return set_.UsedUpper(); }

 private:
  explicit Sketch(set::Sketch set) : set_(std::move(set)) {}

  set::Sketch set_;
};

inline tq::Result<Sketch> NewSketch(int64_t n) { return Sketch::New(n); }

}  // namespace tq::setbyte
